// The firmware's main with a mark before each thread step, for the timing benchmark. A mark reads
// the DWT cycle counter; the virtual board logs every peripheral read with the value it returned, so
// the log of a run holds the start of every step, and from it the length of every step and pass.
// Everything else is the firmware's own code.

#include <cstdint>

#include "assertions.h"
#include "controller_thread.h"
#include "flasher.h"
#include "heap_stress.h"

namespace {

volatile uint32_t& DEMCR = *reinterpret_cast<volatile uint32_t*>(0xE000EDFC);
volatile uint32_t& DWT_CTRL = *reinterpret_cast<volatile uint32_t*>(0xE0001000);
volatile uint32_t& DWT_CYCCNT = *reinterpret_cast<volatile uint32_t*>(0xE0001004);
constexpr uint32_t DEMCR_TRCENA = 1u << 24;
constexpr uint32_t DWT_CTRL_CYCCNTENA = 1u << 0;

inline void Mark() {
  uint32_t const now = DWT_CYCCNT;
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
  DEMCR = DEMCR | DEMCR_TRCENA;
  DWT_CTRL = DWT_CTRL | DWT_CTRL_CYCCNTENA;

  LEDFlasherThread flasher;
  HeapStressThread thrasher;
  ControllerThread depthControl;
  for (;;) {
    Mark();
    flasher.Run(false);
    Mark();
    thrasher.Run(false);
    Mark();
    depthControl.Run(false);
  }
}
