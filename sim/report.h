#pragma once
// What vboard shows of a run, one output format per sink: the timeline with the summary on stdout
// (timeline.cpp), and the VCD, SVG, JSON and MMIO trace files (vcd_output.cpp, svg_output.cpp,
// json_output.cpp, mmio_trace.cpp). Every sink sees the events, pin edges and peripheral accesses
// as the run goes (memory stays flat however long it runs) and finishes with the run's summary.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "json_writer.h"
#include "options.h"
#include "output_file.h"
#include "pin_activity.h"
#include "services.h"
#include "trap_text.h"

namespace vboard {

// How the run ended.
struct Ending {
  enum class Reason { TimeLimit, Trap, Lockup, Exit, Interrupted, Stall } reason = Reason::TimeLimit;
  std::optional<Trap> trap;       // Trap and Lockup; also a time limit run on inside a trap
  std::optional<int64_t> status;  // Exit: the image's status as it gave it
  int signal = 0;                 // Interrupted: the signal that ended the run (SIGINT, SIGTERM, ...)
  std::string text;               // one line: "time limit", "trap: ...", "semihosting exit, status 3", "stall"
};

struct RunSummary {
  std::string boardVersion;  // vboard's own
  std::string image;
  Picoseconds duration = 0;
  uint64_t instructions = 0;
  uint64_t cycles = 0;     // core cycles, the board's time base
  double hostSeconds = 0;  // shown by the timeline's speed line only
  // What a loaded state had run already: the speed line counts only the rest.
  uint64_t instructionsBefore = 0;
  Picoseconds timeBefore = 0;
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

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // The file it writes, opened before the run; none for the timeline.
  virtual OutputFile* file() { return nullptr; }
  // Whether it takes every peripheral access (the board then reports each one, which costs time).
  virtual bool takesAccesses() const { return false; }
  // The image is loaded and the run begins.
  virtual void start() {}
  virtual void event(Event const& /*event*/) {}
  virtual void edge(PinEdge const& /*edge*/) {}
  virtual void access(MmioAccess const& /*access*/) {}
  // The run has ended: what only the end knows. A one-line error if the output could not be made.
  virtual std::optional<std::string> finish(RunSummary const& summary, Board const& board) = 0;
};

// The timeline (at most kTimelineEdges lines per pin, traps symbolised) and the summary on `out`,
// the host speed on `speed`.
constexpr uint64_t kTimelineEdges = 10000;
std::unique_ptr<OutputSink> timelineSink(std::ostream& out, std::ostream& speed, Locator locate);
// `timescale` in picoseconds, a power of ten from 1 ps to 1 s; none: the coarsest up to 1 us that
// keeps every two edges at different times apart. Only the edges in `window` are written.
std::unique_ptr<OutputSink> vcdSink(std::unique_ptr<OutputFile> file, std::optional<Picoseconds> timescale,
                                    Window window);
std::string timescaleName(Picoseconds timescale);  // "1ns"
// The kept edges in `window`, titled with the image and the time shown.
std::unique_ptr<OutputSink> svgSink(std::unique_ptr<OutputFile> file, Window window);
// The JSON layout is versioned (kJsonVersion) and documented in sim/vboard-run.schema.json.
constexpr int kJsonVersion = 1;
// `options` are written beside the run they shaped.
std::unique_ptr<OutputSink> jsonSink(std::unique_ptr<OutputFile> file, Locator locate, Options const& options);
std::unique_ptr<OutputSink> mmioTraceSink(std::unique_ptr<OutputFile> file);

// What the formats share: "[    1.000125 ms]"; a fixed-point number (number, json_writer.h); "SIGTERM".
std::string stamp(Picoseconds time);
std::string signalName(int signal);

}  // namespace vboard
