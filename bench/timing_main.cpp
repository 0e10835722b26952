// The firmware's main loop (src/threads.h) with a mark before each thread step, for the timing benchmark. A mark reads
// the DWT cycle counter; the virtual board logs every peripheral read with the value it returned, so
// the log of a run holds the start of every step, and from it the length of every step and pass.
// Everything else is the firmware's own code.
//
// main stores FLASH_ACR again, after the firmware's SystemInit set it to 0x5: TIMING_FLASH_ACR is
// that same 0x5 in timing_firmware and 0x705 (prefetch and both caches on) in timing_firmware_accel,
// so the two images differ only in the value and their passes show what the firmware's choice costs.

#include <cstdint>

#include "assertions.h"
#include "cycle_counter.h"
#include "threads.h"

#ifndef TIMING_FLASH_ACR
#error "TIMING_FLASH_ACR is the value main stores in FLASH_ACR"
#endif

namespace {

volatile uint32_t& FLASH_ACR = *reinterpret_cast<volatile uint32_t*>(0x40023C00);
// Read from data, so the two images' code is the same instruction for instruction and address for
// address (an immediate would be a 16-bit move for 0x5 and a 32-bit one for 0x705).
volatile uint32_t const kFlashAcr = TIMING_FLASH_ACR;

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
  FLASH_ACR = kFlashAcr;
  bench::StartCycleCounter();
  RunThreads(Mark);
}
