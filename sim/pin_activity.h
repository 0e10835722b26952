#pragma once
// Pin analysis: from the pins' edges to each pin's high and low phases, period and glitches, as the
// summary and the JSON show them.

#include <map>
#include <optional>
#include <vector>

#include "types.h"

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

}  // namespace vboard
