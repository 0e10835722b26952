// The LED flasher driven by the tick count, with port F mapped at its real address.
#include "flasher.h"

#include <gtest/gtest.h>

#include "hardware.h"
#include "stm32f4_map.h"
#include "tick_count.h"

namespace {

using namespace stm32f4;

constexpr uintptr_t kOdr = gpio::kPortF + gpio::ODR;

class FlasherTest : public ::testing::Test {
 protected:
  // The fixture's members already exist when SetUp runs, so the flasher is built before the count
  // goes back to 0. The count is static and would otherwise carry over from the test before.
  void SetUp() override { TickCount::Set(0); }

  // PF6's level after one pass at `ms`.
  uint32_t PassAt(uint32_t ms) {
    TickCount::Set(ms);
    EXPECT_TRUE(_flasher.Run(false)) << "at " << ms;
    return Pf6();
  }

  uint32_t Pf6() { return (_window.Word(kOdr) & Bit(6)) != 0 ? 1 : 0; }

  // Declared before the flasher: members are built in this order, and the flasher's constructor
  // already writes port F registers.
  MappedWindow _window{windows::kAhb1, windows::kAhb1Size};
  LEDFlasherThread _flasher;
};

TEST_F(FlasherTest, ConstructionConfiguresPf6AsOutput) {
  EXPECT_EQ(_window.Word(gpio::kPortF + gpio::MODER), gpio::Mode(6).Place(gpio::kModeOutput));
  EXPECT_EQ(_window.Word(kOdr), 0u);
}

TEST_F(FlasherTest, HighForNineHundredThenLowForOneHundred) {
  struct {
    uint32_t ms;
    uint32_t level;
  } const passes[] = {{0, 1}, {1, 1}, {899, 1}, {900, 0}, {901, 0}, {999, 0}, {1000, 1}, {1899, 1}, {1900, 0}};
  for (auto const& pass : passes) {
    EXPECT_EQ(PassAt(pass.ms), pass.level) << "at " << pass.ms;
  }
}

// The high phase starts at 0 and is due at 900 but noticed at 907, so the low phase runs to 907 +
// 100 = 1007 and the next high phase to 1007 + 900 = 1907. On a fixed grid the edges would come at
// 1000 and 1900.
TEST_F(FlasherTest, EachPhaseIsTimedFromThePassThatEndsThePreviousOne) {
  EXPECT_EQ(PassAt(0), 1u);
  EXPECT_EQ(PassAt(907), 0u);  // noticed 7 ms late
  EXPECT_EQ(PassAt(1006), 0u);
  EXPECT_EQ(PassAt(1007), 1u);  // 100 ms after the late edge
  EXPECT_EQ(PassAt(1906), 1u);
  EXPECT_EQ(PassAt(1907), 0u);
}

TEST_F(FlasherTest, WithoutATickPf6StaysHigh) {
  for (int pass = 0; pass < 100; ++pass) {
    EXPECT_EQ(PassAt(0), 1u);
  }
}

TEST_F(FlasherTest, StoppedFlasherKeepsItsLevel) {
  EXPECT_EQ(PassAt(0), 1u);
  _flasher.Stop();
  // Far past the 900 ms high phase, so a flasher still running would change the level here.
  TickCount::Set(5000);
  EXPECT_FALSE(_flasher.Run(false));
  EXPECT_EQ(Pf6(), 1u);
}

}  // namespace
