// A workload shaped like the firmware's main loop, for measuring the board's speed: the clocks
// brought up to HCLK 80 MHz, a 1 ms SysTick, and three cooperative threads called through virtual
// functions for ever, polling timers, touching RAM and toggling PF6 and PF7.

#include "image.h"

using image::reg;

extern "C" {
volatile uint32_t g_ms;
void SysTick_Handler() { g_ms = g_ms + 1; }
}

namespace {

struct Thread {
  virtual bool Run() = 0;
};

struct Blinker : Thread {
  explicit Blinker(unsigned pin, uint32_t period) : _pin(pin), _period(period) {}
  bool Run() override {
    if (g_ms - _start >= _period) {
      _start += _period;
      reg(stm32f4::gpio::kPortF + stm32f4::gpio::ODR) ^= 1u << _pin;
    }
    return true;
  }
  unsigned _pin;
  uint32_t _period;
  uint32_t _start = 0;
};

struct Churner : Thread {
  bool Run() override {
    for (unsigned i = 0; i < 8; ++i) {
      _cells[(_next + i) % 32] += i;
    }
    ++_next;
    return true;
  }
  uint32_t _cells[32] = {};
  unsigned _next = 0;
};

}  // namespace

int main() {
  reg(stm32f4::rcc::CR) |= 1u << 16;
  while (!(reg(stm32f4::rcc::CR) & (1u << 17))) {
  }
  reg(stm32f4::flash::ACR) = (reg(stm32f4::flash::ACR) & ~7u) | 5;
  reg(stm32f4::rcc::PLLCFGR) = 0x28405019;
  reg(stm32f4::rcc::CFGR) = (8u << 4) | (5u << 10) | (4u << 13);
  reg(stm32f4::rcc::CR) |= 1u << 24;
  while (!(reg(stm32f4::rcc::CR) & (1u << 25))) {
  }
  reg(stm32f4::rcc::CFGR) |= 2;
  reg(stm32f4::rcc::AHB1ENR) |= 1u << 5;
  reg(stm32f4::gpio::kPortF + stm32f4::gpio::MODER) |= (1u << 12) | (1u << 14);
  reg(stm32f4::systick::RVR) = 9999;
  reg(stm32f4::systick::CVR) = 0;
  reg(stm32f4::systick::CSR) = 3;

  Blinker flasher(6, 500);
  Churner thrasher;
  Blinker controller(7, 50);
  Thread* const threads[] = {&flasher, &thrasher, &controller};
  for (;;) {
    for (Thread* thread : threads) {
      thread->Run();
    }
  }
}
