// Priorities and PRIMASK: PendSV (lowest) is pended with interrupts masked and runs once they are
// unmasked; inside it, device interrupt 0 (priority 0x40) and SysTick (0x80) preempt at once.
// Each step appends a letter to g_log; the expected order is "mPWpSqe".

#include "image.h"

extern "C" {
char g_log[16];
unsigned g_next;

static void note(char c) { g_log[g_next++] = c; }

void WWDG_IRQHandler() { note('W'); }
void SysTick_Handler() { note('S'); }

void PendSV_Handler() {
  note('P');
  image::reg(stm32f4::nvic::STIR) = 0;  // device interrupt 0
  asm volatile("dsb\n isb" ::: "memory");
  note('p');
  image::reg(stm32f4::scb::ICSR) = 1u << 26;  // PENDSTSET
  asm volatile("dsb\n isb" ::: "memory");
  note('q');
}
}

int main() {
  image::reg(stm32f4::scb::SHPR3) = 0x80F00000;  // SysTick 0x80, PendSV 0xF0
  image::reg(stm32f4::nvic::IPR0) = 0x40;         // device interrupt 0
  image::reg(stm32f4::nvic::ISER0) = 1;
  asm volatile("cpsid i" ::: "memory");
  image::reg(stm32f4::scb::ICSR) = 1u << 28;  // PENDSVSET, masked for now
  asm volatile("dsb\n isb" ::: "memory");
  note('m');
  asm volatile("cpsie i\n isb" ::: "memory");
  note('e');
  image::print(g_log);
  image::print("\n");
  return 0;
}
