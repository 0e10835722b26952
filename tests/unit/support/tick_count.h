#pragma once
// Sets the millisecond count as if the SysTick handler had run that often.

#include <cstdint>

#include "timer.h"

struct TickCount {
  static void Set(uint32_t ms) { Timer::_ticks = ms; }
  static uint32_t Get() { return Timer::_ticks; }
};
