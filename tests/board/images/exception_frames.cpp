// Exception entry and return with a live IT block and a floating-point context: the test stops the
// core at it_middle (inside the IT block), pends PendSV as a debugger would, and checks that the
// IT block, the flags, the caller-saved registers and S0 come back intact after the handler, which
// clobbers all of them and records its EXC_RETURN and stack pointer.

#include "image.h"

extern "C" {
volatile uint32_t g_handlerLr;
volatile uint32_t g_handlerSp;

__attribute__((naked)) void PendSV_Handler() {
  asm volatile(
      "ldr r0, =g_handlerLr\n str lr, [r0]\n"
      "ldr r0, =g_handlerSp\n mov r1, sp\n str r1, [r0]\n"
      "movs r0, #7\n movs r1, #7\n movs r2, #7\n movs r3, #7\n mov r12, r0\n"
      "vmov s0, r0\n"
      "cmp r0, #8\n"  // N set, Z clear
      "bx lr\n");
}

__attribute__((naked)) void ItBlock() {
  asm volatile(
      "push {r4, lr}\n"
      "ldr r0, =0x3FC00000\n vmov s0, r0\n"  // 1.5f: the thread now has a floating-point context
      "movs r1, #0\n movs r2, #0\n movs r3, #33\n movs r4, #44\n"
      "movs r0, #0\n cmp r0, #0\n"  // Z set
      "ittee eq\n"
      "moveq r1, #1\n"
      ".global it_middle\n it_middle:\n"
      "moveq r2, #2\n"
      "movne r3, #3\n"
      "movne r4, #4\n"
      ".global it_done\n it_done:\n"
      "nop\n"
      "pop {r4, pc}\n");
}
}

int main() {
  ItBlock();
  return 0;
}
