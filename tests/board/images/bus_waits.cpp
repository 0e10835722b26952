// What a peripheral access waits on its bus, timed with DWT CYCCNT around eight loads of one
// register: a core-private register (SysTick's CVR), an AHB1 one (GPIOF's IDR) and an APB2 one
// (USART6's SR) with the APB2 prescaler at 1, 2 and 8. HSI 16 MHz and ACR 0: no flash waits.

#include "image.h"

using image::reg;

extern "C" {
uint32_t g_cycles[5];

// r0: the register's address. The count holds the harness (the first CYCCNT read, LDR: 2; the
// closing "b 3f": 1 + P with P = 1) and eight pipelined loads of one cycle each, besides their waits.
__attribute__((naked, aligned(16))) uint32_t timedReads(uint32_t) {
  asm volatile(
      "push {r4, lr}\n"
      "ldr r1, =0xE0001004\n"
      "b 1f\n"
      ".balign 16\n"
      "1: ldr r3, [r1]\n"
      ".rept 8\n ldr r2, [r0]\n .endr\n"
      "b 3f\n"
      "3: ldr r4, [r1]\n"
      "subs r0, r4, r3\n"
      "pop {r4, pc}\n"
      ".ltorg\n");
}
}

static void setApb2Prescaler(uint32_t code) {
  uint32_t const cfgr = reg(stm32f4::rcc::CFGR);
  reg(stm32f4::rcc::CFGR) = stm32f4::rcc::cfgr::PPRE2.With(cfgr, code);
}

int main() {
  reg(stm32f4::coredebug::DEMCR) |= 1u << 24;  // TRCENA
  reg(stm32f4::dwt::CTRL) |= 1;                // CYCCNTENA
  reg(stm32f4::rcc::AHB1ENR) |= stm32f4::rcc::AHB1_GPIOF;
  reg(stm32f4::rcc::APB2ENR) |= stm32f4::rcc::APB2_USART6;
  timedReads(stm32f4::systick::CVR);
  g_cycles[0] = timedReads(stm32f4::systick::CVR);
  g_cycles[1] = timedReads(stm32f4::gpio::kPortF + stm32f4::gpio::IDR);
  uint32_t const prescalers[] = {0, 4, 6};  // APB2 / 1, / 2, / 8
  for (unsigned i = 0; i < 3; ++i) {
    setApb2Prescaler(prescalers[i]);
    g_cycles[2 + i] = timedReads(stm32f4::usart6::SR);
  }
  return 0;
}
