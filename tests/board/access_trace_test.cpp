// Accesses repeated inside one translated block: each is logged, watched and reported with the
// instruction that made it and the time that instruction ran.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "images.h"

using namespace vboard;

TEST(AccessTrace, RepeatedRegisterAccessesInOneBlockCarryTheirOwnInstructionAndTime) {
  Board board;
  board.load(imagePath("access_trace"));
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  uint32_t const start = symbolOf(board, "trace_start");
  std::vector<MmioAccess> pll;
  std::copy_if(board.mmioLog().begin(), board.mmioLog().end(), std::back_inserter(pll),
               [](MmioAccess const& a) { return a.reg == "RCC.PLLCFGR"; });
  ASSERT_EQ(pll.size(), 5u);
  for (size_t i = 0; i < pll.size(); ++i) {
    EXPECT_EQ(pll[i].pc, start + 2 * i) << "access " << i;
    EXPECT_EQ(pll[i].write, i >= 3) << "access " << i;
    if (i > 0) {
      EXPECT_GT(pll[i].time, pll[i - 1].time) << "access " << i << " ran after the one before";
    }
  }
}

TEST(AccessTrace, WatchpointHitNamesTheStoreThatMadeIt) {
  Board board;
  board.load(imagePath("access_trace"));
  uint32_t const watched = symbolOf(board, "g_watched");
  uint32_t const start = symbolOf(board, "watch_start");
  board.runUntil(symbolOf(board, "main"), milliseconds(1));  // start-up has cleared .bss
  board.addWatchpoint(Watchpoint{watched, 4, false, true});
  // Each store stops the core at itself, the second one named as the second.
  for (uint32_t const store : {start, start + 2}) {
    ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Watchpoint);
    WatchpointHit const hit = *board.lastWatchpointHit();
    EXPECT_EQ(hit.address, watched);
    EXPECT_EQ(hit.instruction, store);
    EXPECT_EQ(board.reg(Reg::PC), store);
  }
}
