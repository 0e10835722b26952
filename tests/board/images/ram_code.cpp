// Code run from SRAM and then rewritten: the second call must run the new instruction, as on the
// chip. PatchMe lives in .ramfunc, which image.ld places in .data (copied to RAM by the start-up),
// and returns 5; the patch makes it return 9. Not a .data.* name: the assembler gives those the
// flags of data and warns when code asks for them.

#include "image.h"

extern "C" {
__attribute__((naked, section(".ramfunc"), noinline)) int PatchMe() {
  asm volatile(
      "movs r0, #5\n"
      "bx lr\n");
}
}

int main() {
  int const first = PatchMe();
  volatile uint16_t* instruction = reinterpret_cast<volatile uint16_t*>(reinterpret_cast<uintptr_t>(&PatchMe) & ~1u);
  *instruction = 0x2009;  // movs r0, #9
  asm volatile("dsb\n isb" ::: "memory");
  int const second = PatchMe();
  return first * 10 + second;
}
