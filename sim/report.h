#pragma once
// What vboard shows of a run: the timeline, the summary, and the VCD, SVG, JSON and MMIO trace files.
// The timeline, the VCD and the trace are written as the run goes (memory stays flat however long
// it runs); the summary, the SVG and the JSON at its end.

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"

namespace vboard {

// Pulses shorter than this are glitches: listed apart, and left out of the phase figures.
constexpr Picoseconds kGlitchWidth = microseconds(1);

// Minimum, median and maximum of the widths of complete phases.
struct PhaseStats {
  uint64_t count = 0;
  Picoseconds min = 0, median = 0, max = 0;
};

struct Glitch {
  Picoseconds time = 0;  // where the pulse started
  Picoseconds width = 0;
  bool high = false;  // the pulse's level
};

struct PinSummary {
  uint8_t pin = 0;
  uint64_t edges = 0;
  PhaseStats high, low, period;  // period: rise to rise
  std::vector<Glitch> glitches;  // the first kGlitchesListed
  uint64_t glitchCount = 0;
  bool driven = false, levelHigh = false;  // at the end
};
constexpr size_t kGlitchesListed = 100;

// Pin statistics fed edge by edge: a complete phase runs from one level change to the next that
// lasts at least kGlitchWidth; a shorter pulse is a glitch, and the phase around it goes on.
class PinActivity {
 public:
  void add(PinEdge const& edge);
  std::vector<PinSummary> summary(Picoseconds end) const;

 private:
  // Widths and how often each was seen; bounded, so a long run of distinct widths snaps new ones
  // to the nearest kept width (the median is then approximate).
  struct Widths {
    std::map<Picoseconds, uint64_t> counts;
    uint64_t total = 0;
    void add(Picoseconds width);
    PhaseStats stats() const;
  };
  struct Pin {
    uint64_t edges = 0;
    bool driven = false, level = false;  // now
    Picoseconds lastEdge = 0;
    bool pending = false;            // the change at lastEdge is not yet known to last
    bool pendingFromDriven = false;  // ... and it was a change between driven levels
    bool phaseOpen = false;          // a phase started by a lasting change between driven levels
    bool phaseLevel = false;
    Picoseconds phaseStart = 0;
    std::optional<Picoseconds> lastRise;
    Widths high, low, period;
    std::vector<Glitch> glitches;
    uint64_t glitchCount = 0;
    void settle();  // the pending change lasted
  };
  std::map<uint8_t, Pin> pins_;
};

std::vector<PinSummary> summarisePins(std::vector<PinEdge> const& edges, Picoseconds end);

// Where a code address lies: its function and source line, as far as the image tells.
struct CodeLocation {
  std::string function;  // "SetupClocks()"
  std::string file;      // "src/sysinit.cpp"
  unsigned line = 0;
  std::string text() const;  // "SetupClocks() at src/sysinit.cpp:139"; empty if nothing is known
};
using Locator = std::function<CodeLocation(uint32_t address)>;

// How the run ended.
struct Ending {
  enum class Reason { TimeLimit, Trap, Lockup, Exit, Interrupted, Stall } reason = Reason::TimeLimit;
  std::optional<Trap> trap;       // Trap and Lockup; also a time limit run on inside a trap
  std::optional<int64_t> status;  // Exit: the image's status as it gave it
  std::string text;               // one line: "time limit", "trap: ...", "semihosting exit, status 3", "stall"
};

struct RunSummary {
  std::string image;
  Picoseconds duration = 0;
  uint64_t instructions = 0;
  uint64_t cycles = 0;     // core cycles, the board's time base
  double hostSeconds = 0;  // shown by writeSpeed only
  ClockTree clocks;
  std::optional<Picoseconds> tickStart;
  double tickRateHz = 0;  // SysTick exceptions per simulated second since the tick started
  uint64_t ticks = 0;
  std::vector<PinSummary> pins;
  uint32_t peakStackBytes = 0;
  Ending ending;
  uint64_t boardErrors = 0;
  std::optional<Stall> stall;  // the last stall, if the core stalled
};

// The timeline, written as the run goes: one line per event and pin edge in time order (at most
// kTimelineEdges lines per pin), the trap lines symbolised; finish() adds what only the end knows.
class Timeline {
 public:
  Timeline(std::ostream& out, Locator locate);
  void event(Event const& event);
  void edge(PinEdge const& edge);
  // Repeated and dropped events.
  void finish(Board const& board);

 private:
  std::ostream& out_;
  Locator locate_;
  std::map<uint8_t, uint64_t> edgeLines_;
};
constexpr uint64_t kTimelineEdges = 10000;

// Detail lines of a trap: where it was called from or returns to, the decoded fault status.
std::vector<std::string> trapDetails(Trap const& trap, Locator const& locate);

void writeSummary(std::ostream& out, RunSummary const& summary);
// The JSON layout is versioned (kJsonVersion) and documented in sim/vboard-run.schema.json.
constexpr int kJsonVersion = 1;
void writeJson(std::ostream& out, RunSummary const& summary, Board const& board, Locator const& locate);

// A VCD written as the run goes. The header must name every pin before the first change, and the
// pins are known only at the end: the changes go to a temporary file until finish() writes the
// header and copies them behind it.
class VcdStream {
 public:
  // `timescale` in picoseconds, a power of ten from 1 ps to 1 s.
  explicit VcdStream(Picoseconds timescale);
  ~VcdStream();
  VcdStream(VcdStream const&) = delete;
  VcdStream& operator=(VcdStream const&) = delete;
  void edge(PinEdge const& edge);
  // Writes the whole dump to `out`; false if the temporary file failed.
  bool finish(std::FILE* out, Picoseconds end);

 private:
  std::string id(uint8_t pin);
  Picoseconds timescale_;
  std::FILE* body_ = nullptr;
  bool failed_ = false;
  std::map<uint8_t, std::string> ids_;
  std::optional<uint64_t> lastStamp_;
};
std::string timescaleName(Picoseconds timescale);  // "1ns"

void writeSvg(std::ostream& out, std::vector<PinEdge> const& edges, Picoseconds end, uint64_t edgesLeftOut);
void writeMmioTraceHeader(std::FILE* out);
void writeMmioAccess(std::FILE* out, MmioAccess const& access);
// Host speed: instructions per host second and simulated over wall time. Apart from this line
// (vboard prints it on stderr) the same image and options give the same output, byte for byte.
void writeSpeed(std::ostream& out, RunSummary const& summary);

// Text as a JSON string, quoted: control characters and bytes that are not UTF-8 are escaped (a
// stray byte becomes U+FFFD's escape, so the JSON always parses).
std::string jsonString(std::string const& text);

}  // namespace vboard
