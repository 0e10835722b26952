// The core-coupled RAM behind its clock gate (RCC_AHB1ENR.CCMDATARAMEN, set at reset): with the
// clock off it reads 0 and ignores writes; with the clock back its contents are there again.
// Prints the word read in each state.

#include "image.h"

using image::reg;

int main() {
  constexpr uint32_t word = 0x10000100;
  reg(word) = 0x1234;
  image::printHex(reg(word));
  reg(stm32f4::rcc::AHB1ENR) &= ~(1u << 20);
  asm volatile("dsb\n isb" ::: "memory");
  image::printHex(reg(word));
  reg(word) = 0x5678;
  reg(stm32f4::rcc::AHB1ENR) |= 1u << 20;
  asm volatile("dsb\n isb" ::: "memory");
  image::printHex(reg(word));
  return 0;
}
