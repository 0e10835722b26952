// Images that do one thing for ever, as fast as the core allows, for the board's memory bound:
// FLOOD_PIN toggles PF6, FLOOD_PINS every pin of ports A to I, FLOOD_FLASH stores into flash at
// 0x08010000, FLOOD_CONSOLE writes to the semihosting console.

#include "image.h"

int main() {
#if defined(FLOOD_PIN)
  image::reg(stm32f4::rcc::AHB1ENR) |= 1u << 5;
  image::reg(stm32f4::gpio::kPortF + stm32f4::gpio::MODER) |= 1u << 12;
  for (;;) {
    image::reg(stm32f4::gpio::kPortF + stm32f4::gpio::ODR) ^= 1u << 6;
  }
#elif defined(FLOOD_PINS)
  namespace gpio = stm32f4::gpio;
  image::reg(stm32f4::rcc::AHB1ENR) |= (1u << gpio::kPorts) - 1;
  for (uint32_t port = 0; port < gpio::kPorts; ++port) {
    image::reg(gpio::Port(port) + gpio::MODER) = 0x55555555;  // every pin an output
  }
  for (;;) {
    for (uint32_t port = 0; port < gpio::kPorts; ++port) {
      image::reg(gpio::Port(port) + gpio::ODR) ^= 0xFFFF;
    }
  }
#elif defined(FLOOD_FLASH)
  for (uint32_t i = 0;; ++i) {
    image::reg(0x08010000) = i;
  }
#else
  for (;;) {
    image::print("flood\n");
  }
#endif
}
