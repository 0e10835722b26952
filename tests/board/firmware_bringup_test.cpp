// The real firmware image on the virtual board: the clock bring-up, the tick, the pins and the
// failure paths of system initialisation, as a scope and a debugger would see them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "firmware_heap.h"
#include "stm32f4_map.h"

namespace {

using vboard::Board;
using vboard::milliseconds;
using vboard::Picoseconds;

using namespace stm32f4;
namespace cr = rcc::cr;
namespace cfgr = rcc::cfgr;
namespace pllcfgr = rcc::pllcfgr;

// The backup SRAM and core-coupled RAM, whose clocks the bring-up leaves on.
constexpr uint32_t kRams = rcc::AHB1ENR_BKPSRAMEN | rcc::AHB1ENR_CCMDATARAMEN;
// SysTick counting with its interrupt.
constexpr uint32_t kTickRunning = systick::csr::ENABLE | systick::csr::TICKINT;

uint32_t Address(Board const& board, std::string const& name) {
  auto const address = board.symbol(name);
  if (!address) {
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  return *address;
}

class BringUpTest : public ::testing::Test {
 protected:
  void SetUp() override { _board.load(FIRMWARE_ELF); }

  void RunTo(std::string const& function) {
    auto const result = _board.runUntil(Address(_board, function), milliseconds(50));
    ASSERT_EQ(result.reason, vboard::StopReason::Address) << "never reached " << function;
  }

  Board _board;
};

TEST_F(BringUpTest, ClockBringUpEndsOnThePllWithEveryPeripheralClockOffAndOutOfReset) {
  RunTo("SetupPins");  // SetupClocks has returned
  constexpr uint32_t kOscillators = cr::HSION | cr::HSEON | cr::PLLON;
  EXPECT_EQ(_board.read32(rcc::CR) & kOscillators, kOscillators) << "HSI, HSE and PLL on";
  EXPECT_EQ(_board.read32(rcc::PLLCFGR), pllcfgr::kReserved29 | pllcfgr::PLLSRC_HSE | pllcfgr::PLLM.Place(25) |
                                             pllcfgr::PLLN.Place(320) | pllcfgr::PLLP.Place(0) |
                                             pllcfgr::PLLQ.Place(8));
  uint32_t const cfgr = _board.read32(rcc::CFGR);
  EXPECT_EQ(cfgr::SW.Of(cfgr), cfgr::kPll);
  EXPECT_EQ(cfgr::SWS.Of(cfgr), cfgr::kPll);
  EXPECT_EQ(cfgr::HPRE.Of(cfgr), 8u);
  EXPECT_EQ(cfgr::PPRE1.Of(cfgr), 5u);
  EXPECT_EQ(cfgr::PPRE2.Of(cfgr), 4u);
  EXPECT_EQ(flash::acr::LATENCY.Of(_board.read32(flash::ACR)), 5u);
  uint32_t const ahb1enr = _board.read32(rcc::AHB1ENR);
  EXPECT_EQ(ahb1enr & kRams, kRams) << "backup SRAM and core-coupled RAM clocked";
  struct Cleared {
    uint32_t reg, bits;
  };
  for (Cleared const c : {Cleared{rcc::AHB1ENR, rcc::kAhb1Clocks}, Cleared{rcc::AHB2ENR, rcc::kAhb2Clocks},
                          Cleared{rcc::AHB3ENR, rcc::kAhb3Clocks}, Cleared{rcc::APB1ENR, rcc::kApb1Clocks},
                          Cleared{rcc::APB2ENR, rcc::kApb2Clocks}, Cleared{rcc::AHB1RSTR, rcc::kAhb1Resets},
                          Cleared{rcc::AHB2RSTR, rcc::kAhb2Resets}, Cleared{rcc::AHB3RSTR, rcc::kAhb3Resets},
                          Cleared{rcc::APB1RSTR, rcc::kApb1Resets}, Cleared{rcc::APB2RSTR, rcc::kApb2Resets}}) {
    EXPECT_EQ(_board.read32(c.reg) & c.bits, 0u) << std::hex << c.reg;
  }
  EXPECT_FALSE(_board.lastTrap().has_value());
}

TEST_F(BringUpTest, SystemInitLeavesTheBoardClockedAndTicking) {
  RunTo("main");
  vboard::ClockTree const tree = _board.clocks();
  EXPECT_EQ(tree.source, vboard::ClockSource::Pll);
  EXPECT_EQ(tree.sysclk, 160000000u);
  EXPECT_EQ(tree.hclk, 80000000u);
  EXPECT_EQ(tree.pclk1, 20000000u);
  EXPECT_EQ(tree.pclk2, 40000000u);
  EXPECT_EQ(_board.read8(scb::SYSTICK_PRIORITY), 0xF0) << "31 stored as 0xF8; the chip keeps bits 7..4";
  EXPECT_EQ(systick::rvr::RELOAD.Of(_board.read32(systick::RVR)), 9999u);
  EXPECT_EQ(_board.read32(systick::CSR) & (kTickRunning | systick::csr::CLKSOURCE), kTickRunning)
      << "enabled, interrupt on, HCLK / 8";
  EXPECT_EQ(_board.read32(rcc::AHB1ENR) & rcc::AHB1_GPIO_ALL, rcc::AHB1_GPIO_ALL) << "GPIO ports A to I clocked";
  EXPECT_TRUE(_board.pinHigh(86)) << "PF6 lit during initialisation";
  for (vboard::Event const& e : _board.events()) {
    EXPECT_NE(e.kind, vboard::EventKind::BoardError) << e.text;
  }
}

// The tick: the first interrupt one full millisecond after the counter starts, then one per ms.
TEST_F(BringUpTest, TickCountsMillisecondsFromTheEndOfSystemInit) {
  uint32_t const ticks = Address(_board, "Timer::_ticks");
  RunTo("main");
  auto const started = std::find_if(_board.events().begin(), _board.events().end(),
                                    [](vboard::Event const& e) { return e.kind == vboard::EventKind::TickStarted; });
  ASSERT_NE(started, _board.events().end());
  Picoseconds const start = started->time;
  EXPECT_EQ(_board.read32(ticks), 0u);
  ASSERT_EQ(_board.runUntil([&] { return _board.read32(ticks) == 1; }, milliseconds(5), 1).reason,
            vboard::StopReason::Condition);
  Picoseconds const first = _board.now() - start;
  EXPECT_GE(first, milliseconds(1));
  EXPECT_LT(first, milliseconds(1) + vboard::microseconds(5));
  _board.runFor(milliseconds(100) - (_board.now() - start) + vboard::microseconds(500));
  EXPECT_EQ(_board.read32(ticks), 100u);
}

// Dividers and latency are in place before the PLL runs and before it becomes the system clock.
TEST_F(BringUpTest, BringUpStoresFollowTheRecipe) {
  RunTo("main");
  std::vector<vboard::MmioAccess> const& log = _board.mmioLog();
  ASSERT_EQ(_board.mmioLogDropped(), 0u);
  size_t latency = 0, pllConfig = 0, dividers = 0, pllOn = 0, switchToPll = 0;
  uint32_t lastCfgr = 0, lastCr = cr::kReset;
  for (size_t i = 0; i < log.size(); ++i) {
    vboard::MmioAccess const& a = log[i];
    if (!a.write) {
      continue;
    }
    if (a.reg == "FLASH.ACR" && flash::acr::LATENCY.Of(a.value) == 5 && latency == 0) {
      latency = i;
    } else if (a.reg == "RCC.PLLCFGR") {
      pllConfig = i;
    } else if (a.reg == "RCC.CFGR") {
      constexpr uint32_t kDividers = cfgr::HPRE.Mask() | cfgr::PPRE1.Mask() | cfgr::PPRE2.Mask();
      if ((a.value & kDividers) != (lastCfgr & kDividers)) {
        dividers = i;
      }
      if (cfgr::SW.Of(a.value) == cfgr::kPll && cfgr::SW.Of(lastCfgr) != cfgr::kPll) {
        switchToPll = i;
      }
      lastCfgr = a.value;
    } else if (a.reg == "RCC.CR") {
      if ((a.value & cr::PLLON) != 0 && (lastCr & cr::PLLON) == 0) {
        pllOn = i;
      }
      lastCr = a.value;
    }
  }
  ASSERT_NE(latency, 0u);
  ASSERT_NE(pllOn, 0u);
  ASSERT_NE(switchToPll, 0u);
  EXPECT_LT(latency, pllOn);
  EXPECT_LT(pllConfig, pllOn);
  EXPECT_LT(dividers, pllOn);
  EXPECT_LT(pllOn, switchToPll);
}

TEST(BringUpFaultTest, DeadCrystalKeepsTheBringUpWaitingForEver) {
  vboard::BoardOptions options;
  options.faults = {vboard::OscillatorFault::HseDead};
  Board board(options);
  board.load(FIRMWARE_ELF);
  board.runFor(milliseconds(200));
  EXPECT_FALSE(board.lastTrap().has_value());
  auto const where = board.symbolAt(board.reg(vboard::Reg::PC));
  ASSERT_TRUE(where.has_value());
  EXPECT_TRUE(where->name.find("SetupClocks") != std::string::npos ||
              where->name.find("Is_HS_ExternalOscillatorReady") != std::string::npos)
      << where->name;
  EXPECT_TRUE(board.pinEdges().empty()) << "no pin configured";
  EXPECT_EQ(board.read32(systick::CSR) & kTickRunning, 0u) << "the tick never starts";
}

TEST(BringUpFaultTest, StuckRegisterBitsEndInTheTrapWithTheLineOfTheWrongClock) {
  struct Case {
    char const* name;
    vboard::StuckBit bit;
    unsigned line;
  } const cases[] = {
      {"PLL P stuck at / 4", {"RCC", "PLLCFGR", 16, true}, 137},
      {"AHB prescaler / 4", {"RCC", "CFGR", 4, true}, 138},
      {"APB1 prescaler / 16", {"RCC", "CFGR", 11, true}, 139},
      {"APB2 prescaler / 4", {"RCC", "CFGR", 13, true}, 140},
  };
  for (Case const& c : cases) {
    vboard::BoardOptions options;
    options.stuck = {c.bit};
    Board board(options);
    board.load(FIRMWARE_ELF);
    auto const result = board.runFor(milliseconds(50));
    EXPECT_EQ(result.reason, vboard::StopReason::Trap) << c.name;
    auto const trap = board.lastTrap();
    ASSERT_TRUE(trap.has_value()) << c.name;
    EXPECT_EQ(trap->kind, vboard::TrapKind::AssertionFailure) << c.name;
    EXPECT_EQ(trap->file, "../src/sysinit") << c.name;
    EXPECT_EQ(trap->line, c.line) << c.name;
    // The trap is final and live: its counter grows, no pin is ever configured, no tick starts.
    uint32_t const counter = Address(board, "AssertionFailure(char const*, unsigned int)::i");
    uint32_t const turns = board.read32(counter);
    board.runFor(vboard::microseconds(200));
    EXPECT_GT(board.read32(counter), turns) << c.name;
    EXPECT_TRUE(board.pinEdges().empty()) << c.name << ": no pin configured";
    EXPECT_EQ(board.read32(systick::CSR) & kTickRunning, 0u) << c.name << ": the tick never starts";
  }
}

// The board damages the heap while the firmware runs: the allocator's own check stops the system in
// the C library's assertion handler, which ends in _exit; the tick goes on counting.
TEST(BringUpFaultTest, DamagedHeapEndsInTheLibraryAssertionAndThenExit) {
  Board board;
  board.load(FIRMWARE_ELF);
  uint32_t const ticks = Address(board, "Timer::_ticks");
  // Run to an LED edge well into main: between two stress passes, the heap is one free block.
  board.runFor(milliseconds(20));
  size_t const edges = board.pinEdges().size();
  ASSERT_EQ(board.runUntil([&] { return board.pinEdges().size() != edges; }, milliseconds(100)).reason,
            vboard::StopReason::Condition);
  ASSERT_TRUE(firmware_heap::IsOneFreeBlock(board));
  // The free block now claims to be in use, while the free lists still hold it.
  board.write32(firmware_heap::kFirstSizeWord, board.read32(firmware_heap::kFirstSizeWord) & ~firmware_heap::kFreeBit);

  EXPECT_EQ(board.runFor(milliseconds(10)).reason, vboard::StopReason::Trap);
  auto trap = board.lastTrap();
  ASSERT_TRUE(trap.has_value());
  EXPECT_EQ(trap->kind, vboard::TrapKind::AssertFunc) << trap->description;
  EXPECT_EQ(trap->file, "../startup/tlsf") << trap->description;

  EXPECT_EQ(board.runFor(milliseconds(10)).reason, vboard::StopReason::Trap);
  trap = board.lastTrap();
  ASSERT_TRUE(trap.has_value());
  EXPECT_EQ(trap->kind, vboard::TrapKind::Exit) << trap->description;
  EXPECT_EQ(trap->status, 1);
  // The library reaches _exit without the memory _sbrk refuses, and without writing through null.
  for (vboard::Event const& event : board.events()) {
    EXPECT_NE(event.kind, vboard::EventKind::FlashStore) << event.text;
  }

  // A short run: the board spends long on _exit's one-instruction loop.
  uint32_t const ticksInExit = board.read32(ticks);
  board.runFor(milliseconds(2));
  EXPECT_GE(board.read32(ticks) - ticksInExit, 2u) << "the tick goes on in _exit";
  auto const where = board.symbolAt(board.reg(vboard::Reg::PC));
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->name.rfind("_exit", 0), 0u) << where->name;
}

}  // namespace
