// The firmware's main loop (src/threads.h) with a mark before each thread step, for the timing benchmark. A mark reads
// the DWT cycle counter; the virtual board logs every peripheral read with the value it returned, so
// the log of a run holds the start of every step, and from it the length of every step and pass.
// Everything else is the firmware's own code.

#include <cstdint>

#include "assertions.h"
#include "cycle_counter.h"
#include "threads.h"

namespace {

inline void Mark() {
  uint32_t const now = bench::DWT_CYCCNT;
  static_cast<void>(now);
}

}  // namespace

// As the firmware's trap (src/main.cpp).
void AssertionFailure(char const* file, unsigned line) {
  static volatile int i;
  for (;;) {
    __asm volatile("" : : "r"(file), "r"(line));
    i = i + 1;
  }
}

int main() {
  bench::StartCycleCounter();
  RunThreads(Mark);
}
