#include "rcc.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "access_recorder.h"
#include "hardware.h"
#include "store_log.h"
#include "watchpoint.h"

namespace {

constexpr uintptr_t kRcc = 0x40023800;
constexpr unsigned kRccWords = 34;

// RCC register offsets.
enum : uintptr_t {
  CR = 0x00,
  PLLCFGR = 0x04,
  CFGR = 0x08,
  CIR = 0x0C,
  AHB1RSTR = 0x10,
  AHB2RSTR = 0x14,
  AHB3RSTR = 0x18,
  APB1RSTR = 0x20,
  APB2RSTR = 0x24,
  AHB1ENR = 0x30,
  AHB2ENR = 0x34,
  AHB3ENR = 0x38,
  APB1ENR = 0x40,
  APB2ENR = 0x44,
  AHB1LPENR = 0x50,
  AHB2LPENR = 0x54,
  AHB3LPENR = 0x58,
  APB1LPENR = 0x60,
  APB2LPENR = 0x64,
  BDCR = 0x70,
};

constexpr uintptr_t kRccPage = kRcc & ~uintptr_t{AccessRecorder::kPage - 1};

std::vector<Access> Stores(std::vector<Access> const& accesses) {
  std::vector<Access> stores;
  for (Access const& access : accesses) {
    if (access.kind == Access::STORE) {
      stores.push_back(access);
    }
  }
  return stores;
}

class RccTest : public ::testing::Test {
 protected:
  volatile uint32_t& Reg(uintptr_t offset) { return _window.Word(kRcc + offset); }

  // Every word of the block, to show that an operation changed only what it should.
  std::array<uint32_t, kRccWords> Snapshot() {
    std::array<uint32_t, kRccWords> words{};
    for (unsigned i = 0; i < kRccWords; ++i) {
      words[i] = Reg(4 * i);
    }
    return words;
  }

  // Fills the block with a distinct pattern per word.
  void Scramble() {
    for (unsigned i = 0; i < kRccWords; ++i) {
      Reg(4 * i) = 0x9E3779B9u * (i + 1);
    }
  }

  MappedWindow _window{windows::kAhb1, windows::kAhb1Size};
  RCC& _rcc = *new RCC;
};

TEST_F(RccTest, NewExpressionYieldsTheBlockAtItsAddress) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&_rcc), kRcc);
  EXPECT_EQ(new RCC, new RCC);
}

struct ClockCase {
  char const* name;
  uint32_t cfgr;
  uint32_t pllcfgr;
  uint32_t sysclk, hclk, pclk1, pclk2;
};

constexpr uint32_t Cfgr(uint32_t sws, uint32_t hpre, uint32_t ppre1, uint32_t ppre2) {
  return sws << 2 | hpre << 4 | ppre1 << 10 | ppre2 << 13;
}

constexpr uint32_t Pllcfgr(uint32_t src, uint32_t m, uint32_t n, uint32_t p) {
  return 0x20000000u | src << 22 | m | n << 6 | p << 16;
}

TEST_F(RccTest, GetClocksFollowsTheSwitchStatusPllAndPrescalers) {
  ClockCase const cases[] = {
      {"reset state: HSI, no division", 0, 0x24003010, 16000000, 16000000, 16000000, 16000000},
      {"HSE", Cfgr(1, 0, 0, 0), 0x24003010, 25000000, 25000000, 25000000, 25000000},
      {"the bring-up's PLL", Cfgr(2, 8, 5, 4), Pllcfgr(1, 25, 320, 0), 160000000, 80000000, 20000000, 40000000},
      {"PLL from HSI, P / 4", Cfgr(2, 0, 0, 0), Pllcfgr(0, 16, 192, 1), 48000000, 48000000, 48000000, 48000000},
      {"PLL P / 8", Cfgr(2, 0, 0, 0), Pllcfgr(1, 25, 320, 3), 40000000, 40000000, 40000000, 40000000},
      {"PLL with M = 0", Cfgr(2, 8, 5, 4), Pllcfgr(1, 0, 320, 0), 0, 0, 0, 0},
      {"AHB code 12 divides by 64", Cfgr(1, 12, 0, 0), 0, 25000000, 390625, 390625, 390625},
      {"AHB code 15 divides by 512", Cfgr(0, 15, 0, 0), 0, 16000000, 31250, 31250, 31250},
      {"AHB code 7 does not divide", Cfgr(0, 7, 0, 0), 0, 16000000, 16000000, 16000000, 16000000},
      {"APB codes 3 and 7: none and / 16", Cfgr(0, 0, 3, 7), 0, 16000000, 16000000, 16000000, 1000000},
      {"status 3 counts as HSI", Cfgr(3, 0, 6, 0), Pllcfgr(1, 25, 320, 0), 16000000, 16000000, 2000000, 16000000},
  };
  for (ClockCase const& c : cases) {
    Reg(CFGR) = c.cfgr;
    Reg(PLLCFGR) = c.pllcfgr;
    uint32_t sysclk = 1, hclk = 1, pclk1 = 1, pclk2 = 1;
    _rcc.GetClocks(sysclk, hclk, pclk1, pclk2);
    EXPECT_EQ(sysclk, c.sysclk) << c.name;
    EXPECT_EQ(hclk, c.hclk) << c.name;
    EXPECT_EQ(pclk1, c.pclk1) << c.name;
    EXPECT_EQ(pclk2, c.pclk2) << c.name;
  }
}

TEST_F(RccTest, SystemClockSourceIsTheSwitchStatusNotTheSwitch) {
  Reg(CFGR) = 0x2;  // SW = PLL, SWS still HSI
  EXPECT_EQ(_rcc.GetSystemClockSource(), RCC::Internal);
  Reg(CFGR) = 0xC;  // SWS = 3, no source
  EXPECT_EQ(static_cast<int>(_rcc.GetSystemClockSource()), 3);
}

struct PollCase {
  char const* name;
  uintptr_t offset;
  unsigned flagBit;
  std::function<bool(RCC&, uint32_t)> poll;
};

std::vector<PollCase> const& Polls() {
  static std::vector<PollCase> const polls = {
      {"HSI", CR, 1, [](RCC& rcc, uint32_t t) { return rcc.Is_HS_InternalOscillatorReady(t); }},
      {"HSE", CR, 17, [](RCC& rcc, uint32_t t) { return rcc.Is_HS_ExternalOscillatorReady(t); }},
      {"PLL", CR, 25, [](RCC& rcc, uint32_t t) { return rcc.Is_PLL_Ready(t); }},
      {"I2S PLL", CR, 27, [](RCC& rcc, uint32_t t) { return rcc.Is_I2S_PLL_Ready(t); }},
      {"LSE", BDCR, 1, [](RCC& rcc, uint32_t t) { return rcc.Is_LS_ExternalOscillatorReady(t); }},
  };
  return polls;
}

TEST_F(RccTest, EachPollLooksAtItsOwnReadyFlagOnly) {
  for (PollCase const& p : Polls()) {
    Reg(p.offset) = 1u << p.flagBit;
    EXPECT_TRUE(p.poll(_rcc, 0)) << p.name;
    Reg(p.offset) = ~(1u << p.flagBit);
    EXPECT_FALSE(p.poll(_rcc, 3)) << p.name;
    Reg(p.offset) = 0;
  }
}

TEST_F(RccTest, PollsReadTheFlagAtMostTimeoutPlusOneTimesAndWriteNothing) {
  struct Case {
    char const* name;
    bool flagSet;
    uint32_t timeout;
    uint64_t reads;
    bool ready;
  } const cases[] = {
      {"timeout 0, never set", false, 0, 1, false},
      {"timeout 0, set", true, 0, 1, true},
      {"timeout 1000, never set", false, 1000, 1001, false},
      {"timeout 1000, already set", true, 1000, 1, true},
  };
  for (PollCase const& p : Polls()) {
    Watchpoint watch(kRcc + p.offset);
    REQUIRE_WATCHPOINTS(watch);
    for (Case const& c : cases) {
      Reg(p.offset) = c.flagSet ? 1u << p.flagBit : 0;
      watch.Restart();
      EXPECT_EQ(p.poll(_rcc, c.timeout), c.ready) << p.name << ": " << c.name;
      EXPECT_EQ(watch.Loads(), c.reads) << p.name << ": " << c.name;
      EXPECT_EQ(watch.Stores(), 0u) << p.name << ": " << c.name;
    }
  }
}

TEST_F(RccTest, InitializePllComposesFiveFieldsInOneStoreAndKeepsTheReservedBit) {
  Reg(PLLCFGR) = 0x24003010;
  Watchpoint watch(kRcc + PLLCFGR);
  REQUIRE_WATCHPOINTS(watch);
  watch.Restart();
  _rcc.Initialize_PLL(RCC::HS_ExternalOscillator, 25, 320, RCC::PLL_DividedByTwo, 8);
  EXPECT_EQ(watch.Stores(), 1u);
  EXPECT_EQ(watch.Loads(), 1u);
  EXPECT_EQ(Reg(PLLCFGR), 0x28405019u);
}

TEST_F(RccTest, ClockOutputsSetSourceAndPrescalerInOneStore) {
  Reg(CFGR) = 0x0055AA5A;
  Watchpoint watch(kRcc + CFGR);
  REQUIRE_WATCHPOINTS(watch);
  watch.Restart();
  _rcc.ConfigureMCO2(RCC::MCO2_PLL, 6);
  EXPECT_EQ(watch.Loads(), 1u);
  EXPECT_EQ(watch.Stores(), 1u);
  EXPECT_EQ(Reg(CFGR), 0xC0000000u | 6u << 27 | 0x0055AA5Au);

  Reg(CFGR) = 0xFFFFFFFF;
  watch.Restart();
  _rcc.ConfigureMCO1(RCC::MCO1_LSE, 2);  // bits 22..21 = 01, 26..24 = 010
  EXPECT_EQ(watch.Stores(), 1u);
  EXPECT_EQ(Reg(CFGR), 0xFABFFFFFu);
}

TEST_F(RccTest, ExternalOscillatorGroupIsClearedThenSet) {
  struct Case {
    RCC::HS_ExternalOscillatorState state;
    uint32_t bits18to16;
  } const cases[] = {{RCC::HSE_ON, 0x1}, {RCC::HSE_BYPASS, 0x5}, {RCC::HSE_OFF, 0x0}};
  for (Case const& c : cases) {
    Reg(CR) = 0xFFFFFFFF;
    StoreLog log({kRcc + CR});
    _rcc.Configure_HS_ExternalOscillator(c.state);
    uint32_t const cleared = 0xFFFFFFFFu & ~0x70000u;
    EXPECT_EQ(Reg(CR), cleared | c.bits18to16 << 16) << int(c.state);
    if (log.Available()) {
      std::vector<LoggedStore> const expected = {{kRcc + CR, cleared}, {kRcc + CR, cleared | c.bits18to16 << 16}};
      EXPECT_EQ(log.Stores(), expected) << "first the cleared group, then the new state";
    }
  }
}

TEST_F(RccTest, LowSpeedOscillatorGroupIsClearedThenSet) {
  struct Case {
    RCC::LS_ExternalOscillatorState state;
    uint32_t bits2to0;
  } const cases[] = {{RCC::LSE_ON, 0x1}, {RCC::LSE_BYPASS, 0x5}, {RCC::LSE_OFF, 0x0}};
  for (Case const& c : cases) {
    Reg(BDCR) = 0xFFFFFFFF;
    std::vector<Access> stores;
    {
      AccessRecorder recorder(kRccPage);
      _rcc.Configure_LS_ExternalOscillator(c.state);
      stores = Stores(recorder.Stop());
    }
    uint32_t const cleared = 0xFFFFFFF8u;
    std::vector<Access> const expected = {{Access::STORE, kRcc + BDCR, cleared},
                                          {Access::STORE, kRcc + BDCR, cleared | c.bits2to0}};
    EXPECT_EQ(stores, expected) << "first the cleared group, then the new state: " << int(c.state);
  }
}

// Each prescaler is read from CFGR as it stands at that step, not from one copy taken before.
TEST_F(RccTest, GetClocksReadsCfgrAfreshForEachBusClock) {
  Reg(CFGR) = Cfgr(2, 8, 5, 4);
  Reg(PLLCFGR) = Pllcfgr(1, 25, 320, 0);
  std::vector<Access> accesses;
  uint32_t sysclk, hclk, pclk1, pclk2;
  {
    AccessRecorder recorder(kRccPage);
    _rcc.GetClocks(sysclk, hclk, pclk1, pclk2);
    accesses = recorder.Stop();
  }
  std::vector<uintptr_t> loads;
  for (Access const& access : accesses) {
    EXPECT_EQ(access.kind, Access::LOAD);
    loads.push_back(access.address - kRcc);
  }
  // The switch status, the PLL's source, M, N and P, then the AHB, APB1 and APB2 prescalers.
  std::vector<uintptr_t> const expected = {CFGR, PLLCFGR, PLLCFGR, PLLCFGR, PLLCFGR, CFGR, CFGR, CFGR};
  EXPECT_EQ(loads, expected);
}

// Operations that write one field: every other bit of the block keeps its value.
TEST_F(RccTest, SingleFieldOperationsChangeOnlyTheirField) {
  struct Case {
    char const* name;
    std::function<void(RCC&)> call;
    uintptr_t offset;
    uint32_t fieldMask;
    uint32_t fieldValue;
  } const cases[] = {
      {"HSI on", [](RCC& r) { r.Configure_HS_InternalOscillator(RCC::ENABLED); }, CR, 1u << 0, 1u << 0},
      {"HSI off", [](RCC& r) { r.Configure_HS_InternalOscillator(RCC::DISABLED); }, CR, 1u << 0, 0},
      {"HSI trim", [](RCC& r) { r.Adjust_HS_InternalOscillatorTrim(0x15); }, CR, 0x1Fu << 3, 0x15u << 3},
      {"PLL on", [](RCC& r) { r.Configure_PLL(RCC::PLL_ON); }, CR, 1u << 24, 1u << 24},
      {"PLL off", [](RCC& r) { r.Configure_PLL(RCC::PLL_OFF); }, CR, 1u << 24, 0},
      {"I2S PLL on", [](RCC& r) { r.Configure_I2S_PLL(RCC::I2S_PLL_ON); }, CR, 1u << 26, 1u << 26},
      {"clock security on", [](RCC& r) { r.ConfigureClockSecurity(RCC::SECURITY_ON); }, CR, 1u << 19, 1u << 19},
      {"switch to PLL", [](RCC& r) { r.SetSystemClockSource(RCC::PhaseLockedLoop); }, CFGR, 0x3, 0x2},
      {"AHB / 2", [](RCC& r) { r.Select_AHB_ClockDivider(RCC::SYSCLK_DividedBy2); }, CFGR, 0xFu << 4, 8u << 4},
      {"APB1 / 4", [](RCC& r) { r.Select_APB1_ClockDivider(RCC::AHBCLOCK_DividedBy4); }, CFGR, 0x7u << 10, 5u << 10},
      {"APB2 / 2", [](RCC& r) { r.Select_APB2_ClockDivider(RCC::AHBCLOCK_DividedBy2); }, CFGR, 0x7u << 13, 4u << 13},
  };
  for (Case const& c : cases) {
    for (uint32_t const background : {0u, 0xFFFFFFFFu}) {
      Scramble();
      Reg(c.offset) = background;
      auto expected = Snapshot();
      expected[c.offset / 4] = (background & ~c.fieldMask) | c.fieldValue;
      c.call(_rcc);
      EXPECT_EQ(Snapshot(), expected) << c.name << " over " << std::hex << background;
    }
  }
}

// The fifteen reset and clock-gate operations: ASSERT sets, any other value clears, in one load and
// one store of their own register, and no other word of the block changes.
TEST_F(RccTest, ResetAndClockGateOperationsTouchOnlyTheirBits) {
  struct Case {
    char const* name;
    uintptr_t offset;
    uint32_t bits;
    std::function<void(RCC&, BitOperation)> call;
  } const cases[] = {
      {"AHB1 reset", AHB1RSTR, 0x20000020, [](RCC& r, BitOperation op) { r.ResetPeripherals(GPIOF_RST | OTG_H_RST, op); }},
      {"AHB2 reset", AHB2RSTR, 0x40, [](RCC& r, BitOperation op) { r.ResetPeripherals(RNG_RST, op); }},
      {"AHB3 reset", AHB3RSTR, 0x1, [](RCC& r, BitOperation op) { r.ResetPeripherals(FSMC_RST, op); }},
      {"APB1 reset", APB1RSTR, 0x10000800, [](RCC& r, BitOperation op) { r.ResetPeripherals(WWDG_RST | PWR_RST, op); }},
      {"APB2 reset", APB2RSTR, 0x20, [](RCC& r, BitOperation op) { r.ResetPeripherals(USART6_RST, op); }},
      {"AHB1 clocks", AHB1ENR, 0x140000, [](RCC& r, BitOperation op) { r.EnableClocks(BKPSRAM_EN | CCMDATARAM_EN, op); }},
      {"AHB2 clocks", AHB2ENR, 0x81, [](RCC& r, BitOperation op) { r.EnableClocks(DCMI_EN | OTG_FS_EN, op); }},
      {"AHB3 clocks", AHB3ENR, 0x1, [](RCC& r, BitOperation op) { r.EnableClocks(FSMC_EN, op); }},
      {"APB1 clocks", APB1ENR, 0x20000001, [](RCC& r, BitOperation op) { r.EnableClocks(TIM2_EN | DAC_EN, op); }},
      {"APB2 clocks", APB2ENR, 0x20, [](RCC& r, BitOperation op) { r.EnableClocks(USART6_EN, op); }},
      {"AHB1 sleep clocks", AHB1LPENR, 0x8000, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(FLITF_LPEN, op); }},
      {"AHB2 sleep clocks", AHB2LPENR, 0x30, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(CRYP_LPEN | HASH_LPEN, op); }},
      {"AHB3 sleep clocks", AHB3LPENR, 0x1, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(FSMC_LPEN, op); }},
      {"APB1 sleep clocks", APB1LPENR, 0x4000000, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(CAN2_LPEN, op); }},
      {"APB2 sleep clocks", APB2LPENR, 0x40000, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(TIM11_LPEN, op); }},
  };
  struct Operation {
    BitOperation op;
    bool sets;
  } const operations[] = {{ASSERT, true}, {NEGATE, false}, {static_cast<BitOperation>(2), false}};
  for (Case const& c : cases) {
    Watchpoint watch(kRcc + c.offset);
    for (Operation const& o : operations) {
      for (uint32_t const background : {0u, 0xFFFFFFFFu, 0x5A5A5A5Au}) {
        Scramble();
        Reg(c.offset) = background;
        auto expected = Snapshot();
        expected[c.offset / 4] = o.sets ? background | c.bits : background & ~c.bits;
        watch.Restart();
        c.call(_rcc, o.op);
        uint64_t const loads = watch.Loads(), stores = watch.Stores();
        EXPECT_EQ(Snapshot(), expected) << c.name << ", operation " << int(o.op) << " over " << std::hex << background;
        if (watch.Available()) {
          EXPECT_EQ(loads, 1u) << c.name;
          EXPECT_EQ(stores, 1u) << c.name;
        }
      }
    }
  }
}

// HSI on before it becomes the system clock again; the PLL and HSE off only once nothing runs from
// them; the bypass bit cleared only with the HSE off, when the chip accepts it.
TEST_F(RccTest, DestructorStepsComeInOrder) {
  Reg(CR) = 0xFFFFFFFE;
  std::vector<Access> stores;
  {
    AccessRecorder recorder(kRccPage);
    _rcc.~RCC();
    stores = Stores(recorder.Stop());
  }
  std::vector<Access> const expected = {
      {Access::STORE, kRcc + CR, 0xFFFFFFFF},
      {Access::STORE, kRcc + CFGR, 0},
      {Access::STORE, kRcc + CR, 0xFFFFFFFFu & ~0x01090000u},
      {Access::STORE, kRcc + PLLCFGR, 0x24003010},
      {Access::STORE, kRcc + CR, 0xFFFFFFFFu & ~0x010D0000u},
      {Access::STORE, kRcc + CIR, 0},
  };
  EXPECT_EQ(stores, expected);
}

TEST_F(RccTest, DestructorReturnsTheClockConfigurationToReset) {
  Scramble();
  Reg(CR) = 0xFFFFFFFE;
  Reg(CFGR) = 0x0000940A;
  Reg(PLLCFGR) = 0x28405019;
  Reg(CIR) = 0x00001F00;
  auto expected = Snapshot();
  expected[CR / 4] = 0xFFFFFFFFu & ~0x010D0000u;  // HSI on; HSE, bypass, security and PLL off
  expected[CFGR / 4] = 0;
  expected[PLLCFGR / 4] = 0x24003010;
  expected[CIR / 4] = 0;
  _rcc.~RCC();
  EXPECT_EQ(Snapshot(), expected);
}

}  // namespace
