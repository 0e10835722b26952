// CONTROL keeps only the bits the core implements (nPRIV, SPSEL, FPCA) after a write of all ones.

#include "image.h"

extern "C" {
extern uint32_t g_control;
uint32_t g_control = 0;

// The process stack takes over where the main stack stands, so the switch by SPSEL is harmless.
__attribute__((naked)) uint32_t WriteAllOnesToControl() {
  asm volatile(
      "mrs r1, msp\n"
      "msr psp, r1\n"
      "mvn r0, #0\n"
      "msr control, r0\n"
      "isb\n"
      "mrs r0, control\n"
      "bx lr\n");
}
}

int main() {
  g_control = WriteAllOnesToControl();
  return 0;
}
