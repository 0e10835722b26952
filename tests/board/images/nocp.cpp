// A floating-point instruction before CPACR grants CP10 and CP11 raises the usage fault NOCP,
// escalated to the hard fault while the usage fault is disabled.

#include "image.h"

extern "C" {
extern bool const image_keep_fpu_off;  // external linkage: the start-up looks for it
bool const image_keep_fpu_off = true;

__attribute__((naked)) void TouchFpu() {
  asm volatile(
      "movs r0, #1\n"
      "movs r1, #2\n"
      ".global fp_instruction\n fp_instruction:\n"
      "vmov s0, r0\n"
      "bx lr\n");
}
}

int main() {
  TouchFpu();
  return 0;
}
