#pragma once
// The sign of life: PF6 high for 900 ms, low for 100 ms, for ever. Each phase is timed from the pass
// that notices the previous one is over (Start, not Reset), so a phase lasts at least its time and the
// cycle is a little longer than a second.

#include <cstdint>

#include "continuation.h"
#include "pin.h"
#include "timer.h"

class LEDFlasherThread : public Continuation {
 public:
  bool Run([[maybe_unused]] bool unUsed) override {
    BEGIN();
    for (;;) {
      _LED = 1;
      _tickTock.Start(OnTime);
      WAIT_UNTIL(_tickTock.Expired());
      _LED = 0;
      _tickTock.Start(OffTime);
      WAIT_UNTIL(_tickTock.Expired());
    }
    END();
  }

 private:
  static constexpr uint32_t OnTime = 900;  // ms
  static constexpr uint32_t OffTime = 100;  // ms

  Timer _tickTock;
  Out<PF_6> _LED;  // constructing it configures PF6 and leaves its level
};
