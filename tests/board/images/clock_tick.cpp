// SysTick at two clock trees: 10 ticks at the reset clock (HSI 16 MHz, reload 1999 of HCLK/8),
// then the crystal-and-PLL bring-up to SYSCLK 160 MHz, HCLK 80 MHz, and 10 ticks with reload 9999.
// Each tick toggles PF6. Prints the cycles the HSE took to become ready.

#include "image.h"

using image::reg;

extern "C" {
volatile unsigned g_ticks;

void SysTick_Handler() {
  reg(image::GPIOF + image::GPIO_ODR) ^= 1u << 6;
  g_ticks = g_ticks + 1;
}
}

static void tick(uint32_t reload, unsigned count) {
  g_ticks = 0;
  reg(image::SYST_RVR) = reload;
  reg(image::SYST_CVR) = 0;
  reg(image::SYST_CSR) = 3;  // enable, interrupt, HCLK/8
  while (g_ticks < count) {
  }
  reg(image::SYST_CSR) = 0;
}

int main() {
  reg(image::RCC_AHB1ENR) |= 1u << 5;  // GPIOF clock
  reg(image::GPIOF + image::GPIO_MODER) |= 1u << 12;  // PF6 output
  tick(1999, 10);

  reg(image::DEMCR) |= 1u << 24;
  reg(image::DWT_CTRL) |= 1;
  reg(image::RCC_CR) |= 1u << 16;  // HSE on
  uint32_t const start = reg(image::DWT_CYCCNT);
  while (!(reg(image::RCC_CR) & (1u << 17))) {
  }
  uint32_t const hseCycles = reg(image::DWT_CYCCNT) - start;
  reg(image::FLASH_ACR) = (reg(image::FLASH_ACR) & ~7u) | 5;  // 5 wait states before the clock goes up
  reg(image::RCC_PLLCFGR) = 0x28405019;  // HSE / M 25 = 1 MHz, x N 320 = 320 MHz, / P 2 = 160 MHz, Q 8
  reg(image::RCC_CFGR) = (8u << 4) | (5u << 10) | (4u << 13);  // AHB /2, APB1 /4, APB2 /2
  reg(image::RCC_CR) |= 1u << 24;  // PLL on
  while (!(reg(image::RCC_CR) & (1u << 25))) {
  }
  reg(image::RCC_CFGR) |= 2;  // PLL as system clock
  while (((reg(image::RCC_CFGR) >> 2) & 3) != 2) {
  }
  tick(9999, 10);
  image::printHex(hseCycles);
  return 0;
}
