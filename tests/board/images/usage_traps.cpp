// CCR's traps: a divide by zero (DIVIDE) or an unaligned word load (otherwise) runs as usual while
// the trap bit is clear, then raises the usage fault once DIV_0_TRP or UNALIGN_TRP is set. The
// usage fault is enabled; its handler is the default one.

#include "image.h"

extern "C" {
extern uint32_t g_before;
uint32_t g_before = 0xFFFFFFFF;
alignas(4) uint8_t g_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

#ifdef DIVIDE
__attribute__((naked)) uint32_t Operation(uint32_t, uint32_t) {
  asm volatile(
      ".global trapping_instruction\n trapping_instruction:\n"
      "udiv r0, r0, r1\n"
      "bx lr\n");
}
#else
__attribute__((naked)) uint32_t Operation(uint32_t, uint32_t) {
  asm volatile(
      ".global trapping_instruction\n trapping_instruction:\n"
      "ldr r0, [r0, r1]\n"
      "bx lr\n");
}
#endif
}

int main() {
  using namespace stm32f4::scb;
#ifdef DIVIDE
  uint32_t const a = 7, b = 0, trap = ccr::DIV_0_TRP;
#else
  uint32_t const a = reinterpret_cast<uint32_t>(g_bytes), b = 1, trap = ccr::UNALIGN_TRP;
#endif
  image::reg(SHCSR) |= shcsr::USGFAULTENA;
  g_before = Operation(a, b);
  image::reg(CCR) |= trap;
  return static_cast<int>(Operation(a, b));
}
