// TIM2's update interrupt at two APB1 prescalers, from the reset clock (HSI 16 MHz, HCLK 16 MHz).
// APB1 at 1: the timer clock is PCLK1, 16 MHz; PSC 15 and ARR 999 give an update every 1 ms. APB1 at
// 4: PCLK1 4 MHz and the timer clock twice that, 8 MHz; PSC 7 and ARR 1999 give one every 2 ms.
// Each update interrupt toggles PF6 and counts; ten at each setting, then the count is printed.

#include "image.h"

using image::reg;

extern "C" {
volatile unsigned g_updates;

void TIM2_IRQHandler() {
  reg(stm32f4::tim2::SR) = ~stm32f4::tim2::UIF;  // written 0: cleared
  reg(stm32f4::gpio::kPortF + stm32f4::gpio::ODR) ^= 1u << 6;
  g_updates = g_updates + 1;
}
}

static void countUpdates(uint32_t apb1Prescaler, uint32_t psc, uint32_t arr, unsigned updates) {
  reg(stm32f4::rcc::CFGR) = stm32f4::rcc::cfgr::PPRE1.With(reg(stm32f4::rcc::CFGR), apb1Prescaler);
  reg(stm32f4::tim2::PSC) = psc;
  reg(stm32f4::tim2::ARR) = arr;
  reg(stm32f4::tim2::CR1) = stm32f4::tim2::cr1::URS;
  reg(stm32f4::tim2::EGR) = stm32f4::tim2::UG;  // load PSC; with URS no flag
  reg(stm32f4::tim2::DIER) = stm32f4::tim2::UIE;
  unsigned const target = g_updates + updates;
  reg(stm32f4::tim2::CR1) = stm32f4::tim2::cr1::URS | stm32f4::tim2::cr1::CEN;
  while (g_updates < target) {
  }
  reg(stm32f4::tim2::CR1) = 0;
}

int main() {
  reg(stm32f4::rcc::AHB1ENR) |= stm32f4::rcc::AHB1_GPIOF;
  reg(stm32f4::gpio::kPortF + stm32f4::gpio::MODER) |= 1u << 12;  // PF6 output
  reg(stm32f4::rcc::APB1ENR) |= stm32f4::rcc::APB1ENR_TIM2EN;
  reg(stm32f4::nvic::WordOf(stm32f4::nvic::ISER0, stm32f4::tim2::kIrq)) = stm32f4::nvic::BitOf(stm32f4::tim2::kIrq);
  countUpdates(0, 15, 999, 10);  // APB1 / 1
  countUpdates(5, 7, 1999, 10);  // APB1 / 4
  image::printHex(g_updates);
  return 0;
}
