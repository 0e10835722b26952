/*
 * Turns one run into readable text on two streams. Events and pin edges are written the moment
 * they arrive, so the sink keeps nothing of them but a count of edges for each pin, which caps how
 * many are listed. When the run ends, `finish` adds what could not be known earlier (repeats,
 * dropped events, totals) to the same stream and sends the host's speed to the other. Callers get
 * the sink through `timelineSink` alone, the class being local here.
 */
#include <iostream>
#include <map>

#include "report.h"

namespace vboard {

namespace {

// The timeline, written as the run goes: one line per event and pin edge in time order, the trap
// lines symbolised; at the end the repeats and dropped events, the summary and the host speed.
class TimelineSink : public OutputSink {
 public:
  TimelineSink(std::ostream& out, std::ostream& speed, Locator locate)
      : out_(out), speed_(speed), locate_(std::move(locate)) {}
  void event(Event const& event) override;
  void edge(PinEdge const& edge) override;
  std::optional<std::string> finish(RunSummary const& summary, Board const& board) override {
    // The repeats come first because they still belong to the timeline; the summary opens with a
    // blank line that closes it.
    repeats(board);
    writeSummary(out_, summary);
    writeSpeed(speed_, summary);
    return std::nullopt;
  }

 private:
  void repeats(Board const& board);
  static void writeSummary(std::ostream& out, RunSummary const& s);
  // Host speed: instructions per host second and simulated over wall time. Apart from this line
  // (on stderr) the same image and options give the same output, byte for byte.
  static void writeSpeed(std::ostream& out, RunSummary const& s);

  // Both streams are the caller's and are held by reference, so they must outlive the sink.
  std::ostream& out_;
  std::ostream& speed_;
  Locator locate_;
  // Edges seen on each pin, counted on past the listing limit.
  std::map<uint8_t, uint64_t> edgeLines_;
};

// A width for people: "37 ns", "99.800125 ms".
std::string width(Picoseconds time) {
  // Whole nanoseconds, the rest cut off: 37,900 ps gives "37 ns", and anything under 1,000 ps
  // gives "0 ns".
  return time < microseconds(1) ? std::to_string(time / 1000) + " ns" : formatTime(time);
}

std::string phaseText(char const* name, PhaseStats const& s) {
  if (!s.count) {
    return std::string(name) + " none complete";
  }
  // Compared in exact picoseconds, so phases that differ by less than the printed digits still get
  // three figures. Dividing by 1e9 gives milliseconds: 1,500,000,000 ps is 1.5 ms.
  if (s.min == s.max) {
    return std::string(name) + " " + number(static_cast<double>(s.min) / 1e9, 3) + " ms";
  }
  return std::string(name) + " " + number(static_cast<double>(s.min) / 1e9, 3) + "/" +
         number(static_cast<double>(s.median) / 1e9, 3) + "/" + number(static_cast<double>(s.max) / 1e9, 3) + " ms";
}


}  // namespace

void TimelineSink::event(Event const& event) {
  char const* tag = event.kind == EventKind::BoardError ? "BOARD ERROR: "
                    : event.kind == EventKind::Warning  ? "warning: "
                    : event.kind == EventKind::Trap     ? "TRAP: "
                    : event.kind == EventKind::Stall    ? "STALL: "
                                                        : "";
  out_ << stamp(event.time) << ' ' << tag << event.text << '\n';
  if (event.trap) {
    for (std::string const& line : trapDetails(*event.trap, locate_)) {
      // Detail lines carry no time stamp; the blanks set them apart from the stamped lines.
      out_ << std::string(19, ' ') << "      " << line << '\n';
    }
  }
}

void TimelineSink::edge(PinEdge const& edge) {
  // A pin's first edge creates its count at zero.
  uint64_t& lines = edgeLines_[edge.pin];
  // With a limit of 3, edges 1 to 3 are listed, the 4th writes the notice and later ones write
  // nothing. The count must go on rising past the limit, or the notice would be repeated.
  if (++lines > kTimelineEdges) {
    if (lines == kTimelineEdges + 1) {
      out_ << stamp(edge.time) << ' ' << pinName(edge.pin) << ": further edges are left out here (" << kTimelineEdges
           << " listed); the summary counts them and the VCD holds them\n";
    }
    return;
  }
  out_ << stamp(edge.time) << ' ' << pinName(edge.pin) << ' '
       << (edge.driven ? (edge.high ? "high" : "low") : "released (no longer an output)") << '\n';
}

void TimelineSink::repeats(Board const& board) {
  for (Event const& e : board.events()) {
    if (e.repeats) {
      // Stamped with the last occurrence, while the order is that of the board's record, so these
      // stamps may step backwards.
      out_ << stamp(e.lastTime) << " (repeated " << e.repeats << " more times since " << formatTime(e.time) << ") "
           << e.text << '\n';
    }
  }
  if (board.eventsDropped()) {
    out_ << stamp(board.now()) << ' ' << board.eventsDropped()
         << " further distinct events not recorded (the board keeps " << kEventHistoryLimit << ", " << kTrapHistoryLimit
         << " of them traps)\n";
  }
}

void TimelineSink::writeSummary(std::ostream& out, RunSummary const& s) {
  out << "\nsummary of " << s.image << "\n";
  out << "  ended:         " << s.ending.text << " after " << formatTime(s.duration) << "\n";
  out << "  clocks:        SYSCLK " << formatFrequency(s.clocks.sysclk) << " (" << clockSourceName(s.clocks.source)
      << "), HCLK " << formatFrequency(s.clocks.hclk) << ", PCLK1 " << formatFrequency(s.clocks.pclk1) << ", PCLK2 "
      << formatFrequency(s.clocks.pclk2) << "\n";
  out << "  tick:          ";
  if (s.ticks) {
    out << s.ticks << " SysTick interrupts, " << number(s.tickRateHz, 1) << " per second\n";
  } else {
    out << "none\n";
  }
  if (!s.pins.empty()) {
    out << "  pins:          phases as min/median/max where they differ; pulses under 1 us are glitches\n";
  }
  for (PinSummary const& pin : s.pins) {
    // The padding makes up for the name's length: 2 + 3 + 1 + 10 and 2 + 4 + 1 + 9 both come to 16
    // columns.
    out << "  " << pinName(pin.pin) << ":" << std::string(pinName(pin.pin).size() < 4 ? 10 : 9, ' ') << pin.edges
        << " edges, " << phaseText("high", pin.high) << ", " << phaseText("low", pin.low) << ", "
        << phaseText("period", pin.period) << ", now " << (pin.driven ? (pin.levelHigh ? "high" : "low") : "released")
        << "\n";
    if (pin.glitchCount) {
      out << "                 " << pin.glitchCount << (pin.glitchCount == 1 ? " glitch:" : " glitches:");
      for (Glitch const& g : pin.glitches) {
        // The last glitch is recognised by its address, so the loop must bind by reference; a copy
        // would leave a comma at the end.
        out << ' ' << width(g.width) << ' ' << (g.high ? "high" : "low") << " at " << formatTime(g.time)
            << (&g == &pin.glitches.back() ? "" : ",");
      }
      // The count can exceed the glitches kept, and then the line says how many it shows.
      if (pin.glitchCount > pin.glitches.size()) {
        out << " (the first " << pin.glitches.size() << " listed)";
      }
      out << "\n";
    }
  }
  // The ratio is given as 0 when no instruction ran, which avoids dividing by zero.
  out << "  instructions:  " << s.instructions << " in " << s.cycles << " cycles, "
      << number(s.instructions ? static_cast<double>(s.cycles) / static_cast<double>(s.instructions) : 0, 3)
      << " cycles per instruction\n";
  out << "  main stack:    " << s.peakStackBytes << " bytes at its deepest\n";
  if (s.boardErrors) {
    out << "  board errors:  " << s.boardErrors << "\n";
  }
  if (s.stall) {
    out << "  stall:         " << s.stall->description << "\n";
  }
}

void TimelineSink::writeSpeed(std::ostream& out, RunSummary const& s) {
  // The floor keeps the divisions below finite for a run too short to measure; the seconds printed
  // are the measured ones.
  double const host = std::max(s.hostSeconds, 1e-9);
  // Only what ran since the "before" figures counts towards speed, whereas the summary prints the
  // totals. The subtraction is unsigned, so the earlier count must not be the larger.
  uint64_t const instructions = s.instructions - s.instructionsBefore;
  out << "vboard: " << instructions << " instructions in " << number(s.hostSeconds, 3)
      << " s: " << number(static_cast<double>(instructions) / host / 1e6, 1)
      << " M per host second, simulated/wall time "
      << number(static_cast<double>(s.duration - s.timeBefore) / 1e12 / host, 2) << "\n";
}

std::unique_ptr<OutputSink> timelineSink(std::ostream& out, std::ostream& speed, Locator locate) {
  return std::make_unique<TimelineSink>(out, speed, std::move(locate));
}

}  // namespace vboard
