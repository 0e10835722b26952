/*
 * Checks the RCC driver against plain memory mapped at the addresses of the clock-control
 * registers. A test presets registers through the fixture, calls a driver method, then compares
 * what is left with values built from the field definitions. Where the number or order of accesses
 * matters, a Watchpoint, StoreLog or AccessRecorder looks on, started after the preset so that the
 * test's own stores stay out of the record. Memory does not react as the chip does, so ready flags
 * and the switch status hold just what was stored.
 */
#include "rcc.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "access_recorder.h"
#include "hardware.h"
#include "stm32f4_map.h"
#include "store_log.h"
#include "watchpoint.h"

namespace {

using namespace stm32f4;
using rcc::AHB1ENR, rcc::AHB1LPENR, rcc::AHB1RSTR, rcc::AHB2ENR, rcc::AHB2LPENR, rcc::AHB2RSTR, rcc::AHB3ENR,
    rcc::AHB3LPENR, rcc::AHB3RSTR, rcc::APB1ENR, rcc::APB1LPENR, rcc::APB1RSTR, rcc::APB2ENR, rcc::APB2LPENR,
    rcc::APB2RSTR, rcc::BDCR, rcc::CFGR, rcc::CIR, rcc::CR, rcc::PLLCFGR;
namespace cr = rcc::cr;
namespace cfgr = rcc::cfgr;
namespace pllcfgr = rcc::pllcfgr;

// Rounds the block's address down to a page boundary, since AccessRecorder takes only page-aligned
// addresses.
constexpr uintptr_t kRccPage = rcc::kBase & ~uintptr_t{AccessRecorder::kPage - 1};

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
  volatile uint32_t& Reg(uintptr_t address) { return _window.Word(address); }
  // Turns a register address into its index in a Snapshot; CFGR, 8 bytes into the block, is word
  // 2.
  static size_t WordOf(uintptr_t address) { return (address - rcc::kBase) / 4; }

  // Every word of the block, to show that an operation changed only what it should.
  std::array<uint32_t, rcc::kWords> Snapshot() {
    std::array<uint32_t, rcc::kWords> words{};
    for (unsigned i = 0; i < rcc::kWords; ++i) {
      words[i] = Reg(rcc::kBase + 4 * i);
    }
    return words;
  }

  // Fills the block with a distinct pattern per word.
  void Scramble() {
    // The multiplier is odd, so its products with 1, 2, 3 and so on differ modulo 2^32 and no two
    // words match.
    for (unsigned i = 0; i < rcc::kWords; ++i) {
      Reg(rcc::kBase + 4 * i) = 0x9E3779B9u * (i + 1);
    }
  }

  // Declared before _rcc because members are initialised in declaration order: the registers must
  // be mapped before a driver is bound to them.
  MappedWindow _window{windows::kAhb1, windows::kAhb1Size};
  // The fixture holds only a reference, so the destructor runs only where a test calls it.
  RCC& _rcc = *new RCC;
};

TEST_F(RccTest, NewExpressionYieldsTheBlockAtItsAddress) {
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&_rcc), rcc::kBase);
  EXPECT_EQ(new RCC, new RCC);
}

struct ClockCase {
  char const* name;
  uint32_t cfgr;
  uint32_t pllcfgr;
  uint32_t sysclk, hclk, pclk1, pclk2;
};

// Takes field codes, not divisors: AHB code 8 means / 2, APB code 4 means / 2 and 5 means / 4.
constexpr uint32_t Cfgr(uint32_t sws, uint32_t hpre, uint32_t ppre1, uint32_t ppre2) {
  return cfgr::SWS.Place(sws) | cfgr::HPRE.Place(hpre) | cfgr::PPRE1.Place(ppre1) | cfgr::PPRE2.Place(ppre2);
}

// p is also a code, dividing by 2 * (p + 1): 0 gives / 2, 1 gives / 4, 3 gives / 8. PLLQ stays
// zero, so a caller that needs it adds the field itself.
constexpr uint32_t Pllcfgr(bool fromHse, uint32_t m, uint32_t n, uint32_t p) {
  return pllcfgr::kReserved29 | (fromHse ? pllcfgr::PLLSRC_HSE : 0) | pllcfgr::PLLM.Place(m) | pllcfgr::PLLN.Place(n) |
         pllcfgr::PLLP.Place(p);
}

TEST_F(RccTest, GetClocksFollowsTheSwitchStatusPllAndPrescalers) {
  // The PLL output is source / M * N / P. The bring-up case gives 25 MHz / 25 * 320 / 2 = 160 MHz,
  // halved to 80 MHz for AHB, and from that / 4 for APB1 and / 2 for APB2. AHB codes below 8 and
  // APB codes below 4 do not divide. M = 0 must yield 0 for all four clocks instead of a division
  // by zero.
  ClockCase const cases[] = {
      {"reset state: HSI, no division", 0, pllcfgr::kReset, 16000000, 16000000, 16000000, 16000000},
      {"HSE", Cfgr(cfgr::kHse, 0, 0, 0), pllcfgr::kReset, 25000000, 25000000, 25000000, 25000000},
      {"the bring-up's PLL", Cfgr(cfgr::kPll, 8, 5, 4), Pllcfgr(true, 25, 320, 0), 160000000, 80000000, 20000000, 40000000},
      {"PLL from HSI, P / 4", Cfgr(cfgr::kPll, 0, 0, 0), Pllcfgr(false, 16, 192, 1), 48000000, 48000000, 48000000, 48000000},
      {"PLL P / 8", Cfgr(cfgr::kPll, 0, 0, 0), Pllcfgr(true, 25, 320, 3), 40000000, 40000000, 40000000, 40000000},
      {"PLL with M = 0", Cfgr(cfgr::kPll, 8, 5, 4), Pllcfgr(true, 0, 320, 0), 0, 0, 0, 0},
      {"AHB code 12 divides by 64", Cfgr(cfgr::kHse, 12, 0, 0), 0, 25000000, 390625, 390625, 390625},
      {"AHB code 15 divides by 512", Cfgr(cfgr::kHsi, 15, 0, 0), 0, 16000000, 31250, 31250, 31250},
      {"AHB code 7 does not divide", Cfgr(cfgr::kHsi, 7, 0, 0), 0, 16000000, 16000000, 16000000, 16000000},
      {"APB codes 3 and 7: none and / 16", Cfgr(cfgr::kHsi, 0, 3, 7), 0, 16000000, 16000000, 16000000, 1000000},
      {"status 3 counts as HSI", Cfgr(3, 0, 6, 0), Pllcfgr(true, 25, 320, 0), 16000000, 16000000, 2000000, 16000000},
  };
  for (ClockCase const& c : cases) {
    Reg(CFGR) = c.cfgr;
    Reg(PLLCFGR) = c.pllcfgr;
    // Preset to 1, which no case expects, so an output that GetClocks leaves unwritten fails the
    // check, even in the M = 0 case.
    uint32_t sysclk = 1, hclk = 1, pclk1 = 1, pclk2 = 1;
    _rcc.GetClocks(sysclk, hclk, pclk1, pclk2);
    EXPECT_EQ(sysclk, c.sysclk) << c.name;
    EXPECT_EQ(hclk, c.hclk) << c.name;
    EXPECT_EQ(pclk1, c.pclk1) << c.name;
    EXPECT_EQ(pclk2, c.pclk2) << c.name;
  }
}

TEST_F(RccTest, SystemClockSourceIsTheSwitchStatusNotTheSwitch) {
  // The request says PLL and the status says HSI; the status must win, because the switch has
  // taken effect only once the hardware reports it.
  Reg(CFGR) = cfgr::SW.Place(cfgr::kPll) | cfgr::SWS.Place(cfgr::kHsi);
  EXPECT_EQ(_rcc.GetSystemClockSource(), RCC::Internal);
  // The raw code 3 comes back unchanged here, whereas GetClocks computes with HSI for it.
  Reg(CFGR) = cfgr::SWS.Place(3);  // no source
  EXPECT_EQ(static_cast<int>(_rcc.GetSystemClockSource()), 3);
}

struct PollCase {
  char const* name;
  uintptr_t reg;
  uint32_t flag;
  std::function<bool(RCC&, uint32_t)> poll;
};

std::vector<PollCase> const& Polls() {
  static std::vector<PollCase> const polls = {
      {"HSI", CR, cr::HSIRDY, [](RCC& rcc, uint32_t t) { return rcc.Is_HS_InternalOscillatorReady(t); }},
      {"HSE", CR, cr::HSERDY, [](RCC& rcc, uint32_t t) { return rcc.Is_HS_ExternalOscillatorReady(t); }},
      {"PLL", CR, cr::PLLRDY, [](RCC& rcc, uint32_t t) { return rcc.Is_PLL_Ready(t); }},
      {"I2S PLL", CR, cr::PLLI2SRDY, [](RCC& rcc, uint32_t t) { return rcc.Is_I2S_PLL_Ready(t); }},
      {"LSE", BDCR, rcc::bdcr::LSERDY, [](RCC& rcc, uint32_t t) { return rcc.Is_LS_ExternalOscillatorReady(t); }},
  };
  return polls;
}

TEST_F(RccTest, EachPollLooksAtItsOwnReadyFlagOnly) {
  for (PollCase const& p : Polls()) {
    // First only the flag is set, and timeout 0 still allows the one read that finds it. Then
    // every bit but the flag is set, so a poll that tests a neighbouring bit returns true and
    // fails.
    Reg(p.reg) = p.flag;
    EXPECT_TRUE(p.poll(_rcc, 0)) << p.name;
    Reg(p.reg) = ~p.flag;
    EXPECT_FALSE(p.poll(_rcc, 3)) << p.name;
    Reg(p.reg) = 0;
  }
}

TEST_F(RccTest, PollsReadTheFlagAtMostTimeoutPlusOneTimesAndWriteNothing) {
  // reads is the exact count expected: one first look plus up to timeout more, so 1000 gives 1001
  // when the flag never sets and 1 when it is set already.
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
    Watchpoint watch(p.reg);
    for (Case const& c : cases) {
      Reg(p.reg) = c.flagSet ? p.flag : 0;
      watch.Restart();
      EXPECT_EQ(p.poll(_rcc, c.timeout), c.ready) << p.name << ": " << c.name;
      EXPECT_EQ(watch.Loads(), c.reads) << p.name << ": " << c.name;
      EXPECT_EQ(watch.Stores(), 0u) << p.name << ": " << c.name;
    }
  }
}

TEST_F(RccTest, InitializePllComposesFiveFieldsInOneStoreAndKeepsTheReservedBit) {
  // The reset value holds M = 16, N = 192 and Q = 4, so a field that was merely ORed in would
  // show: Q would come out as 4 | 8 = 12.
  Reg(PLLCFGR) = pllcfgr::kReset;
  Watchpoint watch(PLLCFGR);
  watch.Restart();
  _rcc.Initialize_PLL(RCC::HS_ExternalOscillator, 25, 320, RCC::PLL_DividedByTwo, 8);
  EXPECT_EQ(watch.Stores(), 1u);
  EXPECT_EQ(watch.Loads(), 1u);
  EXPECT_EQ(Reg(PLLCFGR), Pllcfgr(true, 25, 320, 0) | pllcfgr::PLLQ.Place(8));
}

TEST_F(RccTest, ClockOutputsSetSourceAndPrescalerInOneStore) {
  // The MCO2 bits, 31 to 27, start clear and the rest hold a mixed pattern. Source 3 and prescaler
  // 6 add 0xC0000000 | 0x30000000, giving 0xF055AA5A.
  Reg(CFGR) = 0x0055AA5A;
  Watchpoint watch(CFGR);
  watch.Restart();
  _rcc.ConfigureMCO2(RCC::MCO2_PLL, 6);
  EXPECT_EQ(watch.Loads(), 1u);
  EXPECT_EQ(watch.Stores(), 1u);
  EXPECT_EQ(Reg(CFGR), cfgr::MCO2.Place(3) | cfgr::MCO2PRE.Place(6) | 0x0055AA5Au);

  // All ones this time, so the zero bits of the new fields have to be cleared: source 1 and
  // prescaler 2 leave 0xFABFFFFF.
  Reg(CFGR) = 0xFFFFFFFF;
  watch.Restart();
  _rcc.ConfigureMCO1(RCC::MCO1_LSE, 2);
  EXPECT_EQ(watch.Stores(), 1u);
  EXPECT_EQ(Reg(CFGR), cfgr::MCO1PRE.With(cfgr::MCO1.With(0xFFFFFFFF, 1), 2));
}

TEST_F(RccTest, ExternalOscillatorGroupIsClearedThenSet) {
  struct Case {
    RCC::HS_ExternalOscillatorState state;
    uint32_t set;
  } const cases[] = {{RCC::HSE_ON, cr::HSEON}, {RCC::HSE_BYPASS, cr::HSEON | cr::HSEBYP}, {RCC::HSE_OFF, 0}};
  // Clearing bits 18 to 16 of all ones leaves 0xFFF8FFFF; HSE_ON then gives 0xFFF9FFFF and
  // HSE_BYPASS 0xFFFDFFFF. HSE_OFF still makes its second store, with the value unchanged.
  for (Case const& c : cases) {
    Reg(CR) = 0xFFFFFFFF;
    StoreLog log({CR});
    _rcc.Configure_HS_ExternalOscillator(c.state);
    uint32_t const cleared = 0xFFFFFFFFu & ~(cr::HSEON | cr::HSERDY | cr::HSEBYP);
    EXPECT_EQ(Reg(CR), cleared | c.set) << int(c.state);
    std::vector<LoggedStore> const expected = {{CR, cleared}, {CR, cleared | c.set}};
    EXPECT_EQ(log.Stores(), expected) << "first the cleared group, then the new state";
  }
}

TEST_F(RccTest, LowSpeedOscillatorGroupIsClearedThenSet) {
  struct Case {
    RCC::LS_ExternalOscillatorState state;
    uint32_t set;
  } const cases[] = {{RCC::LSE_ON, rcc::bdcr::LSEON},
                     {RCC::LSE_BYPASS, rcc::bdcr::LSEON | rcc::bdcr::LSEBYP},
                     {RCC::LSE_OFF, 0}};
  for (Case const& c : cases) {
    Reg(BDCR) = 0xFFFFFFFF;
    std::vector<Access> stores;
    {
      AccessRecorder recorder(kRccPage);
      _rcc.Configure_LS_ExternalOscillator(c.state);
      stores = Stores(recorder.Stop());
    }
    // The group is the low three bits, so cleared is 0xFFFFFFF8, LSE_ON ends at 0xFFFFFFF9 and
    // LSE_BYPASS at 0xFFFFFFFD. The chip accepts a change of the bypass bit only with the
    // oscillator off, hence the clearing store first.
    uint32_t const cleared = 0xFFFFFFFFu & ~rcc::bdcr::LSE.Mask();
    std::vector<Access> const expected = {{Access::STORE, BDCR, cleared}, {Access::STORE, BDCR, cleared | c.set}};
    EXPECT_EQ(stores, expected) << "first the cleared group, then the new state: " << int(c.state);
  }
}

// Each prescaler is read from CFGR as it stands at that step, not from one copy taken before.
TEST_F(RccTest, GetClocksReadsCfgrAfreshForEachBusClock) {
  Reg(CFGR) = Cfgr(cfgr::kPll, 8, 5, 4);
  Reg(PLLCFGR) = Pllcfgr(true, 25, 320, 0);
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
    loads.push_back(access.address);
  }
  // The switch status, the PLL's source, M, N and P, then the AHB, APB1 and APB2 prescalers.
  std::vector<uintptr_t> const expected = {CFGR, PLLCFGR, PLLCFGR, PLLCFGR, PLLCFGR, CFGR, CFGR, CFGR};
  // Addresses alone are compared: a single cached copy of CFGR would make five loads instead of
  // eight, but M and N read in the other order would go unseen.
  EXPECT_EQ(loads, expected);
}

// Operations that write one field: every other bit of the block keeps its value.
TEST_F(RccTest, SingleFieldOperationsChangeOnlyTheirField) {
  struct Case {
    char const* name;
    std::function<void(RCC&)> call;
    uintptr_t reg;
    uint32_t fieldMask;
    uint32_t fieldValue;
  } const cases[] = {
      {"HSI on", [](RCC& r) { r.Configure_HS_InternalOscillator(RCC::ENABLED); }, CR, cr::HSION, cr::HSION},
      {"HSI off", [](RCC& r) { r.Configure_HS_InternalOscillator(RCC::DISABLED); }, CR, cr::HSION, 0},
      {"HSI trim", [](RCC& r) { r.Adjust_HS_InternalOscillatorTrim(0x15); }, CR, cr::HSITRIM.Mask(), cr::HSITRIM.Place(0x15)},
      {"PLL on", [](RCC& r) { r.Configure_PLL(RCC::PLL_ON); }, CR, cr::PLLON, cr::PLLON},
      {"PLL off", [](RCC& r) { r.Configure_PLL(RCC::PLL_OFF); }, CR, cr::PLLON, 0},
      {"I2S PLL on", [](RCC& r) { r.Configure_I2S_PLL(RCC::I2S_PLL_ON); }, CR, cr::PLLI2SON, cr::PLLI2SON},
      {"clock security on", [](RCC& r) { r.ConfigureClockSecurity(RCC::SECURITY_ON); }, CR, cr::CSSON, cr::CSSON},
      {"switch to PLL", [](RCC& r) { r.SetSystemClockSource(RCC::PhaseLockedLoop); }, CFGR, cfgr::SW.Mask(), cfgr::SW.Place(cfgr::kPll)},
      {"AHB / 2", [](RCC& r) { r.Select_AHB_ClockDivider(RCC::SYSCLK_DividedBy2); }, CFGR, cfgr::HPRE.Mask(), cfgr::HPRE.Place(8)},
      {"APB1 / 4", [](RCC& r) { r.Select_APB1_ClockDivider(RCC::AHBCLOCK_DividedBy4); }, CFGR, cfgr::PPRE1.Mask(), cfgr::PPRE1.Place(5)},
      {"APB2 / 2", [](RCC& r) { r.Select_APB2_ClockDivider(RCC::AHBCLOCK_DividedBy2); }, CFGR, cfgr::PPRE2.Mask(), cfgr::PPRE2.Place(4)},
  };
  for (Case const& c : cases) {
    // Zeros reveal bits set by mistake; ones reveal bits cleared by mistake and old field bits
    // left standing.
    for (uint32_t const background : {0u, 0xFFFFFFFFu}) {
      Scramble();
      Reg(c.reg) = background;
      auto expected = Snapshot();
      // For AHB / 2 over all ones, bits 7 to 4 are cleared to give 0xFFFFFF0F and code 8 is placed
      // there, giving 0xFFFFFF8F.
      expected[WordOf(c.reg)] = (background & ~c.fieldMask) | c.fieldValue;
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
    uintptr_t reg;
    uint32_t bits;
    std::function<void(RCC&, BitOperation)> call;
  } const cases[] = {
      {"AHB1 reset", AHB1RSTR, rcc::AHB1_GPIOF | rcc::AHB1RSTR_OTGHSRST, [](RCC& r, BitOperation op) { r.ResetPeripherals(GPIOF_RST | OTG_H_RST, op); }},
      {"AHB2 reset", AHB2RSTR, rcc::AHB2RSTR_RNGRST, [](RCC& r, BitOperation op) { r.ResetPeripherals(RNG_RST, op); }},
      {"AHB3 reset", AHB3RSTR, rcc::AHB3RSTR_FSMCRST, [](RCC& r, BitOperation op) { r.ResetPeripherals(FSMC_RST, op); }},
      {"APB1 reset", APB1RSTR, rcc::APB1RSTR_WWDGRST | rcc::APB1RSTR_PWRRST, [](RCC& r, BitOperation op) { r.ResetPeripherals(WWDG_RST | PWR_RST, op); }},
      {"APB2 reset", APB2RSTR, rcc::APB2_USART6, [](RCC& r, BitOperation op) { r.ResetPeripherals(USART6_RST, op); }},
      {"AHB1 clocks", AHB1ENR, rcc::AHB1ENR_BKPSRAMEN | rcc::AHB1ENR_CCMDATARAMEN, [](RCC& r, BitOperation op) { r.EnableClocks(BKPSRAM_EN | CCMDATARAM_EN, op); }},
      {"AHB2 clocks", AHB2ENR, rcc::AHB2ENR_DCMIEN | rcc::AHB2ENR_OTGFSEN, [](RCC& r, BitOperation op) { r.EnableClocks(DCMI_EN | OTG_FS_EN, op); }},
      {"AHB3 clocks", AHB3ENR, rcc::AHB3ENR_FSMCEN, [](RCC& r, BitOperation op) { r.EnableClocks(FSMC_EN, op); }},
      {"APB1 clocks", APB1ENR, rcc::APB1ENR_TIM2EN | rcc::APB1ENR_DACEN, [](RCC& r, BitOperation op) { r.EnableClocks(TIM2_EN | DAC_EN, op); }},
      {"APB2 clocks", APB2ENR, rcc::APB2_USART6, [](RCC& r, BitOperation op) { r.EnableClocks(USART6_EN, op); }},
      {"AHB1 sleep clocks", AHB1LPENR, rcc::AHB1LPENR_FLITFLPEN, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(FLITF_LPEN, op); }},
      {"AHB2 sleep clocks", AHB2LPENR, rcc::AHB2LPENR_CRYPLPEN | rcc::AHB2LPENR_HASHLPEN, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(CRYP_LPEN | HASH_LPEN, op); }},
      {"AHB3 sleep clocks", AHB3LPENR, rcc::AHB3LPENR_FSMCLPEN, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(FSMC_LPEN, op); }},
      {"APB1 sleep clocks", APB1LPENR, rcc::APB1LPENR_CAN2LPEN, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(CAN2_LPEN, op); }},
      {"APB2 sleep clocks", APB2LPENR, rcc::APB2LPENR_TIM11LPEN, [](RCC& r, BitOperation op) { r.EnableClocksInSleepMode(TIM11_LPEN, op); }},
  };
  // The value 2 must act like NEGATE, which pins the driver to a comparison with ASSERT and not
  // with NEGATE.
  struct Operation {
    BitOperation op;
    bool sets;
  } const operations[] = {{ASSERT, true}, {NEGATE, false}, {static_cast<BitOperation>(2), false}};
  for (Case const& c : cases) {
    Watchpoint watch(c.reg);
    for (Operation const& o : operations) {
      for (uint32_t const background : {0u, 0xFFFFFFFFu, 0x5A5A5A5Au}) {
        Scramble();
        Reg(c.reg) = background;
        auto expected = Snapshot();
        // USART6 is bit 5: over 0x5A5A5A5A, setting it gives 0x5A5A5A7A, while clearing it leaves
        // the word as it was.
        expected[WordOf(c.reg)] = o.sets ? background | c.bits : background & ~c.bits;
        watch.Restart();
        c.call(_rcc, o.op);
        // Copied out before Snapshot reads the block, since its load of the watched register would
        // be counted too.
        uint64_t const loads = watch.Loads(), stores = watch.Stores();
        EXPECT_EQ(Snapshot(), expected) << c.name << ", operation " << int(o.op) << " over " << std::hex << background;
        EXPECT_EQ(loads, 1u) << c.name;
        EXPECT_EQ(stores, 1u) << c.name;
      }
    }
  }
}

// HSI on before it becomes the system clock again; the PLL and HSE off only once nothing runs from
// them; the bypass bit cleared only with the HSE off, when the chip accepts it.
TEST_F(RccTest, DestructorStepsComeInOrder) {
  // Everything in CR is on except HSI, so the first store, all ones, shows HSION being set and
  // nothing else changing.
  Reg(CR) = ~cr::HSION;
  std::vector<Access> stores;
  {
    AccessRecorder recorder(kRccPage);
    // Ends the object without freeing anything: its storage is the register block, so the words
    // can be examined afterwards.
    _rcc.~RCC();
    stores = Stores(recorder.Stop());
  }
  // Without bits 24, 19 and 16, all ones become 0xFEF6FFFF; dropping HSEBYP, bit 18, in a later
  // store gives 0xFEF2FFFF. PLLCFGR is rewritten only after the PLL is off, because its factors
  // must not change while the PLL runs.
  uint32_t const running = 0xFFFFFFFFu & ~(cr::HSEON | cr::CSSON | cr::PLLON);
  std::vector<Access> const expected = {
      {Access::STORE, CR, 0xFFFFFFFF},
      {Access::STORE, CFGR, 0},
      {Access::STORE, CR, running},
      {Access::STORE, PLLCFGR, pllcfgr::kReset},
      {Access::STORE, CR, running & ~cr::HSEBYP},
      {Access::STORE, CIR, 0},
  };
  EXPECT_EQ(stores, expected);
}

TEST_F(RccTest, DestructorReturnsTheClockConfigurationToReset) {
  Scramble();
  Reg(CR) = ~cr::HSION;
  Reg(CFGR) = 0x0000940A;
  Reg(PLLCFGR) = 0x28405019;
  Reg(CIR) = 0x00001F00;
  auto expected = Snapshot();
  // The rest of CR stays as it was, so this is not the register's full reset value: HSION is added
  // and four bits are dropped.
  expected[WordOf(CR)] = 0xFFFFFFFFu & ~(cr::HSEON | cr::HSEBYP | cr::CSSON | cr::PLLON);
  expected[WordOf(CFGR)] = 0;
  expected[WordOf(PLLCFGR)] = pllcfgr::kReset;
  expected[WordOf(CIR)] = 0;
  _rcc.~RCC();
  EXPECT_EQ(Snapshot(), expected);
}

}  // namespace
