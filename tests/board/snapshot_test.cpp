// Saving and restoring the whole board: a board restored to a snapshot runs on exactly as the one it
// was saved from, and a board that only saved runs on exactly as one that never did. Each case
// reaches its moment, saves, runs on, restores, runs on again, and compares what both runs left
// behind with what a board that never saved shows: the whole history, the time, every core
// register (the FPU's included) and the memories.

#include <gtest/gtest.h>

#include <sstream>

#include "images.h"

using namespace vboard;

namespace {

// Everything a run leaves behind that the board's outputs are made of, one part per string.
struct Outputs {
  std::string events, edges, accesses, registers, memory, console;
};

Outputs outputsOf(Board const& board) {
  Outputs o;
  std::ostringstream events, edges, accesses, registers;
  for (Event const& e : board.events()) {
    events << e.time << " " << e.cycle << " " << static_cast<int>(e.kind) << " " << e.text << " x" << e.repeats << " "
           << e.lastTime << "\n";
  }
  for (PinEdge const& e : board.pinEdges()) {
    edges << e.time << " " << int{e.pin} << " " << e.driven << e.high << "\n";
  }
  for (MmioAccess const& a : board.mmioLog()) {
    accesses << a.time << " " << a.write << " " << a.address << " " << a.value << " " << a.pc << "\n";
  }
  registers << "cycles " << board.cycles() << " instructions " << board.instructions() << " time " << board.now();
  for (unsigned r = 0; r < static_cast<unsigned>(Reg::Count); ++r) {
    registers << " " << board.reg(static_cast<Reg>(r));
  }
  o.events = events.str();
  o.edges = edges.str();
  o.accesses = accesses.str();
  o.registers = registers.str();
  for (auto const& [base, size] : {std::pair<uint32_t, uint32_t>{0x20000000, 0x20000}, {0x10000000, 0x10000}}) {
    auto const bytes = board.readMemory(base, size);
    o.memory.append(bytes.begin(), bytes.end());
  }
  o.console = board.semihostingOutput();
  return o;
}

void expectSame(Outputs const& got, Outputs const& want, char const* what) {
  EXPECT_EQ(got.events, want.events) << what;
  EXPECT_EQ(got.edges, want.edges) << what;
  EXPECT_EQ(got.accesses, want.accesses) << what;
  EXPECT_EQ(got.registers, want.registers) << what;
  EXPECT_TRUE(got.memory == want.memory) << what << ": SRAM or CCM differs";
  EXPECT_EQ(got.console, want.console) << what;
}

struct Moment {
  char const* name;
  std::string image;
  void (*reach)(Board& board);  // runs the freshly loaded board to the moment, and checks it is there
  Picoseconds runOn;
};

void duringClockBringUp(Board& board) {
  board.runFor(microseconds(1650));
  uint32_t const cr = board.read32(stm32f4::rcc::CR);
  EXPECT_TRUE(cr & (1u << 24)) << "PLL on";
  EXPECT_FALSE(cr & (1u << 25)) << "and still locking: the RCC has an event pending";
}

void midMainLoop(Board& board) {
  board.runFor(microseconds(500300));
  EXPECT_EQ(board.reg(Reg::XPSR) & 0x1FF, 0u) << "thread mode";
}

void insideTheTickInterrupt(Board& board) {
  board.runFor(milliseconds(700));
  auto const handler = board.symbol("Timer::SystickInterruptHandler");
  ASSERT_TRUE(handler);
  ASSERT_EQ(board.runUntil(*handler, milliseconds(2)).reason, StopReason::Address);
  board.step();
  board.step();
  EXPECT_EQ(board.reg(Reg::XPSR) & 0x1FF, 15u) << "in the SysTick handler";
}

void timerMidPeriod(Board& board) {
  board.runFor(microseconds(15300));  // the second series: APB1 / 4, an update every 2 ms
  EXPECT_NE(board.read32(stm32f4::tim2::CNT), 0u);
}

std::string firmware() { return FIRMWARE_ELF; }

}  // namespace

TEST(Snapshot, ARestoredBoardRunsOnAsTheOneItWasSavedFrom) {
  Moment const moments[] = {
      {"firmware during the clock bring-up", firmware(), &duringClockBringUp, milliseconds(300)},
      {"firmware in its main loop", firmware(), &midMainLoop, milliseconds(300)},
      {"firmware inside the SysTick handler", firmware(), &insideTheTickInterrupt, milliseconds(300)},
      {"TIM2 counting between two updates", imagePath("tim2_updates"), &timerMidPeriod, milliseconds(40)},
  };
  for (Moment const& m : moments) {
    SCOPED_TRACE(m.name);
    Board never;
    never.load(m.image);
    m.reach(never);
    never.runFor(m.runOn);
    Outputs const want = outputsOf(never);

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
