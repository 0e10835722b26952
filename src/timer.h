#pragma once
// Millisecond timers over the one tick count that the SysTick handler advances.

#include <cstdint>

class Timer {
 public:
  Timer() : _start(0), _interval(0) {}

  // The interval is measured from now.
  void Start(uint32_t interval) {
    _interval = interval;
    _start = _ticks;
  }

  // The next interval is measured from the end of this one, so a schedule kept with Reset never drifts.
  void Reset() { _start += _interval; }

  // Starts the current interval again from now.
  void Restart() { _start = _ticks; }

  // Unsigned difference: correct across the 2^32 ms wrap of the tick count.
  bool Expired() { return static_cast<uint32_t>(_ticks - _start) >= _interval; }

  // SysTick exception handler; vector slot 15 holds its address.
  static void SystickInterruptHandler() { _ticks = _ticks + 1; }

 private:
  friend struct TickCount;  // host tests and the virtual board's harness set the count directly

  static volatile uint32_t _ticks;
  uint32_t _start;
  uint32_t _interval;
};
