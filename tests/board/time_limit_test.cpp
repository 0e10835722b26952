// A run's time limit is simulated time: it holds across every change of SYSCLK source and AHB
// prescaler that happens under a running slice.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "images.h"

using namespace vboard;

TEST(TimeLimit, EndsAtItsSimulatedTimeWhateverTheClockTreeDoes) {
  struct Case {
    char const* name;
    std::string image;
    std::vector<OscillatorFault> faults;
    Picoseconds limit;
  };
  Case const cases[] = {
      {"firmware with a dead PLL, 1 s", FIRMWARE_ELF, {OscillatorFault::PllDead}, seconds(1)},
      {"firmware with a dead PLL, 3 s", FIRMWARE_ELF, {OscillatorFault::PllDead}, seconds(3)},
      {"firmware, 1 s", FIRMWARE_ELF, {}, seconds(1)},
      {"HPRE stepping, 1 s", imagePath("hpre_steps"), {}, seconds(1)},
      {"HPRE stepping, 7.3 ms", imagePath("hpre_steps"), {}, microseconds(7300)},
  };
  for (Case const& c : cases) {
    // A fresh board for each case starts simulated time at zero, so the limit, a duration, can be
    // compared with now() directly.
    BoardOptions options;
    options.faults = c.faults;
    Board board(options);
    board.load(c.image);
    RunResult const result = board.runFor(c.limit);
    EXPECT_EQ(result.reason, StopReason::Limit) << c.name;
    // Read after the run, so this is the period of the clock the board ended on, in whole
    // picoseconds: 16 MHz gives 62500. The run may pass its limit by less than one such period.
    Picoseconds const cycle = seconds(1) / board.clocks().hclk;
    EXPECT_GE(board.now(), c.limit) << c.name;
    EXPECT_LT(board.now(), c.limit + cycle) << c.name << ": ended at " << formatTime(board.now());
    auto const treeChanges = std::count_if(board.events().begin(), board.events().end(),
                                           [](Event const& e) { return e.kind == EventKind::ClockTree; });
    // With a constant clock the bounds above would hold even for a limit converted to cycles just
    // once, at the start.
    EXPECT_GE(treeChanges, 2) << c.name << ": the clock must change under the run";
  }
}
