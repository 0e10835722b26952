#pragma once
// What vboard shows of a run: the timeline, the summary, and the VCD, SVG, JSON and MMIO trace files.

#include <ostream>
#include <string>
#include <vector>

#include "board.h"

namespace vboard {

// Measured behaviour of one pin over a run: complete high and low phases between edges.
struct PinSummary {
  uint8_t pin = 0;
  uint64_t edges = 0;
  double highMs = 0, lowMs = 0, periodMs = 0;  // means over complete phases; 0 when none was seen
  bool high = false;                            // level at the end
};

struct RunSummary {
  std::string image;
  Picoseconds duration = 0;
  uint64_t instructions = 0;
  uint64_t cycles = 0;     // core cycles, the board's time base
  double hostSeconds = 0;  // shown by writeSpeed only
  ClockTree clocks;
  double tickRateHz = 0;  // SysTick exceptions per simulated second since the first
  uint64_t ticks = 0;
  std::vector<PinSummary> pins;
  uint32_t peakStackBytes = 0;
  std::string ending;  // "time limit", the trap, the exit status
  uint64_t boardErrors = 0;
  std::string stall;  // the last stall's description; empty when the core never stalled
};

std::vector<PinSummary> summarisePins(std::vector<PinEdge> const& edges);

// One line per event and pin edge, in time order.
void writeTimeline(std::ostream& out, Board const& board);
void writeSummary(std::ostream& out, RunSummary const& summary);
void writeJson(std::ostream& out, RunSummary const& summary, Board const& board);
void writeVcd(std::ostream& out, std::vector<PinEdge> const& edges, Picoseconds end);
void writeSvg(std::ostream& out, std::vector<PinEdge> const& edges, Picoseconds end);
void writeMmioTrace(std::ostream& out, Board const& board);
// Host speed: instructions per host second and simulated over wall time. Apart from this line
// (vboard prints it on stderr) the same image and options give the same output, byte for byte.
void writeSpeed(std::ostream& out, RunSummary const& summary);

}  // namespace vboard
