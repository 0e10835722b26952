// SysTick at two clock trees: 10 ticks at the reset clock (HSI 16 MHz, reload 1999 of HCLK/8),
// then the crystal-and-PLL bring-up to SYSCLK 160 MHz, HCLK 80 MHz, and 10 ticks with reload 9999.
// Each tick toggles PF6. Prints the cycles the HSE took to become ready.

#include "image.h"

using image::reg;

extern "C" {
volatile unsigned g_ticks;

void SysTick_Handler() {
  reg(stm32f4::gpio::kPortF + stm32f4::gpio::ODR) ^= 1u << 6;
  g_ticks = g_ticks + 1;
}
}

static void tick(uint32_t reload, unsigned count) {
  g_ticks = 0;
  reg(stm32f4::systick::RVR) = reload;
  reg(stm32f4::systick::CVR) = 0;
  reg(stm32f4::systick::CSR) = 3;  // enable, interrupt, HCLK/8
  while (g_ticks < count) {
  }
  reg(stm32f4::systick::CSR) = 0;
}

int main() {
  reg(stm32f4::rcc::AHB1ENR) |= 1u << 5;  // GPIOF clock
  reg(stm32f4::gpio::kPortF + stm32f4::gpio::MODER) |= 1u << 12;  // PF6 output
  tick(1999, 10);

  reg(stm32f4::coredebug::DEMCR) |= 1u << 24;
  reg(stm32f4::dwt::CTRL) |= 1;
  reg(stm32f4::rcc::CR) |= 1u << 16;  // HSE on
  uint32_t const start = reg(stm32f4::dwt::CYCCNT);
  while (!(reg(stm32f4::rcc::CR) & (1u << 17))) {
  }
  uint32_t const hseCycles = reg(stm32f4::dwt::CYCCNT) - start;
  reg(stm32f4::flash::ACR) = (reg(stm32f4::flash::ACR) & ~7u) | 5;  // 5 wait states before the clock goes up
  reg(stm32f4::rcc::PLLCFGR) = 0x28405019;  // HSE / M 25 = 1 MHz, x N 320 = 320 MHz, / P 2 = 160 MHz, Q 8
  reg(stm32f4::rcc::CFGR) = (8u << 4) | (5u << 10) | (4u << 13);  // AHB /2, APB1 /4, APB2 /2
  reg(stm32f4::rcc::CR) |= 1u << 24;  // PLL on
  while (!(reg(stm32f4::rcc::CR) & (1u << 25))) {
  }
  reg(stm32f4::rcc::CFGR) |= 2;  // PLL as system clock
  while (((reg(stm32f4::rcc::CFGR) >> 2) & 3) != 2) {
  }
  tick(9999, 10);
  image::printHex(hseCycles);
  return 0;
}
