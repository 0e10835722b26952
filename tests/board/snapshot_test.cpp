// Saving and restoring the whole board: a board restored to a snapshot runs on exactly as the one it
// was saved from, and a board that only saved runs on exactly as one that never did. Each case
// reaches its moment, saves, runs on, restores, runs on again, and compares what both runs left
// behind with what a board that never saved shows: the whole history, the time, every core
// register (the FPU's included) and the memories.

#include <gtest/gtest.h>

#include "board_moments.h"

using namespace vboard;
using namespace board_moments;

TEST(Snapshot, ARestoredBoardRunsOnAsTheOneItWasSavedFrom) {
  for (Moment const& m : savingMoments()) {
    SCOPED_TRACE(m.name);
    Outputs const want = runOnWithoutSaving(m);

    Board board;
    board.load(m.image);
    m.reach(board);
    auto const snapshot = board.save();
    board.runFor(m.runOn);
    expectSame(outputsOf(board), want, "saving changes nothing");

    board.restore(*snapshot);
    board.runFor(m.runOn);
    expectSame(outputsOf(board), want, "restored once");

    board.restore(*snapshot);
    board.runFor(m.runOn / 2);
    board.restore(*snapshot);
    board.runFor(m.runOn);
    expectSame(outputsOf(board), want, "restored from part of the way");
  }
}
