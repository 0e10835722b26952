// The chip's peripheral models: RCC, flash interface, GPIO, SysTick, the system control block, DWT.

#include <gtest/gtest.h>

#include <algorithm>

#include "images.h"

using namespace vboard;

namespace {

// Checks the simulated board in two ways. Fixture tests load the idle image and act as a debugger:
// they write registers, let simulated time pass with runFor or runInstructions and read the result
// back. The others load an image written for one feature, run it until it exits or the time is up,
// and judge its console text, exit status, pin edges, clocks or memory. The board's event log ties
// both together: this helper searches it by kind and by a piece of the text, and with the default
// text the kind alone decides.
bool anyEvent(Board const& board, EventKind kind, std::string const& text = "") {
  return std::any_of(board.events().begin(), board.events().end(), [&](Event const& e) {
    return e.kind == kind && e.text.find(text) != std::string::npos;
  });
}

struct IdleBoard : ::testing::Test {
  // The default argument makes this the default constructor that TEST_F needs. The image is loaded
  // but not run, so a test starts at the reset state with no simulated time used.
  explicit IdleBoard(BoardOptions options = {}) : board(std::move(options)) { board.load(imagePath("idle")); }
  // Reads, ORs and writes back, so bits already set survive. It cannot clear a bit; tests that
  // need that mask the register themselves.
  void set(uint32_t address, uint32_t bits) { board.write32(address, board.read32(address) | bits); }
  Board board;
};

}  // namespace

TEST_F(IdleBoard, RegistersStartAtTheChipsResetValues) {
  struct Case {
    uint32_t address;
    uint32_t value;
  };
  for (Case const c : {Case{stm32f4::rcc::CR, 0x00006883}, Case{stm32f4::rcc::PLLCFGR, 0x24003010}, Case{stm32f4::rcc::CFGR, 0},
                       Case{stm32f4::rcc::AHB1ENR, 0x00100000}, Case{0x40023850, 0x7E6791FF},
                       Case{0x40023874, 0x0E000000}, Case{0x40023884, 0x20003000}, Case{stm32f4::flash::ACR, 0},
                       Case{0x40023C10, 0x80000000}, Case{stm32f4::scb::CPUID, 0x410FC241}, Case{stm32f4::scb::AIRCR, 0xFA050000},
                       Case{stm32f4::scb::CCR, 0x00000200}, Case{stm32f4::fpu::FPCCR, 0xC0000000}, Case{stm32f4::scb::CPACR, 0},
                       Case{0xE0001000, 0x40000000}}) {
    // All the cases share this one check, so the address is what tells them apart in a failure.
    EXPECT_EQ(board.read32(c.address), c.value) << hex32(c.address);
  }
}

TEST_F(IdleBoard, GpioPortsAResetWithTheirDebugPins) {
  // Port clocks come first, because a port without its clock reads 0. The value sets bits 0 to 8
  // and keeps bit 20, which is set at reset.
  board.write32(stm32f4::rcc::AHB1ENR, 0x001001FF);
  EXPECT_EQ(board.read32(0x40020000), 0xA8000000u);  // GPIOA.MODER
  EXPECT_EQ(board.read32(0x4002000C), 0x64000000u);  // GPIOA.PUPDR
  EXPECT_EQ(board.read32(0x40020400), 0x00000280u);  // GPIOB.MODER
  EXPECT_EQ(board.read32(0x40020408), 0x000000C0u);  // GPIOB.OSPEEDR
  // The input levels follow from the pulls: PUPDR has two bits a pin, 01 for up and 10 for down,
  // so 0x64000000 is up, down, up for pins 15, 14 and 13. Under the mask 0xE000 that reads 0xA000.
  EXPECT_EQ(board.read32(0x40020010) & 0xE000, 0xA000u) << "PA13 and PA15 pulled up, PA14 down";
  EXPECT_EQ(board.read32(0x40021400), 0u);  // GPIOF.MODER
}

TEST_F(IdleBoard, PriorityBytesKeepFourBitsAndAircrNeedsItsKey) {
  // Only the upper half of a priority byte is stored: 0xF8 written comes back as 0xF0.
  board.write32(stm32f4::scb::SHPR3, 0xF8F80000);
  EXPECT_EQ(board.read32(stm32f4::scb::SHPR3), 0xF0F00000u);
  board.write32(stm32f4::scb::AIRCR, 0x00000300);  // no key: ignored
  EXPECT_EQ(board.read32(stm32f4::scb::AIRCR), 0xFA050000u);
  // The key goes in the upper half as 0x05FA and reads back as 0xFA05, so a value read from AIRCR
  // cannot be written back unchanged; the key has to be put in afresh.
  board.write32(stm32f4::scb::AIRCR, 0x05FA0300);
  EXPECT_EQ(board.read32(stm32f4::scb::AIRCR), 0xFA050300u);
}

TEST_F(IdleBoard, SysTickCountsDownReloadsAndFlagsTheCountToZero) {
  constexpr uint32_t RVR = 0xE000E014, CVR = 0xE000E018, CALIB = 0xE000E01C;
  EXPECT_EQ(board.read32(CALIB), 21000u);
  board.write32(RVR, 99);
  board.write32(CVR, 1234);
  EXPECT_EQ(board.read32(CVR), 0u) << "any write clears the counter";
  board.runFor(microseconds(10));  // into the idle loop: one "b .", 1 + P = 2 cycles a turn
  board.write32(stm32f4::systick::CSR, 5);  // enabled, HCLK, no interrupt
  uint64_t const start = board.cycles();
  board.runInstructions(5);
  // Fatal on a mismatch, since the counter values below are worked out from exactly this many
  // cycles: 5 turns of 2 cycles, one for the reload to 99 and 9 down to 90.
  ASSERT_EQ(board.cycles() - start, 10u);
  EXPECT_EQ(board.read32(CVR), 90u) << "reloaded at the first count, then 9 more";
  EXPECT_FALSE(board.read32(stm32f4::systick::CSR) & (1u << 16));
  // 50 turns are 100 cycles, one full period of RVR + 1, so the counter must show 90 again and
  // only the flag tells that it passed 0.
  board.runInstructions(50);
  ASSERT_EQ(board.cycles() - start, 110u);
  EXPECT_EQ(board.read32(CVR), 90u) << "through 0 at count 100, reloaded, then 9 more";
  EXPECT_TRUE(board.read32(stm32f4::systick::CSR) & (1u << 16)) << "COUNTFLAG";
  // Exception 15 is SysTick. CSR was written with 5, bits 0 and 2, which leaves the interrupt
  // enable in bit 1 clear.
  EXPECT_EQ(board.exceptionsTaken(15), 0u) << "TICKINT clear";
  board.write32(CVR, 0);
  EXPECT_FALSE(board.read32(stm32f4::systick::CSR) & (1u << 16)) << "cleared with the counter";
}

TEST_F(IdleBoard, HseBecomesReadyAfterItsStartUpTime) {
  set(stm32f4::rcc::CR, 1u << 16);
  // 900 us and then 1100 us in total bracket the crystal's 1 ms start-up, with 100 us to spare on
  // either side.
  board.runFor(microseconds(900));
  EXPECT_FALSE(board.read32(stm32f4::rcc::CR) & (1u << 17));
  board.runFor(microseconds(200));
  EXPECT_TRUE(board.read32(stm32f4::rcc::CR) & (1u << 17));
}

TEST_F(IdleBoard, SwsFollowsSwOnlyOnceTheSourceIsReady) {
  board.write32(stm32f4::rcc::CFGR, 1);  // HSE as system clock, but the HSE is off
  board.runFor(milliseconds(2));
  // The mask takes in SW, bits 0 and 1, and SWS, bits 2 and 3. 0x1 means the HSE is asked for
  // while the HSI still runs the core; 0x5 means both fields say HSE.
  EXPECT_EQ(board.read32(stm32f4::rcc::CFGR) & 0xF, 0x1u);
  EXPECT_EQ(board.clocks().sysclk, 16000000u);
  set(stm32f4::rcc::CR, 1u << 16);
  board.runFor(microseconds(500));
  EXPECT_EQ(board.read32(stm32f4::rcc::CFGR) & 0xF, 0x1u) << "still starting";
  // 1100 us after the HSE was switched on, past its 1 ms start-up. CFGR has not been written since
  // the start of the test, so the pending request in SW has to take effect by itself.
  board.runFor(microseconds(600));
  EXPECT_EQ(board.read32(stm32f4::rcc::CFGR) & 0xF, 0x5u) << "switched without a further write";
  EXPECT_EQ(board.clocks().source, ClockSource::Hse);
  EXPECT_EQ(board.clocks().hclk, 25000000u);
  // Time now passes at 25 MHz: 25000 cycles per millisecond.
  uint64_t const before = board.cycles();
  board.runFor(milliseconds(1));
  EXPECT_EQ(board.cycles() - before, 25000u);
  // The source in use cannot be switched off.
  board.write32(stm32f4::rcc::CR, board.read32(stm32f4::rcc::CR) & ~(1u << 16));
  EXPECT_TRUE(board.read32(stm32f4::rcc::CR) & (1u << 16));
}

TEST_F(IdleBoard, PllcfgrIgnoresWritesWhileThePllRuns) {
  set(stm32f4::rcc::CR, 1u << 24);
  // No time passes between setting PLLON and this write, so the register is locked from the enable
  // bit on, not from the ready flag.
  board.write32(stm32f4::rcc::PLLCFGR, 0x28405019);
  EXPECT_EQ(board.read32(stm32f4::rcc::PLLCFGR), 0x24003010u);
  board.write32(stm32f4::rcc::CR, board.read32(stm32f4::rcc::CR) & ~(1u << 24));
  // The same value as before; only PLLON differs, so the bit alone decides whether the write
  // counts.
  board.write32(stm32f4::rcc::PLLCFGR, 0x28405019);
  EXPECT_EQ(board.read32(stm32f4::rcc::PLLCFGR), 0x28405019u) << "reserved bit 29 kept";
}

TEST_F(IdleBoard, TooFewWaitStatesAndBusLimitsAreBoardErrors) {
  set(stm32f4::rcc::CR, 1u << 16);
  board.runFor(milliseconds(2));
  // 25 MHz / PLLM 25 is 1 MHz, times PLLN 320 is 320 MHz, / PLLP 2 gives the 160 MHz. Bit 22 picks
  // the HSE as the source.
  board.write32(stm32f4::rcc::PLLCFGR, 0x28405019);  // 160 MHz from the crystal
  set(stm32f4::rcc::CR, 1u << 24);
  board.runFor(milliseconds(1));
  // Setting up and starting a fast PLL is no error yet. The errors below therefore come from the
  // switch that puts the buses on it.
  EXPECT_FALSE(anyEvent(board, EventKind::BoardError));
  // The PLL is ready by now, so the switch and its checks happen within the write: the results are
  // read without running the board. With no dividers HCLK, PCLK1 and PCLK2 are all 160 MHz.
  board.write32(stm32f4::rcc::CFGR, 2);  // no dividers, no wait states
  EXPECT_EQ(board.clocks().hclk, 160000000u);
  EXPECT_TRUE(anyEvent(board, EventKind::BoardError, "wait states"));
  EXPECT_TRUE(anyEvent(board, EventKind::BoardError, "PCLK1 160 MHz above its limit of 42 MHz"));
  EXPECT_TRUE(anyEvent(board, EventKind::BoardError, "PCLK2 160 MHz above its limit of 84 MHz"));
}

TEST(Faults, DeadCrystalNeverBecomesReady) {
  BoardOptions options;
  options.faults = {OscillatorFault::HseDead};
  Board board(options);
  board.load(imagePath("clock_tick"));
  // Thirty times the start-up of a working crystal, so a ready bit that is merely late would show.
  board.runFor(milliseconds(30));
  EXPECT_FALSE(board.read32(stm32f4::rcc::CR) & (1u << 17));
  EXPECT_EQ(board.clocks().sysclk, 16000000u);
  EXPECT_EQ(board.semihostingOutput(), "") << "still waiting for the HSE";
}

// A bit can be stuck where the register has it, read-only status bits included.
TEST(Faults, StuckBitMustBeOneTheRegisterHas) {
  struct Case {
    StuckBit bit;
    bool accepted;
  };
  // ODR and IDR have one bit for each of 16 pins, so bit 15 is accepted and bit 16 refused. Bit 17
  // of RCC CR is HSERDY and bit 16 of the SysTick CSR is COUNTFLAG, the status bits among the
  // accepted cases.
  for (Case const& c : {Case{{"RCC", "CR", 17, true}, true}, Case{{"SYSTICK", "CSR", 16, true}, true},
                        Case{{"GPIOF", "ODR", 15, true}, true}, Case{{"GPIOF", "ODR", 16, true}, false},
                        Case{{"GPIOA", "IDR", 16, true}, false}, Case{{"SCB", "VTOR", 0, true}, false},
                        Case{{"RCC", "CR", 2, true}, false}}) {
    // Names the case in a failure, for instance GPIOF.ODR:16.
    SCOPED_TRACE(c.bit.peripheral + "." + c.bit.reg + ":" + std::to_string(c.bit.bit));
    BoardOptions options;
    options.stuck = {c.bit};
    if (c.accepted) {
      // The constructor itself decides, so a bad option shows before an image is loaded.
      EXPECT_NO_THROW(Board{options});
    } else {
      EXPECT_THROW(Board{options}, LoadError);
    }
  }
}

TEST(Faults, StuckBitHoldsItsLevel) {
  BoardOptions options;
  options.stuck = {StuckBit{"RCC", "CR", 1, false}, StuckBit{"GPIOF", "ODR", 6, true}};
  Board board(options);
  board.load(imagePath("idle"));
  EXPECT_EQ(board.read32(stm32f4::rcc::CR) & 2, 0u) << "HSIRDY held low";
  // Clocks GPIOF (bit 5) and keeps bit 20. Without its clock the port would read 0 and hide the
  // stuck bit.
  board.write32(stm32f4::rcc::AHB1ENR, 0x00100020);
  // Writes 0 to GPIOF's ODR; bit 6 must still read 1, which is 0x40.
  board.write32(0x40021414, 0);
  EXPECT_EQ(board.read32(0x40021414), 0x40u);
  // A register name the peripheral lacks is refused like a missing bit. The empty first braces are
  // the oscillator faults, the second the stuck bits.
  EXPECT_THROW(Board(BoardOptions{{}, {StuckBit{"RCC", "NOPE", 1, false}}}), LoadError);
}

TEST(Gpio, UnclockedPortIgnoresWritesAndBsrrHalvesDriveThePins) {
  Board board;
  board.load(imagePath("gpio_gate"));
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  // Unclocked: MODER and ODR read 0. Clocked: IDR follows ODR, BSRR resets PF6 and sets PF7, set wins.
  EXPECT_EQ(board.semihostingOutput(), "0x00000000\n0x00000000\n0x00000040\n0x00000080\n0x00000080\n");
  EXPECT_TRUE(anyEvent(board, EventKind::Warning, "GPIOF clock is off"));
  std::vector<std::pair<uint8_t, bool>> levels;
  for (PinEdge const& e : board.pinEdges()) {
    levels.emplace_back(e.pin, e.high);
  }
  // Pins are numbered through all ports, 16 to a port: F is the sixth, so PF6 is 5 * 16 + 6 = 86
  // and PF7 is 87.
  std::vector<std::pair<uint8_t, bool>> const expected = {{86, false}, {87, false}, {86, true}, {86, false}, {87, true}};
  EXPECT_EQ(levels, expected);
}

TEST(SysTick, PeriodIsOneMillisecondAt16And80MHz) {
  Board board;
  board.load(imagePath("clock_tick"));
  // The 100 ms are only an upper limit. The run has to end by the image's own exit, or the edges
  // checked below would be incomplete.
  ASSERT_EQ(board.runFor(milliseconds(100)).reason, StopReason::Exit);
  EXPECT_FALSE(anyEvent(board, EventKind::BoardError));
  ClockTree const clocks = board.clocks();
  // SYSCLK is halved for HCLK; PCLK1 is a quarter of HCLK and PCLK2 half of it, which keeps both
  // within the 42 and 84 MHz limits.
  EXPECT_EQ(clocks.sysclk, 160000000u);
  EXPECT_EQ(clocks.hclk, 80000000u);
  EXPECT_EQ(clocks.pclk1, 20000000u);
  EXPECT_EQ(clocks.pclk2, 40000000u);
  auto const& edges = board.pinEdges();
  ASSERT_EQ(edges.size(), 21u);  // PF6 driven low, then 10 toggles at each clock
  // Edges 1 to 10 belong to the first clock and 11 to 20 to the second. The loop starts at 2
  // because the interval from edge 0, the pin becoming an output, is no tick period.
  for (size_t i = 2; i < edges.size(); ++i) {
    if (i == 11) {
      continue;  // the clock bring-up between the two series
    }
    Picoseconds const interval = edges[i].time - edges[i - 1].time;
    EXPECT_NEAR(static_cast<double>(interval), static_cast<double>(milliseconds(1)), static_cast<double>(microseconds(2)))
        << "tick " << i;
  }
  // The crystal took its 1 ms start-up, counted in 16 MHz cycles by DWT.
  EXPECT_EQ(board.semihostingOutput().substr(0, 6), "0x0000");
  // stoul stops at the end of the first line, so this is the first number the image printed. 16
  // MHz for 1 ms is 16000 cycles.
  uint32_t const hseCycles = static_cast<uint32_t>(std::stoul(board.semihostingOutput(), nullptr, 16));
  EXPECT_NEAR(hseCycles, 16000, 50);
}

TEST(Dwt, CyccntCountsCoreCyclesOnlyWithTrcena) {
  Board board;
  board.load(imagePath("dwt_cycles"));
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  // The image leaves its results in globals, found by symbol and read once it has exited.
  EXPECT_EQ(board.read32(symbolOf(board, "g_counted")), 304u);
  EXPECT_EQ(board.read32(symbolOf(board, "g_stopped")), 0u);
}

TEST(Flash, StoresChangeNothingAndSetPgserr) {
  Board board;
  board.load(imagePath("flash_store"));
  uint32_t const original = board.read32(0x08000100);
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit) << "a store into flash is no fault";
  // The first two lines are the words as they were before the stores, the third the status with
  // PGSERR, bit 7, set.
  std::string const expected = hex32(original) + "\n" + hex32(board.read32(0x08000104)) + "\n0x00000080\n";
  EXPECT_EQ(board.semihostingOutput(), expected);
  EXPECT_EQ(board.read32(0x08000100), original);
  EXPECT_TRUE(anyEvent(board, EventKind::FlashStore, "0x08000100"));
  // Flash also appears at address 0, so 0x00000104 is the word at 0x08000104. The event gives the
  // address the store used.
  EXPECT_TRUE(anyEvent(board, EventKind::FlashStore, "0x00000104"));
}

TEST(Memory, CodeRewrittenInSramRunsAsRewritten) {
  Board board;
  board.load(imagePath("ram_code"));
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  // The status carries both results. A board that went on running instructions it had fetched
  // before the patch would not produce the 9.
  EXPECT_EQ(board.exitStatus(), 59) << "5 from the first call, 9 after the patch";
}

TEST(Memory, CcmReadsZeroAndIgnoresWritesWhileItsClockIsOff) {
  Board board;
  board.load(imagePath("ccm_gate"));
  ASSERT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  // The zero in the middle is the read with the clock off. The same value before and after it
  // shows that the memory keeps its contents meanwhile.
  EXPECT_EQ(board.semihostingOutput(), "0x00001234\n0x00000000\n0x00001234\n");
  EXPECT_TRUE(std::any_of(board.events().begin(), board.events().end(),
                          [](Event const& e) { return e.text.find("CCMDATARAMEN is clear") != std::string::npos; }));
}

// TIM2's update interrupt (images/tim2_updates.cpp) toggles PF6: every 1 ms with the APB1 prescaler
// at 1 (timer clock PCLK1, 16 MHz, / PSC 16 / ARR 1000), every 2 ms at 4 (timer clock twice PCLK1,
// 8 MHz, / PSC 8 / ARR 2000).
TEST(Tim2, UpdateInterruptPeriodFollowsTheTimerClockAtTwoApb1Prescalers) {
  Board board;
  board.load(imagePath("tim2_updates"));
  ASSERT_EQ(board.runFor(milliseconds(100)).reason, StopReason::Exit);
  EXPECT_EQ(board.semihostingOutput(), "0x00000014\n");  // 20 update interrupts
  auto const& edges = board.pinEdges();
  ASSERT_EQ(edges.size(), 21u);  // PF6 driven low, then 10 toggles at each setting
  struct Series {
    size_t first, last;
    Picoseconds period;
  };
  // Edge 0 is the pin going low as it becomes an output. The inner loop starts one past each first
  // edge, so the gap between the two settings is not measured.
  for (Series const s : {Series{1, 10, milliseconds(1)}, Series{11, 20, milliseconds(2)}}) {
    for (size_t i = s.first + 1; i <= s.last; ++i) {
      // 500 ns is 8 cycles of the 16 MHz core clock, which stays the same at both prescalers.
      EXPECT_NEAR(static_cast<double>(edges[i].time - edges[i - 1].time), static_cast<double>(s.period),
                  static_cast<double>(nanoseconds(500)))
          << "update " << i;
    }
  }
}

// TIM2 driven by the debugger on the idle image at the reset clock: HCLK = PCLK1 = 16 MHz, so the
// counter runs at 16 MHz / (PSC + 1). A run stops between blocks, a few cycles past its time.
TEST_F(IdleBoard, Tim2BuffersPscAlwaysAndArrWithArpe) {
  using namespace stm32f4::tim2;
  set(stm32f4::rcc::APB1ENR, stm32f4::rcc::APB1ENR_TIM2EN);
  // The largest reload value keeps the counter from wrapping, so the UIF seen below can only come
  // from UG.
  board.write32(ARR, 0xFFFFFFFF);
  board.write32(PSC, 15);
  board.write32(CR1, cr1::CEN);
  board.runFor(microseconds(10));
  // Still undivided: 10 us at 16 MHz are 160 counts, where PSC 15 in effect would give 10.
  EXPECT_NEAR(board.read32(CNT), 160, 4) << "PSC waits for an update event";
  board.write32(EGR, UG);
  EXPECT_EQ(board.read32(CNT), 0u);
  EXPECT_EQ(board.read32(SR) & UIF, UIF) << "UG sets UIF without URS";
  board.runFor(microseconds(10));
  EXPECT_NEAR(board.read32(CNT), 10, 1) << "PSC 15 after UG";
  // Flags are cleared by writing 0, and a 1 leaves them alone, so the inverted mask touches UIF
  // only.
  board.write32(SR, ~UIF);
  EXPECT_EQ(board.read32(SR) & UIF, 0u);

  board.write32(CR1, cr1::CEN | cr1::ARPE);
  board.write32(ARR, 4);  // buffered: the counter still runs up to 0xFFFFFFFF
  board.runFor(microseconds(10));
  EXPECT_NEAR(board.read32(CNT), 20, 1);
  board.write32(EGR, UG);  // loads ARR 4: an update every 5 us from here
  // UG has just set UIF again, as URS is clear. It is cleared here so that the flag read below
  // stems from a counter overflow.
  board.write32(SR, ~UIF);
  // ARR 4 means 5 counts of 1 us, so 12 us are two updates and 2 counts more.
  board.runFor(microseconds(12));
  EXPECT_EQ(board.read32(SR) & UIF, UIF);
  EXPECT_NEAR(board.read32(CNT), 2, 1);
}

TEST_F(IdleBoard, Tim2UdisSuppressesUpdatesAndOpmStopsAtTheFirst) {
  using namespace stm32f4::tim2;
  set(stm32f4::rcc::APB1ENR, stm32f4::rcc::APB1ENR_TIM2EN);
  board.write32(ARR, 99);  // PSC 0: an update every 100 cycles, 6.25 us
  board.write32(CR1, cr1::CEN | cr1::UDIS);
  // 320 cycles, which is three wraps of 100 and 20 counts more. CNT below 100 shows that ARR still
  // limits the count though no flag appears.
  board.runFor(microseconds(20));
  EXPECT_EQ(board.read32(SR) & UIF, 0u) << "the counter wraps without an update event";
  EXPECT_LT(board.read32(CNT), 100u);
  // Stops the counter and clears UDIS, so that the UG below counts as an update and restarts from
  // 0; the flag it sets is then cleared.
  board.write32(CR1, 0);
  board.write32(EGR, UG);
  board.write32(SR, 0);
  board.write32(CR1, cr1::CEN | cr1::OPM);
  // Time for three periods, but the counter has to stop at the first, after 6.25 us, and stay at
  // 0.
  board.runFor(microseconds(20));
  EXPECT_EQ(board.read32(SR) & UIF, UIF);
  EXPECT_EQ(board.read32(CR1) & cr1::CEN, 0u) << "one pulse: CEN cleared at the update";
  EXPECT_EQ(board.read32(CNT), 0u);
}
