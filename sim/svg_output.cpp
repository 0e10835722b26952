/*
 * Draws the recorded pin edges as an SVG picture with one lane per pin, a time axis in ten
 * divisions and red marks for glitches. The sink holds its file and window until finish, which
 * passes the board's kept edges and the run summary to writeSvg. There the window is first clamped
 * to the run, then the pins that get a lane are chosen, and each lane is drawn by walking the
 * whole edge list. The edges must be in time order, because the level where the window opens and
 * the end of a cut line both come from the last matching entry.
 */
#include <algorithm>
#include <ostream>

#include "report.h"
#include "xml_text.h"

namespace vboard {

namespace {

// Pins with an edge before `to`, each once and in ascending order. A pin whose edges all lie
// before the window still gets a lane, drawn as a flat line at its last level.
std::vector<uint8_t> pinsOf(std::vector<PinEdge> const& edges, Picoseconds to) {
  std::vector<uint8_t> pins;
  for (PinEdge const& e : edges) {
    if (e.time < to && std::find(pins.begin(), pins.end(), e.pin) == pins.end()) {
      pins.push_back(e.pin);
    }
  }
  std::sort(pins.begin(), pins.end());
  return pins;
}

// "period 1000.000 ms, high 900.000 ms, low 100.000 ms, 2 glitches": the medians over the run.
std::string pinLabel(PinSummary const& s) {
  // Picoseconds to milliseconds: 1e9 ps are 1 ms.
  auto const ms = [](Picoseconds t) { return number(static_cast<double>(t) / 1e9, 3) + " ms"; };
  std::string label;
  if (s.period.count) {
    label = "period " + ms(s.period.median) + ", high " + ms(s.high.median) + ", low " + ms(s.low.median);
  }
  if (s.glitchCount) {
    label +=
        (label.empty() ? "" : ", ") + std::to_string(s.glitchCount) + (s.glitchCount == 1 ? " glitch" : " glitches");
  }
  // Empty when the pin has neither a measured period nor a glitch; writeSvg then leaves the label
  // out.
  return label;
}

void writeSvg(std::ostream& out, RunSummary const& summary, std::vector<PinEdge> const& edges, Window window,
              Picoseconds end, uint64_t edgesLeftOut) {
  // Clamped so that from <= to <= end: a window of 2 s to 5 s in a run that ended at 3 s becomes 2
  // s to 3 s, and one that starts after the end becomes empty.
  Picoseconds const from = std::min(window.from, end), to = std::max(from, std::min(window.to.value_or(end), end));
  std::vector<uint8_t> const pins = pinsOf(edges, to);
  double const left = 70, width = 900, lane = 50, top = 50;
  double const height = top + lane * static_cast<double>(pins.size()) + 40 + (edgesLeftOut ? 20 : 0);
  // In seconds; the floor of 1 ns keeps an empty window from dividing by zero in x().
  double const span = std::max(static_cast<double>(to - from) / 1e12, 1e-9);
  // For a window of 0 to 2 s, an edge at 0.5 s lands at 70 + 900 * 0.5 / 2 = 295.
  auto const x = [&](Picoseconds t) { return left + width * (static_cast<double>(t - from) / 1e12) / span; };
  std::string const title = xmlEscaped(summary.image) + ", " + formatTime(from) + " to " + formatTime(to) +
                            (from == 0 && to == end ? " (the whole run)" : " of " + formatTime(end));
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << left + width + 30 << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out << "<title>" << title << "</title>\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out << "<text x=\"10\" y=\"18\" font-weight=\"bold\">" << title << "</text>\n";
  // Time axis with ten divisions, in the unit of the time shown.
  double const axis = top + lane * static_cast<double>(pins.size()) + 5;
  double const start = static_cast<double>(from) / 1e12;
  bool const inSeconds = start + span >= 1;
  for (int i = 0; i <= 10; ++i) {
    double const t = start + span * i / 10;
    double const px = left + width * i / 10;
    out << "<line x1=\"" << px << "\" y1=\"" << top - 10 << "\" x2=\"" << px << "\" y2=\"" << axis
        << "\" stroke=\"#ddd\"/>\n";
    // The decimals follow the span so that neighbouring divisions stay distinct: 0.1 s gives steps
    // of 0.01 s, which two decimals still show, and shorter spans get four.
    out << "<text x=\"" << px << "\" y=\"" << axis + 15 << "\" text-anchor=\"middle\">"
        << (inSeconds ? number(t, span < 0.1 ? 4 : 2) + " s" : number(t * 1e3, span < 1e-4 ? 4 : 2) + " ms")
        << "</text>\n";
  }
  for (size_t i = 0; i < pins.size(); ++i) {
    // SVG's y grows downwards, so high is the smaller number: 55 against 85 in the first lane.
    double const high = top + lane * static_cast<double>(i) + 5, low = high + lane - 20;
    out << "<text x=\"10\" y=\"" << (high + low) / 2 + 4 << "\">" << pinName(pins[i]) << "</text>\n";
    auto const found =
        std::find_if(summary.pins.begin(), summary.pins.end(), [&](PinSummary const& s) { return s.pin == pins[i]; });
    if (found != summary.pins.end() && !pinLabel(*found).empty()) {
      out << "<text x=\"" << left + 4 << "\" y=\"" << high - 1 << "\" font-size=\"10\" fill=\"#555\">"
          << pinLabel(*found) << "</text>\n";
    }
    double level = (high + low) / 2;  // not driven
    for (PinEdge const& e : edges) {  // the level where the window opens
      if (e.pin == pins[i] && e.time < from) {
        level = e.driven ? (e.high ? high : low) : (high + low) / 2;
      }
    }
    out << "<polyline fill=\"none\" stroke=\"#0a6\" stroke-width=\"1.5\" points=\"" << left << ',' << level;
    for (PinEdge const& e : edges) {
      if (e.pin != pins[i] || e.time < from || e.time >= to) {
        continue;
      }
      // Two points at the same x make the step: along the old level up to the edge, then straight
      // to the new one. An undriven pin sits halfway.
      double const next = e.driven ? (e.high ? high : low) : (high + low) / 2;
      out << ' ' << x(e.time) << ',' << level << ' ' << x(e.time) << ',' << next;
      level = next;
    }
    // When later edges were dropped, the level after the last kept one is unknown, so the line
    // stops there instead of running on to the window's end.
    bool const cut = edgesLeftOut && !edges.empty() && edges.back().time < to;
    out << ' ' << x(cut ? std::max(from, edges.back().time) : to) << ',' << level << "\"/>\n";
    // Glitches: a red mark across the lane where each listed one starts, its width on hover.
    if (found != summary.pins.end()) {
      for (Glitch const& g : found->glitches) {
        if (g.time >= from && g.time < to) {
          out << "<line x1=\"" << x(g.time) << "\" y1=\"" << high - 3 << "\" x2=\"" << x(g.time) << "\" y2=\""
              << low + 3 << "\" stroke=\"red\" stroke-width=\"2\"><title>glitch: " << g.width / 1000 << " ns "
              << (g.high ? "high" : "low") << " at " << formatTime(g.time) << "</title></line>\n";
        }
      }
    }
  }
  if (edgesLeftOut) {
    out << "<text x=\"" << left << "\" y=\"" << axis + 35 << "\">" << edgesLeftOut
        << " later edges not drawn (the board keeps the first " << kEdgeHistoryLimit << ")</text>\n";
  }
  out << "</svg>\n";
}

// The pin waveforms over the run or its window, from the kept edges, drawn at the end.
class SvgSink : public OutputSink {
 public:
  SvgSink(std::unique_ptr<OutputFile> file, Window window) : file_(std::move(file)), window_(window) {}
  OutputFile* file() override { return file_.get(); }
  std::optional<std::string> finish(RunSummary const& summary, Board const& board) override {
    // Declared before the stream that writes through it, so it is destroyed after the stream.
    OutputBuffer buffer(*file_);
    std::ostream text(&buffer);
    writeSvg(text, summary, board.pinEdges(), window_, board.now(), board.edgesDropped());
    return std::nullopt;
  }

 private:
  std::unique_ptr<OutputFile> file_;
  Window window_;
};

}  // namespace

std::unique_ptr<OutputSink> svgSink(std::unique_ptr<OutputFile> file, Window window) {
  return std::make_unique<SvgSink>(std::move(file), window);
}

}  // namespace vboard
