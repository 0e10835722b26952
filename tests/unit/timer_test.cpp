/*
 * Checks a millisecond timer by setting the tick count by hand and reading whether the timer has
 * expired. The tick count is state shared by the tests, so the fixture puts it back to 0 before
 * each one. Start and Restart measure from the current count, so a test sets the count before it
 * calls them.
 */
#include "timer.h"

#include <gtest/gtest.h>

#include "tick_count.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { TickCount::Set(0); }
};

TEST_F(TimerTest, DefaultConstructedTimerHasExpired) {
  TickCount::Set(12345);
  Timer timer;
  EXPECT_TRUE(timer.Expired());
}

TEST_F(TimerTest, ZeroIntervalExpiresAtOnce) {
  TickCount::Set(77);
  Timer timer;
  timer.Start(0);
  EXPECT_TRUE(timer.Expired());
}

TEST_F(TimerTest, ExpiresExactlyWhenTheIntervalHasPassed) {
  TickCount::Set(1000);
  Timer timer;
  timer.Start(50);
  TickCount::Set(1049);
  EXPECT_FALSE(timer.Expired());
  TickCount::Set(1050);
  EXPECT_TRUE(timer.Expired());
}

// The end point 0xFFFFFFF0 + 0x20 wraps to 0x10. Elapsed time therefore has to be an unsigned
// difference: 0x0F - 0xFFFFFFF0 gives 31, one short of the interval.
TEST_F(TimerTest, MeasuresAcrossTheWrapOfTheTickCount) {
  TickCount::Set(0xFFFFFFF0u);
  Timer timer;
  timer.Start(0x20);
  TickCount::Set(0x0000000Fu);  // 31 ms elapsed
  EXPECT_FALSE(timer.Expired());
  TickCount::Set(0x00000010u);  // 32 ms elapsed
  EXPECT_TRUE(timer.Expired());
}

TEST_F(TimerTest, ResetKeepsTheScheduleFreeOfDrift) {
  TickCount::Set(1000);
  Timer timer;
  timer.Start(50);
  TickCount::Set(1050);
  ASSERT_TRUE(timer.Expired());
  timer.Reset();  // next period 1050..1100
  TickCount::Set(1107);
  ASSERT_TRUE(timer.Expired());
  timer.Reset();  // next period 1100..1150, however late it was noticed
  TickCount::Set(1149);
  EXPECT_FALSE(timer.Expired());
  TickCount::Set(1150);
  EXPECT_TRUE(timer.Expired());
}

TEST_F(TimerTest, LateByMoreThanAnIntervalStaysExpiredAfterReset) {
  TickCount::Set(0);
  Timer timer;
  timer.Start(50);
  TickCount::Set(170);
  int periods = 0;
  // Reset moves the start on by one interval, from 0 to 50, 100 and 150. At 150 just 20 ms have
  // passed, so the loop ends after 3 rounds.
  while (timer.Expired()) {
    timer.Reset();
    ++periods;
  }
  EXPECT_EQ(periods, 3);
  TickCount::Set(199);
  EXPECT_FALSE(timer.Expired());
  TickCount::Set(200);
  EXPECT_TRUE(timer.Expired());
}

TEST_F(TimerTest, InterruptHandlerAddsOneMillisecondAndWraps) {
  TickCount::Set(0xFFFFFFFFu);
  Timer::SystickInterruptHandler();
  EXPECT_EQ(TickCount::Get(), 0u);
  Timer::SystickInterruptHandler();
  EXPECT_EQ(TickCount::Get(), 1u);
}

TEST_F(TimerTest, RestartMeasuresTheSameIntervalFromNow) {
  TickCount::Set(10);
  Timer timer;
  timer.Start(100);
  TickCount::Set(500);
  timer.Restart();
  TickCount::Set(599);
  EXPECT_FALSE(timer.Expired());
  TickCount::Set(600);
  EXPECT_TRUE(timer.Expired());
}

}  // namespace
