// Ten simulated minutes of the running firmware: every LED edge stays on its tick, with no drift and
// no missed period, and the heap is one free block again after every stress pass. Its own ctest
// entry: it takes minutes of wall time.

#include <gtest/gtest.h>

#include <iostream>

#include "board.h"
#include "firmware_heap.h"
#include "led_timing.h"

namespace {

TEST(FirmwareSoakTest, TenMinutesKeepEveryLedEdgeOnItsTickAndTheHeapWhole) {
  vboard::BoardOptions options;
  options.recordMmio = false;  // ten minutes of GPIO stores would only fill the log
  vboard::Board board(options);
  board.load(FIRMWARE_ELF);
  vboard::Picoseconds const end = vboard::seconds(600) + vboard::milliseconds(20);

  // Stop at every LED edge: the LED threads run between two stress passes, so the heap must be one
  // free block there. A flaw is reported once, with the time it was first seen.
  size_t edgesSeen = 0;
  size_t checks = 0;
  // A line per simulated minute, so that minutes of wall time show their progress.
  vboard::Picoseconds const minute = vboard::seconds(60);
  vboard::Picoseconds nextMinute = minute;
  while (board.now() < end) {
    vboard::RunResult const result =
        board.runUntil([&] { return board.pinEdges().size() != edgesSeen; }, end - board.now(), 1000000);
    ASSERT_NE(result.reason, vboard::StopReason::Trap) << board.lastTrap()->description;
    edgesSeen = board.pinEdges().size();
    if (result.reason == vboard::StopReason::Condition) {
      ASSERT_TRUE(firmware_heap::IsOneFreeBlock(board)) << "heap not one free block at " << board.now() << " ps";
      ++checks;
    }
    for (; board.now() >= nextMinute; nextMinute += minute) {
      std::cout << "soak: simulated minute " << nextMinute / minute << " of " << end / minute << ", " << edgesSeen
                << " LED edges, " << checks << " heap checks" << std::endl;
    }
  }
  EXPECT_GE(checks, 12000u);
  led_timing::ExpectFlasherRhythm(board, 600);
  led_timing::ExpectControllerRhythm(board, 12000);
}

}  // namespace
