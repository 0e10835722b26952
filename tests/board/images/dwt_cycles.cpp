// DWT CYCCNT around a loop of known length. Each read of the counter starts a block of its own, so
// the difference is exact: ldr (1) + movs (1) + 100 x (subs, bne) + b (1) = 203 cycles at one
// instruction per cycle. A third read with TRCENA clear shows the counter standing still.

#include "image.h"

extern "C" {
uint32_t g_counted;
uint32_t g_stopped;

__attribute__((naked)) uint32_t MeasureLoop() {
  asm volatile(
      "ldr r1, =0xE0001004\n"
      "b 1f\n"
      "1: ldr r0, [r1]\n"
      "movs r2, #100\n"
      "2: subs r2, #1\n"
      "bne 2b\n"
      "b 3f\n"
      "3: ldr r3, [r1]\n"
      "subs r0, r3, r0\n"
      "bx lr\n");
}
}

int main() {
  image::reg(stm32f4::coredebug::DEMCR) |= 1u << 24;  // TRCENA
  image::reg(stm32f4::dwt::CTRL) |= 1;       // CYCCNTENA
  g_counted = MeasureLoop();
  image::reg(stm32f4::coredebug::DEMCR) &= ~(1u << 24);
  uint32_t const before = image::reg(stm32f4::dwt::CYCCNT);
  for (volatile int i = 0; i < 100; i = i + 1) {
  }
  g_stopped = image::reg(stm32f4::dwt::CYCCNT) - before;
  return 0;
}
