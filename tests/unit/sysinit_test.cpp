#include "sysinit.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "assertion_double.h"
#include "hardware.h"
#include "access_recorder.h"
#include "stm32f4_map.h"
#include "store_hooks.h"

namespace {

using namespace stm32f4;
using rcc::AHB1ENR, rcc::AHB1RSTR, rcc::AHB2ENR, rcc::AHB2RSTR, rcc::AHB3ENR, rcc::AHB3RSTR, rcc::APB1ENR,
    rcc::APB1RSTR, rcc::APB2ENR, rcc::APB2RSTR, rcc::CFGR, rcc::CR, rcc::PLLCFGR, flash::ACR;
namespace cfgr = rcc::cfgr;

// The backup SRAM and core-coupled RAM, whose clocks the bring-up leaves as they are.
constexpr uint32_t kRams = rcc::AHB1ENR_BKPSRAMEN | rcc::AHB1ENR_CCMDATARAMEN;

volatile uint32_t& Word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

// Every register of GPIO ports A to I.
std::vector<uint32_t> Ports() {
  std::vector<uint32_t> words;
  for (uintptr_t a = gpio::kPortA; a < gpio::Port(gpio::kPorts); a += 4) {
    words.push_back(uint32_t{Word(a)});
  }
  return words;
}

struct Store {
  uintptr_t address;
  uint32_t value;  // as the register holds it after the store
};

// The RCC and flash interface as the bring-up sees them: every ready flag follows its on bit at
// once, and the switch status follows the switch when the selected source is ready, optionally only
// after a number of further accesses of CFGR. Optional stuck bits model a damaged register. Every
// hooked access of CR, PLLCFGR, CFGR and ACR is recorded.
struct ClockChip {
  static inline uint32_t cfgrStuckHigh;
  static inline uint32_t cfgrStuckLow;
  static inline uint32_t pllcfgrStuckHigh;
  static inline unsigned switchDelay;  // accesses of CFGR before the status follows a new switch
  static inline std::array<Store, 512> trace;
  static inline size_t stores;

  static void PowerOn() {
    cfgrStuckHigh = cfgrStuckLow = pllcfgrStuckHigh = 0;
    switchDelay = 0;
    stores = 0;
    Word(CR) = rcc::cr::kReset | rcc::cr::HSICAL.Place(0x10);
    Word(PLLCFGR) = rcc::pllcfgr::kReset;
    Word(CFGR) = 0;
    Word(AHB1ENR) = rcc::AHB1ENR_CCMDATARAMEN;  // core-coupled RAM clocked at reset
    Word(ACR) = 0;
  }

  static void OnStore(uintptr_t address) {
    if (address == PLLCFGR) {
      Word(PLLCFGR) = Word(PLLCFGR) | pllcfgrStuckHigh;
    }
    if (address == CFGR) {
      Word(CFGR) = (Word(CFGR) | cfgrStuckHigh) & ~cfgrStuckLow;
    }
    using namespace rcc::cr;
    uint32_t cr = Word(CR) & ~(HSIRDY | HSERDY | PLLRDY | PLLI2SRDY);
    for (auto const& [on, ready] : {std::pair{HSION, HSIRDY}, {HSEON, HSERDY}, {PLLON, PLLRDY}, {PLLI2SON, PLLI2SRDY}}) {
      cr |= (cr & on) != 0 ? ready : 0;
    }
    Word(CR) = cr;
    uint32_t const sw = cfgr::SW.Of(Word(CFGR));
    uint32_t const readyBit[] = {HSIRDY, HSERDY, PLLRDY, 0};
    if ((cr & readyBit[sw]) != 0 && sw != cfgr::SWS.Of(Word(CFGR))) {
      if (address == CFGR && switchDelay > 0) {
        --switchDelay;
      } else {
        Word(CFGR) = cfgr::SWS.With(Word(CFGR), sw);
      }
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
  EXPECT_EQ(Word(AHB1RSTR), rcc::kAhb1Resets);
  EXPECT_EQ(Word(AHB2RSTR), rcc::kAhb2Resets);
  EXPECT_EQ(Word(AHB3RSTR), rcc::kAhb3Resets);
  EXPECT_EQ(Word(APB1RSTR), rcc::kApb1Resets);
  EXPECT_EQ(Word(APB2RSTR), rcc::kApb2Resets);
  for (uintptr_t const reg : {AHB1RSTR, AHB2RSTR, AHB3RSTR, APB1RSTR, APB2RSTR}) {
    Word(reg) = 0xFFFFFFFF;
  }
  ControlAllPeripheralResets(NEGATE);
  EXPECT_EQ(Word(AHB1RSTR), ~rcc::kAhb1Resets);
  EXPECT_EQ(Word(AHB2RSTR), ~rcc::kAhb2Resets);
  EXPECT_EQ(Word(AHB3RSTR), ~rcc::kAhb3Resets);
  EXPECT_EQ(Word(APB1RSTR), ~rcc::kApb1Resets);
  EXPECT_EQ(Word(APB2RSTR), ~rcc::kApb2Resets);
}

TEST_F(SystemInitTest, AllPeripheralClocksSpareTheTwoRams) {
  Word(AHB1ENR) = kRams;
  ControlAllPeripheralClocks(NEGATE);
  EXPECT_EQ(Word(AHB1ENR), kRams);
  ControlAllPeripheralClocks(ASSERT);
  EXPECT_EQ(Word(AHB1ENR), rcc::kAhb1Clocks | kRams);
  EXPECT_EQ(Word(AHB2ENR), rcc::kAhb2Clocks);
  EXPECT_EQ(Word(AHB3ENR), rcc::kAhb3Clocks);
  EXPECT_EQ(Word(APB1ENR), rcc::kApb1Clocks);
  EXPECT_EQ(Word(APB2ENR), rcc::kApb2Clocks);
  ControlAllPeripheralClocks(NEGATE);
  EXPECT_EQ(Word(AHB1ENR), kRams);
  EXPECT_EQ(Word(AHB2ENR) | Word(AHB3ENR) | Word(APB1ENR) | Word(APB2ENR), 0u);
}

TEST_F(SystemInitTest, SetupPinsClocksThePortsAndDrivesPf6HighTouchingNothingElse) {
  // Port A's debug pins PA13 to PA15, in their alternate function at reset.
  uint32_t const debugPins = gpio::Mode(13).Place(gpio::kModeAlternate) | gpio::Mode(14).Place(gpio::kModeAlternate) |
                              gpio::Mode(15).Place(gpio::kModeAlternate);
  Word(AHB1ENR) = kRams;
  for (uintptr_t port = gpio::kPortA; port < gpio::Port(gpio::kPorts); port += gpio::kStride) {
    Word(port + gpio::MODER) = port == gpio::kPortA ? debugPins : 0;
    Word(port + gpio::ODR) = Bit(15);                                // some other pin already high
  }
  std::vector<uint32_t> expected = Ports();
  expected[(gpio::kPortF + gpio::MODER - gpio::kPortA) / 4] = gpio::Mode(6).Place(gpio::kModeOutput);
  expected[(gpio::kPortF + gpio::ODR - gpio::kPortA) / 4] = Bit(15) | Bit(6);

  for (int call = 1; call <= 2; ++call) {
    SetupPins();
    EXPECT_EQ(Word(AHB1ENR), kRams | rcc::AHB1_GPIO_ALL) << "call " << call;
    EXPECT_EQ(Ports(), expected) << "call " << call;
  }
}

// The bring-up against a chip that reacts: the end state and the order of its steps.
class SetupClocksTest : public SystemInitTest {
 protected:
  StoreHooks _hooks{{CR, PLLCFGR, CFGR, ACR}, ClockChip::OnStore};
};

TEST_F(SetupClocksTest, EndsWithThePllAt160MHzAndEveryPeripheralOutOfResetAndUnclocked) {
  SetupClocks();
  uint32_t const on = rcc::cr::HSION | rcc::cr::HSEON | rcc::cr::PLLON;
  EXPECT_EQ(Word(CR) & on, on) << "HSI, HSE and PLL on";
  using namespace rcc::pllcfgr;
  EXPECT_EQ(Word(PLLCFGR), kReserved29 | PLLSRC_HSE | PLLM.Place(25) | PLLN.Place(320) | PLLP.Place(0) | PLLQ.Place(8));
  EXPECT_EQ(cfgr::SW.Of(Word(CFGR)), cfgr::kPll);
  EXPECT_EQ(cfgr::SWS.Of(Word(CFGR)), cfgr::kPll);
  EXPECT_EQ(cfgr::HPRE.Of(Word(CFGR)), 8u);
  EXPECT_EQ(cfgr::PPRE1.Of(Word(CFGR)), 5u);
  EXPECT_EQ(cfgr::PPRE2.Of(Word(CFGR)), 4u);
  EXPECT_EQ(flash::acr::LATENCY.Of(Word(ACR)), 5u);
  EXPECT_EQ(Word(AHB1ENR), kRams) << "only the backup SRAM and core-coupled RAM clocked";
  EXPECT_EQ(Word(AHB2ENR) | Word(AHB3ENR) | Word(APB1ENR) | Word(APB2ENR), 0u);
  EXPECT_EQ(Word(AHB1RSTR) | Word(AHB2RSTR) | Word(AHB3RSTR) | Word(APB1RSTR) | Word(APB2RSTR), 0u);
}

// Replays the recorded stores and checks the clock tree after each one against the chip's limits.
TEST_F(SetupClocksTest, NoBusIsEverAboveItsLimitAndTheFlashAlwaysHasEnoughWaitStates) {
  SetupClocks();
  ASSERT_LT(ClockChip::stores, ClockChip::trace.size());

  uint32_t cr = Word(CR), pllcfgr = rcc::pllcfgr::kReset, cfgr = 0, acr = 0;
  size_t pllOn = 0, switchedToPll = 0, lastPllConfig = 0, lastDivider = 0, lastLatency = 0;
  for (size_t i = 0; i < ClockChip::stores; ++i) {
    Store const& s = ClockChip::trace[i];
    SCOPED_TRACE(testing::Message() << "store " << i << " to " << std::hex << s.address << ": " << s.value);
    if (s.address == PLLCFGR) {
      EXPECT_EQ(cr & rcc::cr::PLLON, 0u) << "the PLL takes its configuration only while off";
      pllcfgr = s.value;
      lastPllConfig = i;
    } else if (s.address == CR) {
      if ((s.value & rcc::cr::PLLON) != 0 && (cr & rcc::cr::PLLON) == 0) {
        pllOn = i;
      }
      cr = s.value;
    } else if (s.address == CFGR) {
      uint32_t const dividers = cfgr::HPRE.Mask() | cfgr::PPRE1.Mask() | cfgr::PPRE2.Mask();
      if ((s.value & dividers) != (cfgr & dividers)) {
        lastDivider = i;
      }
      if (cfgr::SWS.Of(s.value) == cfgr::kPll && cfgr::SWS.Of(cfgr) != cfgr::kPll) {
        switchedToPll = i;
      }
      cfgr = s.value;
    } else if (s.address == ACR) {
      acr = s.value;
      lastLatency = i;
    }
    uint32_t const source = cfgr::SWS.Of(cfgr);
    uint64_t const pllInput = (pllcfgr & rcc::pllcfgr::PLLSRC_HSE) != 0 ? 25000000 : 16000000;
    uint64_t const m = rcc::pllcfgr::PLLM.Of(pllcfgr), n = rcc::pllcfgr::PLLN.Of(pllcfgr);
    uint64_t const p = rcc::pllcfgr::PDivisor(rcc::pllcfgr::PLLP.Of(pllcfgr));
    uint64_t const sysclk = source == cfgr::kHse ? 25000000 : source == cfgr::kPll ? pllInput / m * n / p : 16000000;
    uint64_t const hclk = sysclk >> cfgr::kHpreShift[cfgr::HPRE.Of(cfgr)];
    EXPECT_LE(hclk, 168000000u);
    EXPECT_LE(hclk >> cfgr::kPpreShift[cfgr::PPRE1.Of(cfgr)], 42000000u) << "APB1";
    EXPECT_LE(hclk >> cfgr::kPpreShift[cfgr::PPRE2.Of(cfgr)], 84000000u) << "APB2";
    uint32_t const waitStatesNeeded = hclk <= 30000000 ? 0 : static_cast<uint32_t>((hclk - 1) / 30000000);
    EXPECT_GE(flash::acr::LATENCY.Of(acr), waitStatesNeeded) << "flash wait states for " << hclk << " Hz";
  }
  ASSERT_NE(pllOn, 0u);
  ASSERT_NE(switchedToPll, 0u);
  EXPECT_LT(lastLatency, pllOn) << "wait states before the PLL runs";
  EXPECT_LT(lastPllConfig, pllOn);
  EXPECT_LT(lastDivider, pllOn) << "dividers before the PLL runs";
  EXPECT_LT(pllOn, switchedToPll);
}

// The switch status follows the switch a few reads of CFGR later, as on a chip whose new source
// must first be synchronised: the bring-up waits for it instead of measuring the old clock.
TEST_F(SystemInitTest, BringUpWaitsForTheSwitchStatusToShowThePll) {
  StoreHooks hooks({CR, PLLCFGR, ACR}, ClockChip::OnStore, {CFGR});
  ClockChip::switchDelay = 3;
  try {
    SetupClocks();
  } catch (AssertionFailed const& failed) {
    FAIL() << "measured before the switch: trap at line " << failed.line;
  }
  EXPECT_EQ(ClockChip::switchDelay, 0u) << "the status was read until it showed the PLL";
  EXPECT_EQ(cfgr::SWS.Of(Word(CFGR)), cfgr::kPll);
}

// Every peripheral passes through reset with its clock on: on each bus the clocks go on, then the
// resets are held, the crystal starts, the resets are released and the clocks go off, the buses in
// the order AHB1, AHB2, AHB3, APB1, APB2 each time. The end state cannot show this (every register
// is back at its reset value), so the test records the bring-up's stores to the RCC's page.
TEST_F(SystemInitTest, PeripheralResetPassHoldsEveryBusInResetWithItsClocksOn) {
  std::vector<Access> accesses;
  {
    AccessRecorder recorder(rcc::kBase & ~uintptr_t{AccessRecorder::kPage - 1}, [](Access const& access) {
      if (access.kind == Access::STORE) {
        ClockChip::OnStore(access.address);
      }
    });
    SetupClocks();
    accesses = recorder.Stop();
  }
  struct Bus {
    uint32_t enr, rstr, clocks, resets;
  } const buses[] = {
      {AHB1ENR, AHB1RSTR, rcc::kAhb1Clocks | kRams, rcc::kAhb1Resets},
      {AHB2ENR, AHB2RSTR, rcc::kAhb2Clocks, rcc::kAhb2Resets},
      {AHB3ENR, AHB3RSTR, rcc::kAhb3Clocks, rcc::kAhb3Resets},
      {APB1ENR, APB1RSTR, rcc::kApb1Clocks, rcc::kApb1Resets},
      {APB2ENR, APB2RSTR, rcc::kApb2Clocks, rcc::kApb2Resets},
  };
  uint32_t const hsi = Word(CR) & ~(rcc::cr::HSERDY | rcc::cr::HSEON | rcc::cr::PLLON | rcc::cr::PLLRDY);
  std::vector<Access> expected = {{Access::STORE, AHB1ENR, kRams}, {Access::STORE, CR, hsi}};
  for (Bus const& bus : buses) {
    expected.push_back({Access::STORE, bus.enr, bus.clocks});
  }
  for (Bus const& bus : buses) {
    expected.push_back({Access::STORE, bus.rstr, bus.resets});
  }
  // The crystal's group cleared, then switched on; the resets are released once it is ready.
  expected.push_back({Access::STORE, CR, hsi});
  expected.push_back({Access::STORE, CR, hsi | rcc::cr::HSEON});
  for (Bus const& bus : buses) {
    expected.push_back({Access::STORE, bus.rstr, 0});
  }
  for (Bus const& bus : buses) {
    expected.push_back({Access::STORE, bus.enr, bus.enr == AHB1ENR ? kRams : 0});
  }
  expected.push_back({Access::STORE, CR, hsi | rcc::cr::HSEON | rcc::cr::HSERDY | rcc::cr::PLLON});

  std::vector<Access> stores;
  for (Access const& access : accesses) {
    if (access.kind == Access::STORE && (access.address == CR || (access.address >= AHB1RSTR && access.address <= APB2ENR))) {
      stores.push_back(access);
    }
  }
  EXPECT_EQ(stores, expected);
}

// The tick's priority is in place before the tick starts, so that its first exception already
// arrives at the lowest priority; the end state shows both, but not their order.
TEST_F(SystemInitTest, SystemInitSetsTheTickPriorityBeforeItStartsTheTick) {
  Word(systick::CSR) = 0;
  {
    StoreHooks hooks({CR, PLLCFGR, CFGR, ACR, scb::SHPR3, systick::CSR}, ClockChip::OnStore);
    SystemInit();
  }
  ASSERT_LT(ClockChip::stores, ClockChip::trace.size());
  auto const first = [](auto const& matches) {
    size_t i = 0;
    while (i < ClockChip::stores && !matches(ClockChip::trace[i])) {
      ++i;
    }
    return i;
  };
  auto const priority = first([](Store const& s) { return s.address == scb::SHPR3 && s.value >> 24 == 0xF8; });
  auto const start = first([](Store const& s) { return s.address == systick::CSR && (s.value & systick::csr::ENABLE) != 0; });
  ASSERT_LT(priority, ClockChip::stores) << "no store of SysTick priority 31";
  ASSERT_LT(start, ClockChip::stores) << "the tick never started";
  EXPECT_LT(priority, start) << "the tick started before its priority was set";
}

// A damaged register gives a wrong frequency; the check that reports it names its line.
TEST_F(SetupClocksTest, AWrongFrequencyEndsInTheTrapWithTheLineOfItsCheck) {
  struct Case {
    char const* name;
    uint32_t pllcfgrStuckHigh, cfgrStuckHigh, cfgrStuckLow;
    unsigned line;
  } const cases[] = {
      {"PLL P stuck at / 4: 80 MHz system clock", rcc::pllcfgr::PLLP.Place(1), 0, 0, 137},
      {"switch stuck on HSI: never switches", 0, 0, cfgr::SW.Mask(), 137},
      {"AHB code 9: 40 MHz", 0, cfgr::HPRE.Place(1), 0, 138},
      {"APB1 code 7: 5 MHz", 0, cfgr::PPRE1.Place(2), 0, 139},
      {"APB2 code 5: 20 MHz", 0, cfgr::PPRE2.Place(1), 0, 140},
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
  Word(systick::CSR) = 0;
  Word(systick::CVR) = 0x00ABCDEF;
  SystemInit();
  EXPECT_EQ(_systemControl.Byte(scb::SYSTICK_PRIORITY), 0xF8) << "SysTick priority 31";
  EXPECT_EQ(Word(scb::SHPR3), 0xF8000000u) << "no other handler priority in that word";
  EXPECT_EQ(Word(systick::RVR), 9999u);
  EXPECT_EQ(Word(systick::CVR), 0u);
  EXPECT_EQ(Word(systick::CSR), systick::csr::ENABLE | systick::csr::TICKINT) << "HCLK / 8";
  EXPECT_EQ(Word(gpio::kPortF + gpio::ODR) & Bit(6), Bit(6)) << "PF6 high";
}

}  // namespace
