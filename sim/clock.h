#pragma once
// The board's one time base: core cycles at HCLK, as the timing model prices each instruction;
// simulated time is the sum of the cycle lengths, so it follows every change of HCLK. Cycles and
// executed instructions count from reset.

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "types.h"

namespace vboard {

class Clock {
 public:
  void reset(uint32_t hz) {
    cycles = 0;
    instructions = 0;
    segmentCycle_ = 0;
    segmentTime_ = 0;
    hz_ = hz;
  }

  // Core cycles since reset; the core advances it once per block, and by the stalls between.
  uint64_t cycles = 0;
  // Instructions executed since reset, kept beside the cycles.
  uint64_t instructions = 0;

  uint32_t frequency() const { return hz_; }

  // HCLK changes from the current cycle on. At 0 Hz the core stands still: the cycles that end the
  // instruction in progress take no time, no later cycle ever comes, and time passes only by `idle`.
  void setFrequency(uint32_t hz) {
    segmentTime_ = timeAt(cycles);
    segmentCycle_ = cycles;
    hz_ = hz;
  }
  bool stopped() const { return hz_ == 0; }
  // A stopped core waits until `time`.
  void idle(Picoseconds time) {
    if (stopped()) {
      segmentTime_ = std::max(segmentTime_, time);
    }
  }

  Picoseconds now() const { return timeAt(cycles); }

  Picoseconds timeAt(uint64_t cycle) const {
    if (stopped()) {
      return segmentTime_;
    }
    unsigned __int128 const elapsed = static_cast<unsigned __int128>(cycle - segmentCycle_) * 1000000000000ull;
    return segmentTime_ + static_cast<Picoseconds>(elapsed / hz_);
  }

  // The first cycle that starts at or after `time` (time not before the current segment); none
  // (UINT64_MAX) on a stopped clock.
  uint64_t cycleAt(Picoseconds time) const {
    if (time <= segmentTime_) {
      return segmentCycle_;
    }
    if (stopped()) {
      return UINT64_MAX;
    }
    unsigned __int128 const span = static_cast<unsigned __int128>(time - segmentTime_) * hz_;
    return segmentCycle_ + static_cast<uint64_t>((span + 999999999999ull) / 1000000000000ull);
  }

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.cycles, self.instructions, self.segmentCycle_, self.segmentTime_, self.hz_);
  }

 private:
  uint64_t segmentCycle_ = 0;
  Picoseconds segmentTime_ = 0;
  uint32_t hz_ = 16000000;
};

}  // namespace vboard
