// A known split of cycles for the profiler (tests/board/profile_test.cpp). `count_down` spends
// 3n + 2 cycles and 2n + 1 instructions for n in r0 (n SUBS, n - 1 BNE taken at 1 + 1, one not
// taken, BX LR at 1 + 2); it runs for 400 under `heavy`, for 100 after `light` tail-calls it, for
// 10 under code that has no symbol, and for 50 under the PendSV handler, which `run_split` pends.
// Everything runs from flash at the reset clock with no wait states. `heavy` and the nameless code
// spend 10 cycles of their own (PUSH 2, MOV 1, BL 2, POP with PC 5), `light` 3 (MOVS 1, B 2), the
// handler 7 (its POP's refill is the exception return's), and [PendSV] the entry and return, 24.

#include "image.h"

extern "C" {

__attribute__((naked, aligned(4))) void count_down() {
  asm volatile(
      "1: subs r0, #1\n"
      "bne 1b\n"
      "bx lr\n");
}

__attribute__((naked, aligned(4))) void heavy() {
  asm volatile(
      "push {lr}\n"
      "mov r0, #400\n"
      "bl count_down\n"
      "pop {pc}\n");
}

__attribute__((naked, aligned(4))) void light() {
  asm volatile(
      "movs r0, #100\n"
      "b.w count_down\n");
}

__attribute__((naked, aligned(4))) void PendSV_Handler() {
  asm volatile(
      "push {lr}\n"
      "movs r0, #50\n"
      "bl count_down\n"
      "pop {pc}\n");
}

__attribute__((naked, aligned(4))) void run_split() {
  asm volatile(
      "push {r4, lr}\n"
      "bl heavy\n"
      "nop\n"  // each call returns to a 16-bit instruction: no refill cycle for a split 32-bit target
      "bl light\n"
      "nop\n"
      "bl .Lnameless\n"
      "nop\n"
      "ldr r0, =0xE000ED04\n"  // ICSR: PENDSVSET
      "mov r1, #0x10000000\n"
      "str r1, [r0]\n"
      "dsb\n"
      "isb\n"
      "nop\n"
      "nop\n"
      "pop {r4, pc}\n"
      ".ltorg\n");
}
}

// Code outside every symbol: the profile names it by its address.
asm(".text\n"
    ".thumb\n"
    ".balign 4\n"
    ".Lnameless:\n"
    "push {lr}\n"
    "movs r0, #10\n"
    "bl count_down\n"
    "pop {pc}\n");

int main() {
  run_split();
  return 0;
}
