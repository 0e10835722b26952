// The controller thread driven by the tick count, with port F mapped at its real address.
#include "controller_thread.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hardware.h"
#include "stm32f4_map.h"
#include "tick_count.h"

struct ControllerThreadProbe {
  static int LogLength(ControllerThread const& thread) {
    RingBuffer<PID_State, 32> log = thread._log;
    int length = 0;
    for (; !log.Empty(); log.Pop()) {
      ++length;
    }
    return length;
  }
  static PID& Controller(ControllerThread& thread) { return thread._depthControl; }
};

namespace {

using namespace stm32f4;

class ControllerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { TickCount::Set(0); }

  // One pass at `ms`; the periods it accounted for, by samples logged, each with its toggle of PF7.
  int PeriodsInPassAt(uint32_t ms) {
    uint32_t const before = Pf7();
    TickCount::Set(ms);
    EXPECT_TRUE(_thread.Run(false)) << "at " << ms;
    int const periods = ControllerThreadProbe::LogLength(_thread) - _logged;
    _logged += periods;
    EXPECT_EQ(Pf7(), before ^ static_cast<uint32_t>(periods & 1)) << "toggles at " << ms;
    return periods;
  }

  uint32_t Pf7() { return (_window.Word(gpio::kPortF + gpio::ODR) & Bit(7)) != 0 ? 1 : 0; }

  MappedWindow _window{windows::kAhb1, windows::kAhb1Size};
  ControllerThread _thread;
  int _logged = 0;
};

TEST_F(ControllerThreadTest, ConstructionConfiguresPf7AsOutputAtItsLevel) {
  EXPECT_EQ(_window.Word(gpio::kPortF + gpio::MODER), gpio::Mode(7).Place(gpio::kModeOutput));
  EXPECT_EQ(Pf7(), 0u);
  EXPECT_EQ(ControllerThreadProbe::LogLength(_thread), 0);
}

TEST_F(ControllerThreadTest, OneToggleAndOneSampleEveryFiftyMilliseconds) {
  EXPECT_EQ(PeriodsInPassAt(1000), 0);
  EXPECT_EQ(PeriodsInPassAt(1049), 0);
  EXPECT_EQ(PeriodsInPassAt(1050), 1);
  EXPECT_EQ(Pf7(), 1u);  // from the reset level, the first toggle drives high
  EXPECT_EQ(PeriodsInPassAt(1053), 0);
  EXPECT_EQ(PeriodsInPassAt(1100), 1);
  EXPECT_EQ(Pf7(), 0u);
}

TEST_F(ControllerThreadTest, ALatePassCatchesUpEveryMissedPeriodWithoutDrift) {
  EXPECT_EQ(PeriodsInPassAt(0), 0);
  EXPECT_EQ(PeriodsInPassAt(170), 3);  // periods ending at 50, 100 and 150
  EXPECT_EQ(Pf7(), 1u);
  EXPECT_EQ(PeriodsInPassAt(199), 0);  // the current period began at 150, not at 170
  EXPECT_EQ(PeriodsInPassAt(200), 1);
}

TEST_F(ControllerThreadTest, TheLogKeepsTheFirstThirtyOneSamples) {
  EXPECT_EQ(PeriodsInPassAt(0), 0);
  for (uint32_t ms = 50; ms <= 40 * 50; ms += 50) {
    TickCount::Set(ms);
    EXPECT_TRUE(_thread.Run(false));
  }
  EXPECT_EQ(ControllerThreadProbe::LogLength(_thread), 31);
  EXPECT_EQ(Pf7(), 0u);  // 40 toggles
}

TEST_F(ControllerThreadTest, FirstPassSetsTheControllerBackToItsDefaults) {
  PID& controller = ControllerThreadProbe::Controller(_thread);
  PID const defaults;
  std::memset(static_cast<void*>(&controller), 0x55, sizeof controller);
  _thread.Run(false);
  EXPECT_EQ(std::memcmp(&controller, &defaults, 15 * sizeof(double)), 0);
}

}  // namespace
