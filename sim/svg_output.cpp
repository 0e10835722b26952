#include <algorithm>
#include <ostream>

#include "report.h"

namespace vboard {

namespace {

std::vector<uint8_t> pinsOf(std::vector<PinEdge> const& edges) {
  std::vector<uint8_t> pins;
  for (PinEdge const& e : edges) {
    if (std::find(pins.begin(), pins.end(), e.pin) == pins.end()) {
      pins.push_back(e.pin);
    }
  }
  std::sort(pins.begin(), pins.end());
  return pins;
}

void writeSvg(std::ostream& out, std::vector<PinEdge> const& edges, Picoseconds end, uint64_t edgesLeftOut) {
  std::vector<uint8_t> const pins = pinsOf(edges);
  double const left = 70, width = 900, lane = 50, top = 30;
  double const height = top + lane * static_cast<double>(pins.size()) + 40 + (edgesLeftOut ? 20 : 0);
  double const seconds = std::max(static_cast<double>(end) / 1e12, 1e-9);
  auto const x = [&](Picoseconds t) { return left + width * (static_cast<double>(t) / 1e12) / seconds; };
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << left + width + 30 << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // Time axis with ten divisions.
  double const axis = top + lane * static_cast<double>(pins.size()) + 5;
  for (int i = 0; i <= 10; ++i) {
    double const t = seconds * i / 10;
    double const px = left + width * i / 10;
    out << "<line x1=\"" << px << "\" y1=\"" << top - 10 << "\" x2=\"" << px << "\" y2=\"" << axis
        << "\" stroke=\"#ddd\"/>\n";
    out << "<text x=\"" << px << "\" y=\"" << axis + 15 << "\" text-anchor=\"middle\">"
        << (seconds >= 1 ? number(t, 2) + " s" : number(t * 1e3, 2) + " ms") << "</text>\n";
  }
  for (size_t i = 0; i < pins.size(); ++i) {
    double const high = top + lane * static_cast<double>(i) + 5, low = high + lane - 20;
    out << "<text x=\"10\" y=\"" << (high + low) / 2 + 4 << "\">" << pinName(pins[i]) << "</text>\n";
    out << "<polyline fill=\"none\" stroke=\"#0a6\" stroke-width=\"1.5\" points=\"";
    double level = (high + low) / 2;  // not driven
    out << left << ',' << level;
    for (PinEdge const& e : edges) {
      if (e.pin != pins[i]) {
        continue;
      }
      double const next = e.driven ? (e.high ? high : low) : (high + low) / 2;
      out << ' ' << x(e.time) << ',' << level << ' ' << x(e.time) << ',' << next;
      level = next;
    }
    out << ' ' << x(edges.empty() || !edgesLeftOut ? end : edges.back().time) << ',' << level << "\"/>\n";
  }
  if (edgesLeftOut) {
    out << "<text x=\"" << left << "\" y=\"" << axis + 35 << "\">" << edgesLeftOut
        << " later edges not drawn (the board keeps the first " << kEdgeHistoryLimit << ")</text>\n";
  }
  out << "</svg>\n";
}

// The pin waveforms over the run, from the kept edges, drawn at the end.
class SvgSink : public OutputSink {
 public:
  explicit SvgSink(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
  OutputFile* file() override { return file_.get(); }
  std::optional<std::string> finish(RunSummary const&, Board const& board) override {
    OutputBuffer buffer(*file_);
    std::ostream text(&buffer);
    writeSvg(text, board.pinEdges(), board.now(), board.edgesDropped());
    return std::nullopt;
  }

 private:
  std::unique_ptr<OutputFile> file_;
};

}  // namespace

std::unique_ptr<OutputSink> svgSink(std::unique_ptr<OutputFile> file) { return std::make_unique<SvgSink>(std::move(file)); }

}  // namespace vboard
