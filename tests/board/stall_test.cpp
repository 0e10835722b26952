// A core that waits for ever is told apart from one that works: the board names the register and
// bit it polls, the instruction, the function and the line of the wait in the source.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "images.h"

using namespace vboard;

namespace {

// The line of src/sysinit.cpp that holds `text`, as the source stands now.
unsigned sysinitLineOf(std::string const& text) {
  std::ifstream source(std::string(SOURCE_DIR) + "/src/sysinit.cpp");
  std::string line;
  for (unsigned number = 1; std::getline(source, line); ++number) {
    if (line.find(text) != std::string::npos) {
      return number;
    }
  }
  ADD_FAILURE() << "src/sysinit.cpp has no line with " << text;
  return 0;
}

}  // namespace

TEST(Stall, DeadOscillatorsAreNamedWithTheReadyBitAndTheWaitInTheSource) {
  struct Case {
    OscillatorFault fault;
    unsigned bit;
    char const* name;
    char const* wait;  // the source text of the wait
  } const cases[] = {
      {OscillatorFault::HseDead, 17, "HSERDY", "while (!resetController.Is_HS_ExternalOscillatorReady("},
      {OscillatorFault::HsiDead, 1, "HSIRDY", "while (!resetController.Is_HS_InternalOscillatorReady("},
      {OscillatorFault::PllDead, 25, "PLLRDY", "while (!resetController.Is_PLL_Ready("},
  };
  for (Case const& c : cases) {
    BoardOptions options;
    options.faults = {c.fault};
    options.stopAtStall = true;
    Board board(options);
    board.load(FIRMWARE_ELF);
    ASSERT_EQ(board.runFor(seconds(1)).reason, StopReason::Stall) << c.name;
    Stall const stall = *board.stall();
    EXPECT_EQ(stall.reg, "RCC.CR") << c.name;
    EXPECT_EQ(stall.bits, 1u << c.bit) << c.name;
    EXPECT_EQ(board.read32(stall.address) >> c.bit & 1, 0u) << c.name << ": the bit never comes";
    EXPECT_LT(stall.since, milliseconds(2)) << c.name;
    EXPECT_GE(stall.detected - stall.since, milliseconds(kStallAfterMs)) << c.name;
    EXPECT_EQ(stall.caller, "SetupClocks()") << c.name;
    std::string const line = "src/sysinit.cpp:" + std::to_string(sysinitLineOf(c.wait));
    EXPECT_NE(stall.callerSource.find(line), std::string::npos) << c.name << ": " << stall.callerSource;
    std::string const named = "polling RCC.CR bit " + std::to_string(c.bit) + " (" + c.name + ")";
    EXPECT_NE(stall.description.find(named), std::string::npos) << stall.description;
    EXPECT_NE(stall.description.find(line), std::string::npos) << stall.description;
    EXPECT_TRUE(std::any_of(board.events().begin(), board.events().end(),
                            [](Event const& e) { return e.kind == EventKind::Stall; }));
  }
}

TEST(Stall, RunningFirmwareNeverStalls) {
  BoardOptions options;
  options.stopAtStall = true;
  Board board(options);
  board.load(FIRMWARE_ELF);
  EXPECT_EQ(board.runFor(seconds(10)).reason, StopReason::Limit);
  EXPECT_FALSE(board.stall().has_value()) << board.stall().value_or(Stall{}).description;
}
