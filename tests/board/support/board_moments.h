#pragma once
// Moments of a run to save the board at (during the clock bring-up, in the main loop, inside the
// SysTick handler, with an interrupt pending, a timer between two updates), and what a run leaves
// behind that the board's outputs are made of, to compare two runs by.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "images.h"

namespace board_moments {

using namespace vboard;

// Everything a run leaves behind that the board's outputs are made of, one part per string.
struct Outputs {
  std::string events, edges, accesses, registers, memory, console;
};

inline Outputs outputsOf(Board const& board) {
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

inline void expectSame(Outputs const& got, Outputs const& want, char const* what) {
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

inline void duringClockBringUp(Board& board) {
  board.runFor(microseconds(1650));
  uint32_t const cr = board.read32(stm32f4::rcc::CR);
  EXPECT_TRUE(cr & (1u << 24)) << "PLL on";
  EXPECT_FALSE(cr & (1u << 25)) << "and still locking: the RCC has an event pending";
}

inline void midMainLoop(Board& board) {
  board.runFor(microseconds(500300));
  EXPECT_EQ(board.reg(Reg::XPSR) & 0x1FF, 0u) << "thread mode";
}

inline void insideTheTickInterrupt(Board& board) {
  board.runFor(milliseconds(700));
  auto const handler = board.symbol("Timer::SystickInterruptHandler");
  ASSERT_TRUE(handler);
  ASSERT_EQ(board.runUntil(*handler, milliseconds(2)).reason, StopReason::Address);
  board.step();
  board.step();
  EXPECT_EQ(board.reg(Reg::XPSR) & 0x1FF, 15u) << "in the SysTick handler";
}

inline void timerMidPeriod(Board& board) {
  board.runFor(microseconds(15300));  // the second series: APB1 / 4, an update every 2 ms
  EXPECT_NE(board.read32(stm32f4::tim2::CNT), 0u);
}

// SysTick has underflowed and pends its exception, which a masked step leaves waiting.
inline void withTheTickPending(Board& board) {
  board.runFor(milliseconds(300));
  std::function<bool()> const nearUnderflow = [&board] { return board.read32(stm32f4::systick::CVR) < 20; };
  ASSERT_EQ(board.runUntil(nearUnderflow, milliseconds(2), 50).reason, StopReason::Condition);
  constexpr uint32_t kPendingTick = 1u << 26;  // ICSR.PENDSTSET
  for (int i = 0; i < 1000 && !(board.read32(stm32f4::scb::ICSR) & kPendingTick); ++i) {
    board.step(true);
  }
  EXPECT_TRUE(board.read32(stm32f4::scb::ICSR) & kPendingTick) << "SysTick pending";
  EXPECT_EQ(board.reg(Reg::XPSR) & 0x1FF, 0u) << "and not yet taken";
}

inline std::string firmware() { return FIRMWARE_ELF; }

// What a board that never saves leaves behind at the moment's time to run on after it.
inline Outputs runOnWithoutSaving(Moment const& m) {
  Board never;
  never.load(m.image);
  m.reach(never);
  never.runFor(m.runOn);
  return outputsOf(never);
}

// Each with the time to run on from it.
inline std::vector<Moment> savingMoments() {
  return {
      {"firmware during the clock bring-up", firmware(), &duringClockBringUp, milliseconds(300)},
      {"firmware in its main loop", firmware(), &midMainLoop, milliseconds(300)},
      {"firmware inside the SysTick handler", firmware(), &insideTheTickInterrupt, milliseconds(300)},
      {"firmware with the SysTick exception pending", firmware(), &withTheTickPending, milliseconds(300)},
      {"TIM2 counting between two updates", imagePath("tim2_updates"), &timerMidPeriod, milliseconds(40)},
  };
}

}  // namespace board_moments
