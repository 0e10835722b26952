#include "sysinit.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "assertion_double.h"
#include "hardware.h"
#include "store_hooks.h"

namespace {

constexpr uintptr_t kRcc = 0x40023800;
enum : uintptr_t {
  CR = kRcc + 0x00,
  PLLCFGR = kRcc + 0x04,
  CFGR = kRcc + 0x08,
  AHB1RSTR = kRcc + 0x10,
  AHB2RSTR = kRcc + 0x14,
  AHB3RSTR = kRcc + 0x18,
  APB1RSTR = kRcc + 0x20,
  APB2RSTR = kRcc + 0x24,
  AHB1ENR = kRcc + 0x30,
  AHB2ENR = kRcc + 0x34,
  AHB3ENR = kRcc + 0x38,
  APB1ENR = kRcc + 0x40,
  APB2ENR = kRcc + 0x44,
  ACR = 0x40023C00,
};
constexpr uintptr_t kGpioF = 0x40021400;

volatile uint32_t& Word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

// Every register of GPIO ports A to I.
std::vector<uint32_t> Ports() {
  std::vector<uint32_t> words;
  for (uintptr_t a = 0x40020000; a < 0x40022400; a += 4) {
    words.push_back(uint32_t{Word(a)});
  }
  return words;
}

struct Store {
  uintptr_t address;
  uint32_t value;  // as the register holds it after the store
};

// The RCC and flash interface as the bring-up sees them: every ready flag follows its on bit at
// once, and the switch status follows the switch when the selected source is ready. Optional
// stuck bits model a damaged register. Every store to CR, PLLCFGR, CFGR and ACR is recorded.
struct ClockChip {
  static inline uint32_t cfgrStuckHigh;
  static inline uint32_t cfgrStuckLow;
  static inline uint32_t pllcfgrStuckHigh;
  static inline std::array<Store, 512> trace;
  static inline size_t stores;

  static void PowerOn() {
    cfgrStuckHigh = cfgrStuckLow = pllcfgrStuckHigh = 0;
    stores = 0;
    Word(CR) = 0x00001083;  // HSI on and ready, calibration 0x10
    Word(PLLCFGR) = 0x24003010;
    Word(CFGR) = 0;
    Word(AHB1ENR) = 0x00100000;  // core-coupled RAM clocked at reset
    Word(ACR) = 0;
  }

  static void OnStore(uintptr_t address) {
    if (address == PLLCFGR) {
      Word(PLLCFGR) = Word(PLLCFGR) | pllcfgrStuckHigh;
    }
    if (address == CFGR) {
      Word(CFGR) = (Word(CFGR) | cfgrStuckHigh) & ~cfgrStuckLow;
    }
    uint32_t cr = Word(CR) & ~0x0A020002u;
    cr |= (cr & 0x1u) << 1 | (cr & 0x10000u) << 1 | (cr & 0x1000000u) << 1 | (cr & 0x4000000u) << 1;
    Word(CR) = cr;
    uint32_t const sw = Word(CFGR) & 0x3;
    uint32_t const readyBit[] = {1u << 1, 1u << 17, 1u << 25, 0};
    if ((cr & readyBit[sw]) != 0) {
      Word(CFGR) = (Word(CFGR) & ~0xCu) | sw << 2;
    }
    if (stores < trace.size()) {
      trace[stores++] = Store{address, Word(address)};
    }
  }
};

class SystemInitTest : public ::testing::Test {
 protected:
  void SetUp() override { ClockChip::PowerOn(); }

  MappedWindow _ahb1{windows::kAhb1, windows::kAhb1Size};
  MappedWindow _systemControl{windows::kSystemControl, windows::kSystemControlSize};
};

TEST_F(SystemInitTest, AllPeripheralResetsCoverTheFiveBuses) {
  ControlAllPeripheralResets(ASSERT);
  EXPECT_EQ(Word(AHB1RSTR), 0x226011FFu);
  EXPECT_EQ(Word(AHB2RSTR), 0xF1u);
  EXPECT_EQ(Word(AHB3RSTR), 0x1u);
  EXPECT_EQ(Word(APB1RSTR), 0x36FEC9FFu);
  EXPECT_EQ(Word(APB2RSTR), 0x75933u);
  for (uintptr_t const reg : {AHB1RSTR, AHB2RSTR, AHB3RSTR, APB1RSTR, APB2RSTR}) {
    Word(reg) = 0xFFFFFFFF;
  }
  ControlAllPeripheralResets(NEGATE);
  EXPECT_EQ(Word(AHB1RSTR), ~0x226011FFu);
  EXPECT_EQ(Word(AHB2RSTR), ~0xF1u);
  EXPECT_EQ(Word(AHB3RSTR), ~0x1u);
  EXPECT_EQ(Word(APB1RSTR), ~0x36FEC9FFu);
  EXPECT_EQ(Word(APB2RSTR), ~0x75933u);
}

TEST_F(SystemInitTest, AllPeripheralClocksSpareTheTwoRams) {
  Word(AHB1ENR) = 0x00140000;
  ControlAllPeripheralClocks(NEGATE);
  EXPECT_EQ(Word(AHB1ENR), 0x00140000u);
  ControlAllPeripheralClocks(ASSERT);
  EXPECT_EQ(Word(AHB1ENR), 0x7E7411FFu);
  EXPECT_EQ(Word(AHB2ENR), 0xF1u);
  EXPECT_EQ(Word(AHB3ENR), 0x1u);
  EXPECT_EQ(Word(APB1ENR), 0x36FEC9FFu);
  EXPECT_EQ(Word(APB2ENR), 0x75F33u);
  ControlAllPeripheralClocks(NEGATE);
  EXPECT_EQ(Word(AHB1ENR), 0x00140000u);
  EXPECT_EQ(Word(AHB2ENR) | Word(AHB3ENR) | Word(APB1ENR) | Word(APB2ENR), 0u);
}

TEST_F(SystemInitTest, SetupPinsClocksThePortsAndDrivesPf6HighTouchingNothingElse) {
  Word(AHB1ENR) = 0x00140000;
  for (uintptr_t port = 0x40020000; port <= 0x40022000; port += 0x400) {
    Word(port + 0x00) = port == 0x40020000 ? 0xA8000000 : 0;  // port A's debug pins
    Word(port + 0x14) = 0x00008000;                          // some other pin already high
  }
  std::vector<uint32_t> expected = Ports();
  expected[(kGpioF + 0x00 - 0x40020000) / 4] = 0x00001000;  // PF6 output
  expected[(kGpioF + 0x14 - 0x40020000) / 4] = 0x00008040;  // PF6 high

  for (int call = 1; call <= 2; ++call) {
    SetupPins();
    EXPECT_EQ(Word(AHB1ENR), 0x001401FFu) << "call " << call;
    EXPECT_EQ(Ports(), expected) << "call " << call;
  }
}

// The bring-up against a chip that reacts: the end state and the order of its steps.
class SetupClocksTest : public SystemInitTest {
 protected:
  StoreHooks _hooks{{CR, PLLCFGR, CFGR, ACR}, ClockChip::OnStore};
};

TEST_F(SetupClocksTest, EndsWithThePllAt160MHzAndEveryPeripheralOutOfResetAndUnclocked) {
  REQUIRE_STORE_HOOKS(_hooks);
  SetupClocks();
  EXPECT_EQ(Word(CR) & 0x01010001u, 0x01010001u) << "HSI, HSE and PLL on";
  EXPECT_EQ(Word(PLLCFGR), 0x28405019u);
  EXPECT_EQ(Word(CFGR) & 0xF, 0xAu) << "switch and status both PLL";
  EXPECT_EQ(Word(CFGR) >> 4 & 0xF, 8u);
  EXPECT_EQ(Word(CFGR) >> 10 & 0x7, 5u);
  EXPECT_EQ(Word(CFGR) >> 13 & 0x7, 4u);
  EXPECT_EQ(Word(ACR) & 0x7, 5u);
  EXPECT_EQ(Word(AHB1ENR), 0x00140000u) << "only the backup SRAM and core-coupled RAM clocked";
  EXPECT_EQ(Word(AHB2ENR) | Word(AHB3ENR) | Word(APB1ENR) | Word(APB2ENR), 0u);
  EXPECT_EQ(Word(AHB1RSTR) | Word(AHB2RSTR) | Word(AHB3RSTR) | Word(APB1RSTR) | Word(APB2RSTR), 0u);
}

// Replays the recorded stores and checks the clock tree after each one against the chip's limits.
TEST_F(SetupClocksTest, NoBusIsEverAboveItsLimitAndTheFlashAlwaysHasEnoughWaitStates) {
  REQUIRE_STORE_HOOKS(_hooks);
  SetupClocks();
  ASSERT_LT(ClockChip::stores, ClockChip::trace.size());

  uint32_t cr = 0x00001083, pllcfgr = 0x24003010, cfgr = 0, acr = 0;
  size_t pllOn = 0, switchedToPll = 0, lastPllConfig = 0, lastDivider = 0, lastLatency = 0;
  for (size_t i = 0; i < ClockChip::stores; ++i) {
    Store const& s = ClockChip::trace[i];
    SCOPED_TRACE(testing::Message() << "store " << i << " to " << std::hex << s.address << ": " << s.value);
    if (s.address == PLLCFGR) {
      EXPECT_EQ(cr & (1u << 24), 0u) << "the PLL takes its configuration only while off";
      pllcfgr = s.value;
      lastPllConfig = i;
    } else if (s.address == CR) {
      if ((s.value & (1u << 24)) != 0 && (cr & (1u << 24)) == 0) {
        pllOn = i;
      }
      cr = s.value;
    } else if (s.address == CFGR) {
      if ((s.value & 0xFCF0u) != (cfgr & 0xFCF0u)) {
        lastDivider = i;
      }
      if ((s.value & 0xC) == 0x8 && (cfgr & 0xC) != 0x8) {
        switchedToPll = i;
      }
      cfgr = s.value;
    } else if (s.address == ACR) {
      acr = s.value;
      lastLatency = i;
    }
    uint32_t const source = cfgr >> 2 & 0x3;
    uint64_t const pllInput = (pllcfgr & (1u << 22)) != 0 ? 25000000 : 16000000;
    uint64_t const m = pllcfgr & 0x3F, n = pllcfgr >> 6 & 0x1FF, p = 2 * ((pllcfgr >> 16 & 0x3) + 1);
    uint64_t const sysclk = source == 1 ? 25000000 : source == 2 ? pllInput / m * n / p : 16000000;
    unsigned const ahbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    unsigned const apbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};
    uint64_t const hclk = sysclk >> ahbShift[cfgr >> 4 & 0xF];
    EXPECT_LE(hclk, 168000000u);
    EXPECT_LE(hclk >> apbShift[cfgr >> 10 & 0x7], 42000000u) << "APB1";
    EXPECT_LE(hclk >> apbShift[cfgr >> 13 & 0x7], 84000000u) << "APB2";
    uint32_t const waitStatesNeeded = hclk <= 30000000 ? 0 : static_cast<uint32_t>((hclk - 1) / 30000000);
    EXPECT_GE(acr & 0x7, waitStatesNeeded) << "flash wait states for " << hclk << " Hz";
  }
  ASSERT_NE(pllOn, 0u);
  ASSERT_NE(switchedToPll, 0u);
  EXPECT_LT(lastLatency, pllOn) << "wait states before the PLL runs";
  EXPECT_LT(lastPllConfig, pllOn);
  EXPECT_LT(lastDivider, pllOn) << "dividers before the PLL runs";
  EXPECT_LT(pllOn, switchedToPll);
}

// A damaged register gives a wrong frequency; the check that reports it names its line.
TEST_F(SetupClocksTest, AWrongFrequencyEndsInTheTrapWithTheLineOfItsCheck) {
  REQUIRE_STORE_HOOKS(_hooks);
  struct Case {
    char const* name;
    uint32_t pllcfgrStuckHigh, cfgrStuckHigh, cfgrStuckLow;
    unsigned line;
  } const cases[] = {
      {"PLL P stuck at / 4: 80 MHz system clock", 1u << 16, 0, 0, 137},
      {"switch stuck on HSI: never switches", 0, 0, 0x3, 137},
      {"AHB code 9: 40 MHz", 0, 1u << 4, 0, 138},
      {"APB1 code 7: 5 MHz", 0, 1u << 11, 0, 139},
      {"APB2 code 5: 20 MHz", 0, 1u << 13, 0, 140},
  };
  for (Case const& c : cases) {
    ClockChip::PowerOn();
    ClockChip::pllcfgrStuckHigh = c.pllcfgrStuckHigh;
    ClockChip::cfgrStuckHigh = c.cfgrStuckHigh;
    ClockChip::cfgrStuckLow = c.cfgrStuckLow;
    try {
      SetupClocks();
      ADD_FAILURE() << c.name << ": returned";
    } catch (AssertionFailed const& failed) {
      EXPECT_EQ(failed.file, "../src/sysinit") << c.name;
      EXPECT_EQ(failed.line, c.line) << c.name;
    }
  }
}

TEST_F(SetupClocksTest, SystemInitGivesTheTickTheLowestPriorityAndStartsItAtOneMillisecond) {
  REQUIRE_STORE_HOOKS(_hooks);
  Word(0xE000E010) = 0;
  Word(0xE000E018) = 0x00ABCDEF;
  SystemInit();
  EXPECT_EQ(_systemControl.Byte(0xE000ED23), 0xF8) << "SysTick priority 31";
  EXPECT_EQ(Word(0xE000ED20), 0xF8000000u) << "no other handler priority in that word";
  EXPECT_EQ(Word(0xE000E014), 9999u);
  EXPECT_EQ(Word(0xE000E018), 0u);
  EXPECT_EQ(Word(0xE000E010), 0x3u) << "counter and interrupt on, HCLK / 8";
  EXPECT_EQ(Word(kGpioF + 0x14) & 0x40, 0x40u) << "PF6 high";
}

}  // namespace
