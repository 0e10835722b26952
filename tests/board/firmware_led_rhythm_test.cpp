// Both LED rhythms of the running firmware, locked to the tick, also across the tick count's wrap.

#include <gtest/gtest.h>

#include "board.h"
#include "led_timing.h"

namespace {

using vboard::milliseconds;
using vboard::seconds;

class LedRhythmTest : public ::testing::Test {
 protected:
  // Stops at main's entry, so both tests time their runs from there and can change memory before
  // main executes.
  void SetUp() override {
    _board.load(FIRMWARE_ELF);
    auto const main = _board.symbol("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_EQ(_board.runUntil(*main, milliseconds(50)).reason, vboard::StopReason::Address);
  }

  // Only Limit means the full duration passed; a trap on the way fails with its description.
  void Run(vboard::Picoseconds duration) {
    auto const result = _board.runFor(duration);
    ASSERT_EQ(result.reason, vboard::StopReason::Limit) << (_board.lastTrap() ? _board.lastTrap()->description : "");
  }

  vboard::Board _board;
};

TEST_F(LedRhythmTest, Pf6FlashesAndPf7TogglesForTenSeconds) {
  // The extra 20 ms leave room for edges due right at ten seconds.
  Run(seconds(10) + milliseconds(20));
  led_timing::ExpectFlasherRhythm(_board, 10);
  led_timing::ExpectControllerRhythm(_board, 200);
}

TEST_F(LedRhythmTest, BothRhythmsContinueAcrossTheWrapOfTheTickCount) {
  auto const ticks = _board.symbol("Timer::_ticks");
  ASSERT_TRUE(ticks.has_value());
  // 0u - 1000u is 4294966296: after 1000 ticks the count is 0 again, and it ends near 9020, under
  // the bound below.
  _board.write32(*ticks, 0u - 1000u);  // the count wraps 1 s into main
  Run(seconds(10) + milliseconds(20));
  EXPECT_LT(_board.read32(*ticks), 10000u) << "the count wrapped";
  led_timing::ExpectFlasherRhythm(_board, 10);
  led_timing::ExpectControllerRhythm(_board, 200);
}

}  // namespace
