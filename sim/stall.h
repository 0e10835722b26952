#pragma once
// Tells a stalled core from a busy one. The core is stalled when it keeps reading one peripheral
// register at one instruction, a short loop apart, with no write to a peripheral and no exception
// in between, for kStallAfterMs of simulated time. (Stores to RAM are not seen; a loop that only
// polls keeps none that matter.)

#include <cstdint>
#include <optional>
#include <tuple>

#include "types.h"

namespace vboard {

class StallWatch {
 public:
  // A program read of a peripheral register. True once per stall, at the read that makes it one.
  bool read(uint32_t pc, uint32_t address, uint64_t cycle, Picoseconds now, uint64_t exceptions);
  // Anything that is progress: a write to a peripheral, a reset.
  void progress() { polls_.reset(); }

  Picoseconds since() const { return polls_ ? polls_->since : 0; }

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.polls_);
  }

 private:
  // Polls further apart than this are no short loop.
  static constexpr uint64_t kLoopCycles = 4096;
  struct Polls {
    uint32_t pc;
    uint32_t address;
    uint64_t exceptions;
    Picoseconds since;
    uint64_t lastCycle;
    bool reported;

    template <class Self>
    static auto savedFields(Self& self) {
      return std::tie(self.pc, self.address, self.exceptions, self.since, self.lastCycle, self.reported);
    }
  };
  std::optional<Polls> polls_;
};

}  // namespace vboard
