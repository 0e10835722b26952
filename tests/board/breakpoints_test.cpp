// Breakpoints on the trap entries: the board stops there, steps on and runs on inside the trap as
// the chip does, for as long as a debugger lets it.

#include <gtest/gtest.h>

#include <functional>

#include "images.h"

using namespace vboard;

namespace {

// As the GDB adapter resumes: slices of a second that look for a halt request now and then.
RunResult resume(Board& board) {
  std::function<bool()> const never = [] { return false; };
  return board.runUntil(never, seconds(1), 20000);
}

}  // namespace

TEST(Breakpoints, OnTheLibraryTrapEntriesStopStepAndRunOn) {
  Board board;
  board.load(imagePath("assert_exit"));
  uint32_t const assertFunc = symbolOf(board, "__assert_func");
  uint32_t const exit = symbolOf(board, "_exit");
  board.addBreakpoint(assertFunc);
  board.addBreakpoint(exit);
  RunResult result = resume(board);
  ASSERT_EQ(result.reason, StopReason::Trap);
  EXPECT_EQ(result.pc, assertFunc);
  EXPECT_EQ(board.lastTrap()->kind, TrapKind::AssertFunc);
  EXPECT_NE(board.step().pc, assertFunc) << "a step leaves the entry";
  result = resume(board);
  ASSERT_EQ(result.reason, StopReason::Trap);
  EXPECT_EQ(result.pc, exit);
  // _exit is "b .": a breakpoint there stops at every turn, one cycle apart.
  uint64_t const before = board.cycles();
  EXPECT_EQ(resume(board).reason, StopReason::Breakpoint);
  EXPECT_EQ(board.cycles(), before + 1);
  board.removeBreakpoint(exit);
  EXPECT_EQ(resume(board).reason, StopReason::Limit) << "runs on inside _exit for a whole second";
  EXPECT_EQ(board.reg(Reg::PC), exit);
}

TEST(Breakpoints, OnAssertionFailureStopsAndRunsOnInsideTheTrap) {
  BoardOptions options;
  options.stuck = {StuckBit{"RCC", "CFGR", 4, true}};  // the AHB prescaler check fails
  Board board(options);
  board.load(FIRMWARE_ELF);
  uint32_t const entry = symbolOf(board, "AssertionFailure");
  board.addBreakpoint(entry);
  RunResult const result = resume(board);
  ASSERT_EQ(result.reason, StopReason::Trap);
  EXPECT_EQ(result.pc, entry);
  EXPECT_EQ(board.lastTrap()->kind, TrapKind::AssertionFailure);
  EXPECT_NE(board.step().pc, entry);
  EXPECT_EQ(resume(board).reason, StopReason::Limit);
  EXPECT_NE(board.symbolAt(board.reg(Reg::PC))->name.find("AssertionFailure"), std::string::npos);
}
