// Reference image for the simulator's speed: the firmware's start-up and system initialisation
// (clocks, pins, tick), then a main that only counts in a register, so that the board's cost per
// instruction shows without the threads' peripheral traffic.

#include <cstdint>

#include "assertions.h"

void AssertionFailure(char const*, unsigned) {
  for (;;) {
    __asm volatile("");
  }
}

int main() {
  uint32_t count = 0;
  for (;;) {
    __asm volatile("adds %0, %0, #1" : "+r"(count));
  }
}
