// Repeated accesses to one address inside one straight-line block: RCC.PLLCFGR read three times and
// written twice (the PLL is off, so the writes take), then a RAM word stored twice. Every access is
// made by its own instruction; `trace_start` and `watch_start` mark the first of each run.

#include "image.h"

uint32_t volatile g_watched = 0;

int main() {
  uint32_t first = 0, second = 0, third = 0;
  asm volatile(
      ".global trace_start\n"
      "trace_start:\n"
      "  ldr %0, [%3]\n"
      "  ldr %1, [%3]\n"
      "  ldr %2, [%3]\n"
      "  str %0, [%3]\n"
      "  str %1, [%3]\n"
      : "=&l"(first), "=&l"(second), "=&l"(third)
      : "l"(stm32f4::rcc::PLLCFGR)
      : "memory");
  uint32_t volatile* const watched = &g_watched;
  asm volatile(
      ".global watch_start\n"
      "watch_start:\n"
      "  str %1, [%0]\n"
      "  str %2, [%0]\n"
      :
      : "l"(watched), "l"(first), "l"(third)
      : "memory");
  return first == third ? 0 : 1;
}
