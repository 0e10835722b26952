#pragma once
// The frame of the periodic depth-control task: a drift-free 50 ms period, shown on PF7 by one toggle
// per period, with one controller sample logged per period. The control computation is not written
// yet, so the logged sample is _temp as it stands.

#include <cstdint>

#include "continuation.h"
#include "pid.h"
#include "pin.h"
#include "ringbuffer.h"
#include "timer.h"

struct PID_State {
  double Pressure;
  double ProfileRate;
  double CalculatedOutput;  // before limiting
  double SaturatedOutput;   // after limiting
};

class ControllerThread : public Continuation {
 public:
  bool Run([[maybe_unused]] bool unUsed) override {
    BEGIN();
    _periodicTimer.Start(Period);
    _depthControl.Initialize();
    for (;;) {
      // A late pass finds the timer still expired after Reset and runs the missed periods back to
      // back: every period gets its toggle and its sample.
      WAIT_UNTIL(_periodicTimer.Expired());
      _periodicTimer.Reset();
      _LED = _LED ^ 1;
      _log.Push(_temp);
    }
    END();
  }

 private:
  friend struct ControllerThreadProbe;  // host tests read the log and the controller

  static constexpr uint32_t Period = 50;  // ms

  Timer _periodicTimer;
  PID _depthControl;
  Out<PF_7> _LED;  // constructing it configures PF7 and leaves its level
  RingBuffer<PID_State, 32> _log;
  PID_State _temp{};
};
