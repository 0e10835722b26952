// The board's cycle model measured by the program itself: DWT CYCCNT around each instruction class
// (images/cycle_timing.cpp) from flash at 0 wait states, at 5 with the accelerator off, and at 5
// with prefetch and both caches on; and caches cleared through ICRST/DCRST, then refilled.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "images.h"

using namespace vboard;

namespace {

// A case's count is 4 cycles of harness (the first CYCCNT read, LDR: 2; the closing "b 3f": 1 + P
// with P = 1) plus its body. At ACR 0x5 each flash line the code moves to costs the 5 wait states
// (the first line's wait comes before the first read), and so does each literal-pool line read.
struct TimedCase {
  char const* name;
  uint32_t zeroWaitStates;
  uint32_t flashLines;  // lines read after the first: line changes and literal-pool lines
};

constexpr TimedCase kCases[] = {
    {"8 x ADDS: 1 each", 4 + 8, 1},
    {"8 x MULS: 1 each", 4 + 8, 1},
    {"4 x UDIV 200 / 3: 4 + 1 per 4 quotient bits (7 bits): 6 each", 4 + 24, 1},
    {"MOVS, 4 x UDIV 0 / 3: 2 each", 4 + 1 + 8, 1},
    {"MOVS, 4 x UDIV 2 / 3, dividend below divisor: 3 each", 4 + 1 + 12, 1},
    {"MOVS, MVNS, MOVS, 4 x UDIV 0xFFFFFFFF / 1: 12 each", 4 + 3 + 48, 1},
    {"MOVS, SUBS, 4 x SDIV -200 / 3: as 200 / 3, 6 each", 4 + 2 + 24, 1},
    {"8 x LDR after LDR: pipelined, 1 each", 4 + 8, 1},
    {"4 x (ADDS, LDR): 1 + 2", 4 + 12, 1},
    {"8 x STR: 1 each", 4 + 8, 1},
    {"4 x (ADDS r7, LDR [r7]): the address waits one more cycle, 1 + 3", 4 + 16, 1},
    {"4 x (LDR r7 pipelined, LDR [r7] after its load): 1 + 3", 4 + 16, 1},
    {"4 x LDM of 3 registers: 1 + N", 4 + 16, 1},
    {"4 x (PUSH, POP of 2): 1 + N each", 4 + 24, 1},
    {"8 x LDRD: 1 + 2", 4 + 24, 2},
    {"8 x B to the next instruction: 1 + P", 4 + 16, 1},
    {"CMP and 8 x BNE not taken: 1 each", 4 + 9, 1},
    // BL 1 + 1, BX LR 1 + 2; three returns land on a BL across a word boundary (P one more). The
    // leaf lies in the next line: every call and return but the last changes line.
    {"4 x (BL, BX LR)", 4 + 20 + 3, 7},
    {"8 x (CMP, IT folded into it, MOVEQ): 1 + 0 + 1", 4 + 16, 3},
    {"8 x VADD.F32: 1 each", 4 + 8, 2},
    {"8 x VMLA.F32: 3 each", 4 + 24, 2},
    {"4 x VDIV.F32: 14 each", 4 + 56, 1},
    {"8 x LDR literal: pipelined, 1 each; one literal line", 4 + 8, 1 + 1},
};
constexpr unsigned kCaseCount = sizeof(kCases) / sizeof(kCases[0]);
constexpr uint32_t kWaitStates = 5;

}  // namespace

TEST(CycleTiming, InstructionClassesFromFlashUnderThreeAcrSettings) {
  Board board;
  board.load(imagePath("cycle_timing"));
  ASSERT_EQ(board.runFor(milliseconds(50)).reason, StopReason::Exit);
  ASSERT_EQ(board.exitStatus(), 0);
  uint32_t const table = symbolOf(board, "g_cycles");
  auto const measured = [&](unsigned setting, unsigned c) { return board.read32(table + 4 * (setting * kCaseCount + c)); };
  for (unsigned c = 0; c < kCaseCount; ++c) {
    TimedCase const& t = kCases[c];
    EXPECT_EQ(measured(0, c), t.zeroWaitStates) << t.name << ", ACR 0";
    EXPECT_EQ(measured(1, c), t.zeroWaitStates + kWaitStates * t.flashLines) << t.name << ", ACR 0x5";
    EXPECT_EQ(measured(2, c), t.zeroWaitStates) << t.name << ", ACR 0x705 with its lines cached";
  }
}

// The flash line reads, each case at the ACR it is about (the image's kFlashCases), in cycles
// between the two CYCCNT reads as above.
TEST(CycleTiming, FlashLinesThroughThePrefetchBuffer) {
  Board board;
  board.load(imagePath("cycle_timing"));
  ASSERT_EQ(board.runFor(milliseconds(50)).reason, StopReason::Exit);
  uint32_t const flash = symbolOf(board, "g_flash");
  // ACR 0x5: LDR and 160 x ADDS span 21 lines, one translated block: each line after the first
  // waits 5, the 17th to the 21st too.
  EXPECT_EQ(board.read32(flash), 4u + 160 + kWaitStates * 20);
  // ACR 0x105: LDR, NOP, 32 x ADD.W, 4 of them a line. A line read takes LATENCY + 1 = 6 cycles and
  // the next one is read as a line arrives: the first line's 6 cycles cover the second's read, each
  // later line waits 2 after its 4 cycles; the 9th holds the last ADD.W and the closing B.
  EXPECT_EQ(board.read32(flash + 4), 6u + 7 * 6 + 1 + 2);
  // ACR 0x705: a turn of a loop of 129 lines (512 x ADD.W, SUBS, BNE), more than the instruction
  // cache holds, so that every line misses: 128 lines 6 cycles apart from the prefetch buffer, and
  // after SUBS and the taken BNE (3 cycles) the target's line is read once the prefetch read in
  // progress is done: 6 - 3 + 6 more.
  EXPECT_EQ(board.read32(flash + 12) - board.read32(flash + 8), 128u * 6 + 3 + 9);
}

TEST(CycleTiming, ClearedCachesAreRefilledByTheNextRun) {
  Board board;
  board.load(imagePath("cycle_timing"));
  ASSERT_EQ(board.runFor(milliseconds(50)).reason, StopReason::Exit);
  uint32_t const cold = symbolOf(board, "g_cold"), refilled = symbolOf(board, "g_refilled");
  // ACR 0x605, prefetch off. The call: the leaf's line misses once in the cleared instruction cache.
  EXPECT_EQ(board.read32(cold), 27u + kWaitStates);
  EXPECT_EQ(board.read32(refilled), 27u);
  // The literal loads: their next code line misses in the instruction cache, the literal line in
  // the data cache.
  EXPECT_EQ(board.read32(cold + 4), 12u + 2 * kWaitStates);
  EXPECT_EQ(board.read32(refilled + 4), 12u);
  // 8 x ADDS found in the cache, then after the 129 lines of a large loop replaced all 64: its
  // second line misses again.
  uint32_t const evicted = symbolOf(board, "g_evicted");
  EXPECT_EQ(board.read32(evicted), 12u);
  EXPECT_EQ(board.read32(evicted + 4), 12u + kWaitStates);
}

// A peripheral access waits by its block's bus: nothing on the core's private bus, one cycle on
// AHB, and on APB the bridge's cycle and one cycle of the bus clock (1 + HCLK/PCLK).
TEST(CycleTiming, PeripheralAccessesWaitByTheirBus) {
  struct BusCase {
    char const* name;
    uint32_t wait;
  };
  constexpr BusCase kBusCases[] = {
      {"SysTick CVR, core-private", 0}, {"GPIOF IDR, AHB1", 1},  {"USART6 SR, APB2 at HCLK", 2},
      {"USART6 SR, APB2 at HCLK / 2", 3}, {"USART6 SR, APB2 at HCLK / 8", 9},
  };
  Board board;
  board.load(imagePath("bus_waits"));
  ASSERT_EQ(board.runFor(milliseconds(10)).reason, StopReason::Exit);
  uint32_t const table = symbolOf(board, "g_cycles");
  for (unsigned c = 0; c < sizeof(kBusCases) / sizeof(kBusCases[0]); ++c) {
    EXPECT_EQ(board.read32(table + 4 * c), 4 + 8 * (1 + kBusCases[c].wait)) << kBusCases[c].name;
  }
}

// Long runs of real code under each flash setting, from the image's first line of interest on:
// the cycle count after a fixed number of instructions. The counts were recorded by the board of
// commit d3e1910, before its cache lookups and its records of blocks whose lines all hit were
// reworked for speed (this test, with its expected counts 0, printed what it measured): those are
// shortcuts and must not move a single cycle. Each run writes its ACR values in turn, one every
// kInstructions / 3 instructions, which also turns the caches off and on and clears them under
// blocks that have a record.
TEST(CycleTiming, LongRunsCountTheCyclesRecordedByTheFullModel) {
  struct LongRun {
    char const* image;
    char const* start;  // the run begins here, with the image's own setup done
    std::array<uint32_t, 3> acr;
    uint64_t cycles;  // at the start plus kInstructions instructions
  };
  constexpr uint64_t kInstructions = 3'000'000;
  constexpr uint32_t kResets = (1u << 11) | (1u << 12);  // ICRST and DCRST, with the caches off
  static LongRun const kRuns[] = {
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x0, 0x0, 0x0}, 4102154},
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x5, 0x5, 0x5}, 8084594},
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x105, 0x105, 0x105}, 6997361},
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x205, 0x205, 0x205}, 4353739},
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x405, 0x405, 0x405}, 7894939},
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x603, 0x603, 0x603}, 4139312},
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x705, 0x705, 0x705}, 4126530},
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x705, 0x105 | kResets, 0x707}, 5091932},
      {"cpu_workload", "cpu_bench::Run(unsigned long)", {0x705, 0x305 | (1u << 12), 0x705}, 4188703},
      {"firmware", "main", {0x5, 0x5, 0x5}, 7659160},
      {"firmware", "main", {0x105, 0x105, 0x105}, 6472944},
      {"firmware", "main", {0x605, 0x605, 0x605}, 4091081},
      {"firmware", "main", {0x705, 0x705, 0x705}, 4074237},
      {"firmware", "main", {0x705, 0x505 | (1u << 11), 0x705}, 4852697},
      {"busy_loop", "SysTick_Handler", {0x705, 0x705, 0x705}, 4473373},
  };
  for (LongRun const& run : kRuns) {
    Board board;
    board.load(std::string(run.image) == "firmware" ? std::string(FIRMWARE_ELF) : imagePath(run.image));
    ASSERT_EQ(board.runUntil(symbolOf(board, run.start), seconds(1)).reason, StopReason::Address) << run.image;
    for (uint32_t const acr : run.acr) {
      board.write32(stm32f4::flash::ACR, acr);
      ASSERT_EQ(board.runInstructions(kInstructions / run.acr.size()).reason, StopReason::Limit) << run.image;
    }
    EXPECT_EQ(board.cycles(), run.cycles)
        << run.image << ", ACR " << std::hex << run.acr[0] << " " << run.acr[1] << " " << run.acr[2];
  }
}
