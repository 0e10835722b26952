// Changes the AHB prescaler again and again, with nothing else to wake the board (no tick): HCLK
// steps through 16, 8, 2, 4 and 1 MHz while the core counts in a loop.

#include "image.h"

int main() {
  static constexpr uint32_t kHpre[] = {0x0, 0x8, 0xA, 0x9, 0xB};  // /1, /2, /8, /4, /16
  for (unsigned step = 0;; step = (step + 1) % 5) {
    image::reg(stm32f4::rcc::CFGR) = (image::reg(stm32f4::rcc::CFGR) & ~0xF0u) | (kHpre[step] << 4);
    for (uint32_t volatile n = 0; n < 3000; ++n) {
    }
  }
}
