#pragma once
// What a profiler or a coverage recorder sees of the running core: every block as it starts, and
// exception entry and return. The core and the exception model call it only while one is attached
// (a null pointer otherwise, the one cost when nothing watches).

#include <cstdint>

namespace vboard {

class ExecutionObserver {
 public:
  virtual ~ExecutionObserver() = default;
  // A translated block of `size` bytes at `pc` starts running at `cycles`, after `instructions`
  // instructions since reset. Everything charged since the call before belongs to what ran then.
  virtual void blockStarted(uint32_t pc, uint32_t size, uint64_t cycles, uint64_t instructions) = 0;
  // Before its entry costs are charged: the core takes `exception`, to return to `returnAddress`.
  virtual void exceptionEntered(unsigned exception, uint32_t returnAddress) = 0;
  // A valid exception return leaves the handler; its unstacking cycles follow.
  virtual void exceptionReturned() = 0;
};

}  // namespace vboard
