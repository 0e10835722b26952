// Going back through the board's history: every moment reached again is the moment that was, going
// forward again gives the run that happened, and searching backwards finds the last hit before now.
// The firmware is the fixture: its SysTick interrupt, its clock bring-up and its heap make the
// moments that matter (an exception entry, a pending interrupt, a write in a handler).

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "images.h"

using namespace vboard;

namespace {

// The board as a debugger sees it at one moment: time, counts, every register and the RAM.
std::string stateOf(Board const& board) {
  std::ostringstream text;
  text << "cycles " << board.cycles() << " instructions " << board.instructions() << " time " << board.now();
  for (unsigned r = 0; r < static_cast<unsigned>(Reg::Count); ++r) {
    text << " " << board.reg(static_cast<Reg>(r));
  }
  uint64_t hash = 1469598103934665603u;
  for (auto const& [base, size] : {std::pair<uint32_t, uint32_t>{0x20000000, 0x20000}, {0x10000000, 0x10000}}) {
    for (uint8_t byte : board.readMemory(base, size)) {
      hash = (hash ^ byte) * 1099511628211u;
    }
  }
  text << " ram " << hash;
  return text.str();
}

HistoryOptions everyMillisecond() {
  HistoryOptions o;
  o.interval = milliseconds(1);
  return o;
}

// The board with `image` loaded and a history kept from its reset, a checkpoint every millisecond.
void loadKeepingHistory(Board& board, std::string const& image = FIRMWARE_ELF) {
  board.load(image);
  board.keepHistory(everyMillisecond());
}

struct Moment {
  char const* name;
  std::function<void(Board&)> reach;
};

uint32_t symbolOf(Board const& board, char const* name) {
  auto const address = board.symbol(name);
  EXPECT_TRUE(address) << name;
  return address.value_or(0);
}

// The moments a step back must get right, each reached as a debugger would reach it.
std::vector<Moment> moments() {
  return {
      {"during the clock bring-up", [](Board& b) { b.runFor(microseconds(1650)); }},
      {"in the main loop", [](Board& b) { b.runFor(milliseconds(12) + microseconds(300)); }},
      {"at the first instruction of the SysTick handler",
       [](Board& b) {
         b.runFor(milliseconds(8));
         b.runUntil(symbolOf(b, "Timer::SystickInterruptHandler"), milliseconds(2));
       }},
      {"inside the SysTick handler",
       [](Board& b) {
         b.runFor(milliseconds(8));
         b.runUntil(symbolOf(b, "Timer::SystickInterruptHandler"), milliseconds(2));
         b.step();
         b.step();
       }},
      {"with the tick pending behind a masked step",
       [](Board& b) {
         b.runFor(milliseconds(8));
         b.runUntil([&b] { return (b.read32(0xE000ED04) & (1u << 26)) != 0; }, milliseconds(2), 1);
         b.step(true);
       }},
  };
}

}  // namespace

TEST(TimeTravel, AStepBackIsTheMomentBeforeAndForwardAgainTheMomentAfter) {
  for (Moment const& m : moments()) {
    SCOPED_TRACE(m.name);
    Board board;
    loadKeepingHistory(board);
    m.reach(board);
    std::string const before = stateOf(board);
    board.step(false);
    std::string const after = stateOf(board);
    ASSERT_NE(before, after);

    EXPECT_EQ(board.reverseStep().reason, StopReason::Limit);
    EXPECT_EQ(stateOf(board), before);
    EXPECT_TRUE(board.inPast());
    board.step(false);
    EXPECT_EQ(stateOf(board), after);
    EXPECT_FALSE(board.inPast());
  }
}

TEST(TimeTravel, StepsBackCrossAnExceptionEntryAndReturn) {
  Board board;
  loadKeepingHistory(board);
  uint32_t const handler = symbolOf(board, "Timer::SystickInterruptHandler");
  board.runFor(milliseconds(8));
  ASSERT_EQ(board.runUntil(handler, milliseconds(2)).reason, StopReason::Address);
  // Back across the entry: the interrupted thread, before the exception was taken.
  board.reverseStep();
  EXPECT_EQ(board.reg(Reg::XPSR) & 0x1FF, 0u) << "thread mode";
  EXPECT_NE(board.reg(Reg::PC), handler);
  board.step(false);
  EXPECT_EQ(board.reg(Reg::PC), handler) << "forward again: the entry, as it happened";
  EXPECT_EQ(board.reg(Reg::XPSR) & 0x1FF, 15u);

  // Out of the handler and back in across its return.
  while (board.inPast() || (board.reg(Reg::XPSR) & 0x1FF) != 0) {
    board.step(true);
  }
  std::string const returned = stateOf(board);
  board.reverseStep();
  EXPECT_EQ(board.reg(Reg::XPSR) & 0x1FF, 15u) << "back inside the handler";
  board.step(true);
  EXPECT_EQ(stateOf(board), returned);
}

TEST(TimeTravel, GoingForwardAgainGivesTheRunThatHappened) {
  // A run with a debugger's stops in it: time limits, a breakpoint hit twice, masked steps, a write.
  Board board;
  loadKeepingHistory(board);
  uint32_t const handler = symbolOf(board, "Timer::SystickInterruptHandler");
  board.runFor(milliseconds(7));
  board.addBreakpoint(handler);
  board.runFor(milliseconds(5));
  board.runFor(milliseconds(5));
  board.removeBreakpoint(handler);
  board.runUntil([] { return false; }, milliseconds(3), 20000);  // as a debugger's continue polls
  for (int i = 0; i < 20; ++i) {
    board.step(true);
  }
  board.write32(symbolOf(board, "Timer::_ticks"), 1000);
  board.runFor(milliseconds(23) + nanoseconds(170));
  std::string const end = stateOf(board);
  auto const edges = board.pinEdges().size();

  for (Picoseconds back : {milliseconds(1), milliseconds(9) + nanoseconds(33), milliseconds(15), milliseconds(2)}) {
    SCOPED_TRACE(formatTime(back));
    Picoseconds const endTime = board.now();
    EXPECT_EQ(board.goTo(back).reason, StopReason::Limit);
    EXPECT_GE(board.now(), back);
    EXPECT_LT(board.now(), back + microseconds(1)) << "the first instruction boundary at or after it";
    EXPECT_TRUE(board.inPast());
    board.runFor(endTime - board.now());
    EXPECT_EQ(stateOf(board), end);
    EXPECT_FALSE(board.inPast());
    EXPECT_EQ(board.pinEdges().size(), edges) << "the records are the history's, told once";
  }
  // And on past the end, live.
  Picoseconds const endTime = board.now();
  board.runFor(milliseconds(2));
  EXPECT_GE(board.now(), endTime + milliseconds(2));
  EXPECT_FALSE(board.inPast());
}

TEST(TimeTravel, ReverseContinueStopsAtTheLastHitBeforeNow) {
  Board board;
  loadKeepingHistory(board);
  board.runFor(milliseconds(30));
  uint32_t const ticks = symbolOf(board, "Timer::_ticks");
  uint32_t const count = board.read32(ticks);
  ASSERT_GT(count, 10u);

  // A write watchpoint: right after the store that wrote the value it holds now.
  Watchpoint watch;
  watch.address = ticks;
  board.addWatchpoint(watch);
  ASSERT_EQ(board.reverseContinue().reason, StopReason::Watchpoint);
  EXPECT_EQ(board.read32(ticks), count);
  EXPECT_EQ(board.codeLocation(board.reg(Reg::PC)).function, "Timer::SystickInterruptHandler()");
  ASSERT_TRUE(board.lastWatchpointHit());
  EXPECT_EQ(board.lastWatchpointHit()->address, ticks);
  board.reverseStep();
  EXPECT_EQ(board.read32(ticks), count - 1) << "one step back: before the store";
  ASSERT_EQ(board.reverseContinue().reason, StopReason::Watchpoint);
  EXPECT_EQ(board.read32(ticks), count - 1) << "the store before";
  board.removeWatchpoint(watch);

  // A breakpoint: each reverse-continue stops at the entry before; at the start of the history, the end.
  uint32_t const handler = symbolOf(board, "Timer::SystickInterruptHandler");
  board.addBreakpoint(handler);
  uint64_t last = board.instructions();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(board.reverseContinue().reason, StopReason::Breakpoint);
    EXPECT_EQ(board.reg(Reg::PC), handler);
    EXPECT_LT(board.instructions(), last);
    last = board.instructions();
  }
  board.removeBreakpoint(handler);
  EXPECT_EQ(board.reverseContinue().reason, StopReason::HistoryStart);
  EXPECT_EQ(board.instructions(), 0u);
  EXPECT_EQ(board.reverseStep().reason, StopReason::HistoryStart);

  // Forward from the start with the breakpoint: its first hit, as the run met it.
  board.addBreakpoint(handler);
  EXPECT_EQ(board.runFor(milliseconds(50)).reason, StopReason::Breakpoint);
  EXPECT_EQ(board.reg(Reg::PC), handler);
  EXPECT_EQ(board.read32(ticks), 0u);
}

// USART6's other end is asked once: running the same time again, the port gets the bytes it got.
TEST(TimeTravel, SerialInputIsRecordedAndGivenAgain) {
  struct Typist : SerialPeer {
    std::string text = "typed";
    size_t asked = 0;
    std::string take(size_t limit) override {
      ++asked;
      std::string const some = text.substr(0, std::min(limit, text.size()));
      text.erase(0, some.size());
      return some;
    }
  };
  Board board;
  board.load(imagePath("usart_echo"));
  auto const typist = std::make_shared<Typist>();
  board.connectSerial(typist);
  board.keepHistory(everyMillisecond());
  board.runFor(milliseconds(6));
  auto const echoed = board.serialOutput().size();
  std::string const end = stateOf(board);
  size_t const asked = typist->asked;
  ASSERT_GT(echoed, 5u);
  board.goTo(milliseconds(1));
  board.runFor(milliseconds(6) - board.now());
  EXPECT_EQ(stateOf(board), end);
  EXPECT_EQ(typist->asked, asked) << "the answers came from the history";
  EXPECT_TRUE(typist->enabled());
  board.runFor(milliseconds(1));
  EXPECT_GT(typist->asked, asked) << "and live again past its end";
}

TEST(TimeTravel, AWriteInThePastStartsANewHistory) {
  Board board;
  loadKeepingHistory(board);
  uint32_t const ticks = symbolOf(board, "Timer::_ticks");
  board.runFor(milliseconds(20));
  uint32_t const original = board.read32(ticks);
  board.goTo(milliseconds(10));
  uint32_t const then = board.read32(ticks);
  board.write32(ticks, then + 500);
  EXPECT_FALSE(board.inPast()) << "here is the end of the new history";
  EXPECT_EQ(board.historyEnd(), milliseconds(10));
  board.runFor(milliseconds(10));
  EXPECT_EQ(board.read32(ticks), original + 500);
  // Back before the write, and forward again: the new history, write included.
  board.goTo(milliseconds(5));
  board.runFor(milliseconds(15));
  EXPECT_EQ(board.read32(ticks), original + 500);
}

TEST(TimeTravel, CheckpointsStayInTheirBudgetThinnedFromTheOldest) {
  Board board;
  board.load(FIRMWARE_ELF);
  HistoryOptions options = everyMillisecond();
  options.budget = 4 << 20;
  board.keepHistory(options);
  board.runFor(milliseconds(400));
  EXPECT_LE(board.historyBytes(), options.budget);
  auto const list = board.checkpoints();
  ASSERT_GT(list.size(), 10u);
  EXPECT_EQ(list.front().time, 0u) << "the start stays";
  Picoseconds const oldGap = list[2].time - list[1].time;
  Picoseconds const newGap = list[list.size() - 1].time - list[list.size() - 2].time;
  EXPECT_GT(oldGap, newGap) << "sparser in the past than near the present";
  // Going back still lands exactly.
  Picoseconds const then = milliseconds(3) + microseconds(77);
  board.goTo(then);
  EXPECT_GE(board.now(), then);
  EXPECT_LT(board.now(), then + microseconds(1));
}
