// A GPIO port ignores writes and reads 0 while its clock is off; once clocked, ODR, BSRR and IDR
// behave. Prints MODER and ODR read while unclocked, then ODR and IDR after each step.

#include "image.h"

using image::reg;

int main() {
  uint32_t const port = image::GPIOF;
  reg(port + image::GPIO_MODER) = 0x00005000;  // PF6, PF7 outputs: ignored, no clock
  reg(port + image::GPIO_ODR) = 0x00C0;
  image::printHex(reg(port + image::GPIO_MODER));
  image::printHex(reg(port + image::GPIO_ODR));
  reg(image::RCC_AHB1ENR) |= 1u << 5;
  reg(port + image::GPIO_MODER) = 0x00005000;
  reg(port + image::GPIO_ODR) = 0x0040;          // PF6 high
  image::printHex(reg(port + image::GPIO_IDR));
  reg(port + image::GPIO_BSRR) = (1u << 6 << 16) | (1u << 7);  // PF6 low, PF7 high
  image::printHex(reg(port + image::GPIO_ODR));
  reg(port + image::GPIO_BSRR) = (1u << 7 << 16) | (1u << 7);  // set wins
  image::printHex(reg(port + image::GPIO_ODR));
  return 0;
}
