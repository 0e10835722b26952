// A GPIO port ignores writes and reads 0 while its clock is off; once clocked, ODR, BSRR and IDR
// behave. Prints MODER and ODR read while unclocked, then ODR and IDR after each step.

#include "image.h"

using image::reg;

int main() {
  uint32_t const port = stm32f4::gpio::kPortF;
  reg(port + stm32f4::gpio::MODER) = 0x00005000;  // PF6, PF7 outputs: ignored, no clock
  reg(port + stm32f4::gpio::ODR) = 0x00C0;
  image::printHex(reg(port + stm32f4::gpio::MODER));
  image::printHex(reg(port + stm32f4::gpio::ODR));
  reg(stm32f4::rcc::AHB1ENR) |= 1u << 5;
  reg(port + stm32f4::gpio::MODER) = 0x00005000;
  reg(port + stm32f4::gpio::ODR) = 0x0040;          // PF6 high
  image::printHex(reg(port + stm32f4::gpio::IDR));
  reg(port + stm32f4::gpio::BSRR) = (1u << 6 << 16) | (1u << 7);  // PF6 low, PF7 high
  image::printHex(reg(port + stm32f4::gpio::ODR));
  reg(port + stm32f4::gpio::BSRR) = (1u << 7 << 16) | (1u << 7);  // set wins
  image::printHex(reg(port + stm32f4::gpio::ODR));
  return 0;
}
