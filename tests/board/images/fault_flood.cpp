// A bus fault handler that returns, and a fault after every return, as fast as the core allows:
// FAULT_FLOOD_FETCH calls a new unmapped address each time (the fault's return address differs
// every time), otherwise one load instruction reads a new unmapped address each time (the same
// instruction, a new fault address).

#include "image.h"

extern "C" {
#if defined(FAULT_FLOOD_FETCH)
// The call faulted on its fetch: return to its caller (the stacked LR, less the Thumb bit).
__attribute__((naked)) void BusFault_Handler() {
  asm volatile(
      "ldr r0, [sp, #20]\n"
      "bic r0, r0, #1\n"
      "str r0, [sp, #24]\n"
      "bx lr\n");
}
#else
// The 32-bit load faulted: return past it.
__attribute__((naked)) void BusFault_Handler() {
  asm volatile(
      "ldr r0, [sp, #24]\n"
      "adds r0, r0, #4\n"
      "str r0, [sp, #24]\n"
      "bx lr\n");
}
#endif
}

int main() {
  image::reg(stm32f4::scb::SHCSR) |= 1u << 17;  // BUSFAULTENA
  for (uint32_t address = 0x60000000;; address += 4) {
#if defined(FAULT_FLOOD_FETCH)
    reinterpret_cast<void (*)()>(address | 1)();
#else
    uint32_t value;
    asm volatile("ldr.w %0, [%1]" : "=r"(value) : "r"(address) : "memory");
#endif
  }
}
