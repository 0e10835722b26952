// The PLL set up to give 0 Hz (ZERO_CLOCK_PLLM: PLLM 0; otherwise PLLN 0), switched on and made
// the system clock: the core stops at the switch. A line on the semihosting console before the
// switch, and one after it that must never come (after the poll of the switch, where the block
// that made the switch ends).

#include "image.h"

int main() {
  using namespace stm32f4::rcc;
#if defined(ZERO_CLOCK_PLLM)
  uint32_t const m = 0, n = 192;
#else
  uint32_t const m = 16, n = 0;
#endif
  // HSI 16 MHz / M into the VCO, times N, / P 2.
  image::reg(PLLCFGR) = pllcfgr::kReserved29 | pllcfgr::PLLM.Place(m) | pllcfgr::PLLN.Place(n);
  image::reg(CR) |= cr::PLLON;
  while (!(image::reg(CR) & cr::PLLRDY)) {
  }
  image::print("switching\n");
  image::reg(CFGR) = cfgr::SW.With(image::reg(CFGR), cfgr::kPll);
  while (cfgr::SWS.Of(image::reg(CFGR)) != cfgr::kPll) {
  }
  for (;;) {
    image::print("ran at 0 Hz\n");
  }
}
