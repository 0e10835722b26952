#pragma once
// The SysTick counter that drives the millisecond tick count of Timer.

#include <cstdint>

#include "systick.h"

class Ticker {
 public:
  // One exception every ticks + 1 cycles of HCLK / 8: with HCLK at 80 MHz, Configure(9999) gives
  // 1 ms. The counter is cleared first, so the first period is a full one.
  void Configure(uint32_t ticks) {
    SysTick_Reload::write(ticks);
    SysTick_Current::write(0);
    SysTick_Control::write(0x3);  // counter and tick exception on
  }

  // The counter alone, and the exception alone, for a debugging session.
  void Start() { SysTick_Enable::write(1); }
  void Stop() { SysTick_Enable::write(0); }
  void EnableInterrupt() { SysTick_Interrupt::write(1); }
  void DisableInterrupt() { SysTick_Interrupt::write(0); }
};
