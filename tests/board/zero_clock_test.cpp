// A system clock of 0 Hz (a PLL with PLLM or PLLN 0): the core stops at the switch, the run still
// ends at its time, and the board says why nothing ran.

#include <gtest/gtest.h>

#include <algorithm>

#include "images.h"

using namespace vboard;

TEST(ZeroClock, CoreStopsAndTheRunEndsAtItsTime) {
  for (char const* name : {"zero_clock_plln", "zero_clock_pllm"}) {
    SCOPED_TRACE(name);
    Board board;
    board.load(imagePath(name));
    ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Limit);
    EXPECT_EQ(board.now(), milliseconds(1));
    ASSERT_EQ(board.clocks().hclk, 0u);
    uint64_t const instructions = board.instructions(), cycles = board.cycles();
    RunResult const later = board.runFor(milliseconds(9));
    EXPECT_EQ(later.reason, StopReason::Limit);
    EXPECT_EQ(later.instructions, 0u);
    EXPECT_EQ(board.instructions(), instructions);
    EXPECT_EQ(board.cycles(), cycles);
    EXPECT_EQ(board.now(), milliseconds(10));
    EXPECT_EQ(board.semihostingOutput(), "switching\n");
    auto const& events = board.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](Event const& e) {
      return e.kind == EventKind::BoardError &&
             e.text == "HCLK is 0 Hz: the core stops, no instruction runs from here on";
    }));
    // A step or a bounded count runs nothing either, and a reset brings the core back.
    EXPECT_EQ(board.step().instructions, 0u);
    EXPECT_EQ(board.runInstructions(10).instructions, 0u);
    board.reset();
    EXPECT_EQ(board.runInstructions(10).instructions, 10u);
  }
}
