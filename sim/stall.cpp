/*
 * Follows one run of polls at a time: a read that doesn't continue it starts a new one, and one
 * that does may complete a stall.
 */
#include "stall.h"

namespace vboard {

bool StallWatch::read(uint32_t pc, uint32_t address, uint64_t cycle, Picoseconds now, uint64_t exceptions) {
  if (!polls_ || polls_->pc != pc || polls_->address != address || polls_->exceptions != exceptions ||
      cycle - polls_->lastCycle > kLoopCycles) {
    polls_ = Polls{pc, address, exceptions, now, cycle, false};
    return false;
  }
  // Moved on at each poll, so the gap limit applies between neighbours, not to the whole wait.
  polls_->lastCycle = cycle;
  if (polls_->reported || now - polls_->since < milliseconds(kStallAfterMs)) {
    return false;
  }
  polls_->reported = true;
  return true;
}

}  // namespace vboard
