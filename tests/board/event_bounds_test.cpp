// The history's bounds under a fault handler that returns into the next fault, as vboard runs it
// with --keep-running: repeats collapse, distinct traps stop at their bound, and what is left out
// is counted.

#include <gtest/gtest.h>

#include <algorithm>

#include "images.h"

namespace {

using namespace vboard;

// Runs on through every trap until `duration` has passed.
void keepRunning(Board& board, Picoseconds duration) {
  Picoseconds const end = board.now() + duration;
  while (board.now() < end) {
    RunResult const r = board.runFor(end - board.now());
    ASSERT_TRUE(r.reason == StopReason::Trap || r.reason == StopReason::Limit) << static_cast<int>(r.reason);
  }
}

size_t trapEvents(Board const& board) {
  auto const& events = board.events();
  return static_cast<size_t>(
      std::count_if(events.begin(), events.end(), [](Event const& e) { return e.kind == EventKind::Trap; }));
}

}  // namespace

TEST(EventBounds, FaultsAtOneInstructionAreOneEventWhateverAddressTheyTouch) {
  Board board;
  board.load(imagePath("fault_flood_load"));
  keepRunning(board, milliseconds(5));
  uint64_t const faults = board.exceptionsTaken(5);
  ASSERT_GT(faults, 1000u);
  ASSERT_EQ(trapEvents(board), 1u);
  auto const trap = std::find_if(board.events().begin(), board.events().end(),
                                 [](Event const& e) { return e.kind == EventKind::Trap; });
  EXPECT_EQ(trap->repeats, faults - 1);
  EXPECT_EQ(trap->trap->faultAddress, 0x60000000u) << "the event keeps the first fault";
  EXPECT_EQ(board.lastTrap()->faultAddress, 0x60000000u + 4 * (faults - 1)) << "the board keeps the last";
  EXPECT_EQ(board.eventsDropped(), 0u);
}

TEST(EventBounds, DistinctTrapsStopAtTheirBoundAndTheRestIsCounted) {
  Board board;
  board.load(imagePath("fault_flood_fetch"));
  keepRunning(board, milliseconds(30));
  uint64_t const faults = board.exceptionsTaken(5);
  ASSERT_GT(faults, kTrapHistoryLimit + 1000) << "each fault returns to a new address";
  EXPECT_EQ(trapEvents(board), kTrapHistoryLimit);
  EXPECT_EQ(board.eventsDropped(), faults - kTrapHistoryLimit);
  EXPECT_EQ(board.lastTrap()->returnAddress, 0x60000000u + 4 * (faults - 1)) << "the last trap is still known";

  // A snapshot carries the count: the board restored to it drops as the one it was saved from.
  auto const saved = board.save();
  keepRunning(board, milliseconds(1));
  uint64_t const droppedLater = board.eventsDropped();
  board.restore(*saved);
  keepRunning(board, milliseconds(1));
  EXPECT_EQ(trapEvents(board), kTrapHistoryLimit);
  EXPECT_EQ(board.eventsDropped(), droppedLater);
}
