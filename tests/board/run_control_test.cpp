// The harness itself: exact instruction counts, single steps, breakpoints, conditions, symbols,
// semihosting, traps, and loading errors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iterator>

#include <cstdio>
#include <fstream>

#include "images.h"

using namespace vboard;

// The expected values follow from the steps: the program counter starts at offset 0, and five
// steps take it to 2, 4, 6, 8 and 10. The fifth step runs the first subs, so R2 holds 100 - 1 =
// 99.
TEST(RunControl, StepsAndInstructionCountsAreExact) {
  Board board;
  board.load(imagePath("dwt_cycles"));
  // Stepping through the measured loop visits each instruction in turn.
  uint32_t const loop = symbolOf(board, "MeasureLoop");
  ASSERT_EQ(board.runUntil(loop, milliseconds(1)).reason, StopReason::Address);
  std::vector<uint32_t> pcs;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(board.step().instructions, 1u);
    pcs.push_back(board.reg(Reg::PC) - loop);
  }
  // ldr r1, =...; b 1f; 1: ldr r0, [r1]; movs r2, #100; 2: subs r2, #1
  std::vector<uint32_t> const expected = {2, 4, 6, 8, 10};
  EXPECT_EQ(pcs, expected);
  EXPECT_EQ(board.reg(Reg::R2), 99u);
  // A run must stop on its exact count even in the middle of a loop turn. The first run of 1 ends
  // between bne and subs, the next ends there again after 3, and the last two bring the total to
  // 10 and then 160.
  for (uint64_t count : {1u, 2u, 7u, 150u}) {
    // instructions() counts on from run to run, so the difference is what has to agree with the
    // count in the run's own result.
    uint64_t const before = board.instructions();
    RunResult const r = board.runInstructions(count);
    EXPECT_EQ(r.reason, StopReason::Limit);
    EXPECT_EQ(r.instructions, count);
    EXPECT_EQ(board.instructions() - before, count);
  }
  // The 160 instructions after the steps are 80 (bne, subs) pairs: 80 more turns of the loop.
  EXPECT_EQ(board.reg(Reg::R2), 99u - 80u);
}

TEST(RunControl, BreakpointInsideABlockStopsBeforeItsInstruction) {
  Board board;
  board.load(imagePath("exception_frames"));
  uint32_t const middle = symbolOf(board, "it_middle");
  board.addBreakpoint(middle);
  RunResult const r = board.runFor(milliseconds(1));
  EXPECT_EQ(r.reason, StopReason::Breakpoint);
  EXPECT_EQ(board.reg(Reg::PC), middle);
  EXPECT_EQ(board.reg(Reg::R1), 1u) << "the instruction before ran";
  EXPECT_EQ(board.reg(Reg::R2), 0u) << "the one at the breakpoint did not";
  // With the breakpoint gone the same board runs on from where it stopped: R2 goes from 0 to 2 and
  // the image reaches its exit.
  board.removeBreakpoint(middle);
  EXPECT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  EXPECT_EQ(board.reg(Reg::R2), 2u);
}

TEST(RunControl, ConditionAndTimeLimits) {
  Board board;
  board.load(imagePath("clock_tick"));
  uint32_t const ticks = symbolOf(board, "g_ticks");
  // .bss holds the paint until start-up clears it: wait for the count itself.
  RunResult const r = board.runUntil([&] { return board.read32(ticks) == 3; }, milliseconds(50));
  EXPECT_EQ(r.reason, StopReason::Condition);
  EXPECT_EQ(board.read32(ticks), 3u);
  EXPECT_NEAR(static_cast<double>(board.now()), static_cast<double>(milliseconds(3)), static_cast<double>(microseconds(20)));
  // At 16 MHz a cycle is 62500 ps, so 250 us is 4000 whole cycles. That is why this limit can be
  // compared for equality, while the tick count above needs a tolerance of 20 us.
  Picoseconds const before = board.now();
  EXPECT_EQ(board.runFor(microseconds(250)).reason, StopReason::Limit);
  EXPECT_EQ(board.now() - before, microseconds(250)) << "16 MHz: exact to the cycle";
}

// No instruction runs in this test: symbols, stack pointer and memory are looked at straight after
// load(), so a run added above the reads could change what they find.
TEST(RunControl, SymbolsAreDemangledAndMemoryMapped) {
  Board board;
  board.load(imagePath("assert_exit"));
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(board.symbol("main"));
  EXPECT_EQ(board.symbolAt(*board.symbol("main"))->name, "main");
  EXPECT_TRUE(board.symbol("g_answer"));
  EXPECT_EQ(board.read32(*board.symbol("g_answer")), 0xDEADBEEFu) << "RAM holds its paint until start-up";
  EXPECT_EQ(board.reg(Reg::SP), 0x2001C000u);
  EXPECT_TRUE(board.mapped(0x10000000));
  EXPECT_FALSE(board.mapped(0x60000000));
  // A read outside the mapped memory throws instead of returning a value; mapped() answers the
  // same question without an exception.
  EXPECT_THROW(board.read32(0x60000000), std::out_of_range);
}

TEST(Semihosting, OutputAndExitStatusReachTheHost) {
  Board board;
  std::string sunk;
  // The sink is set before the image runs, so it collects the same text as the board's own record,
  // which semihostingOutput() returns.
  board.setOutputSink([&](std::string const& text) { sunk += text; });
  board.load(imagePath("semihosting_io"));
  EXPECT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit);
  EXPECT_EQ(board.semihostingOutput(), "Ahello\nxyz");
  EXPECT_EQ(sunk, "Ahello\nxyz");
  EXPECT_EQ(board.exitStatus(), 3);
  EXPECT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Exit) << "the image has ended";
}

// One failed assert gives two traps, and a run stops at either: first on entry to the assertion
// function, then at _exit. Seeing the second takes another runFor().
TEST(Traps, FailedStandardAssertEndsInExitThroughAbort) {
  Board board;
  board.load(imagePath("assert_exit"));
  ASSERT_EQ(board.runFor(milliseconds(10)).reason, StopReason::Trap);
  // Copied out before the board runs on, since the next trap becomes the last one.
  Trap const assertion = *board.lastTrap();
  EXPECT_EQ(assertion.kind, TrapKind::AssertFunc);
  EXPECT_EQ(assertion.file, "../tests/board/images/assert_exit.cpp");
  // Tied to the text of assert_exit.cpp: a line added above its assert moves this number.
  EXPECT_EQ(assertion.line, 11u);
  EXPECT_EQ(assertion.function, "int main()");
  EXPECT_EQ(assertion.expression, "g_answer == 42");
  // On through the library's message (to a discarded stderr, without heap) and abort.
  ASSERT_EQ(board.runFor(milliseconds(10)).reason, StopReason::Trap);
  Trap const exit = *board.lastTrap();
  EXPECT_EQ(exit.kind, TrapKind::Exit);
  EXPECT_EQ(exit.status, 1);
  // The trap is taken at the entry of _exit, before its endless loop has turned.
  EXPECT_EQ(exit.pc, symbolOf(board, "_exit"));
  EXPECT_TRUE(board.symbol("abort"));
  // _exit loops for ever; the board stays there.
  EXPECT_EQ(board.runFor(milliseconds(1)).reason, StopReason::Limit);
  EXPECT_EQ(board.symbolAt(board.reg(Reg::PC))->name, "_exit");
}

// Running on inside a spinning _exit once stepped over its trap entry one turn at a time, and each
// turn cost the emulator a translation it never frees: some seconds on, it crashed (SIGABRT).
TEST(Traps, RunningOnInsideASpinningExitStaysThere) {
  Board board;
  board.load(imagePath("assert_exit"));
  // Two runs are needed to get to the spin: this one ends at the assertion trap and the next at
  // the exit trap.
  ASSERT_EQ(board.runFor(milliseconds(10)).reason, StopReason::Trap);
  ASSERT_EQ(board.runFor(milliseconds(10)).reason, StopReason::Trap);
  uint32_t const exit = symbolOf(board, "_exit");
  ASSERT_EQ(board.reg(Reg::PC), exit);
  Picoseconds const start = board.now();
  EXPECT_EQ(board.runFor(seconds(3)).reason, StopReason::Limit);
  // Simulated time has to advance by the full three seconds although the core does nothing but
  // loop.
  EXPECT_EQ(board.now() - start, seconds(3));
  EXPECT_EQ(board.reg(Reg::PC), exit);
  EXPECT_EQ(board.lastTrap()->kind, TrapKind::Exit) << "no trap after the first";
}

TEST(Firmware, ReachesMainWithTheTickCountAtZero) {
  Board board;
  board.load(FIRMWARE_ELF);
  uint32_t const main = symbolOf(board, "main");
  // The stop is at main's address, so what is read below is the state start-up left, before main
  // has done anything.
  ASSERT_EQ(board.runUntil(main, milliseconds(100)).reason, StopReason::Address);
  EXPECT_EQ(board.read32(symbolOf(board, "Timer::_ticks")), 0u);
  EXPECT_FALSE(board.lastTrap());
}

TEST(Loading, BadImagesGetOneLineErrors) {
  Board board;
  std::string const dir = ::testing::TempDir();
  std::string const text = dir + "/not_elf.bin";
  std::ofstream(text) << "plain text\n";
  struct Case {
    std::string path;
    std::string message;
  };
  // The cases fail at successive points: opening the file, recognising ELF, accepting its class
  // and machine, and placing a segment. /proc/self/exe is this test program itself, an ELF file
  // built for the host.
  for (Case const& c : {Case{dir + "/missing.elf", "No such file"}, Case{text, "not an ELF file"},
                        Case{"/proc/self/exe", "not a 32-bit little-endian ARM ELF"},
                        Case{imagePath("outside_memory"), "segment at 0x38000000"}}) {
    try {
      // One board takes the cases in turn, so a refused load must leave it able to try the next.
      board.load(c.path);
      ADD_FAILURE() << c.path << " loaded";
    } catch (LoadError const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
  std::remove(text.c_str());
}

// Copies of a good image with its ELF header or program headers changed (ELF32: e_phoff at 28,
// e_phentsize at 42, e_phnum at 44; a program header is 32 bytes).
TEST(Loading, ImagesWithNothingOrTooMuchToLoadAreRefused) {
  std::ifstream in(imagePath("idle"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that cannot be opened gives an empty string, which the size check below
  // reports.
  std::string const good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cases read the ELF header and the first two program headers.
  ASSERT_GE(good.size(), 52u) << imagePath("idle") << ": missing or cut short";
  // Reads four bytes, lowest first: 34 00 00 00 gives 0x34 = 52. The casts to uint8_t matter
  // because a plain char of 0x80 or more may be negative, and its sign bits would then overwrite
  // the higher bytes.
  auto const u32 = [](std::string const& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
                                 static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint8_t>(b[at + 3]) << 24);
  };
  uint32_t const phoff = u32(good, 28);
  // Two program headers of 32 bytes must lie within the file, or the copies below would index past
  // its end. With phoff at 52 that takes 116 bytes.
  ASSERT_GE(good.size(), phoff + 64u) << imagePath("idle") << ": cut short";
  struct Case {
    char const* name;
    std::function<std::string()> make;
    std::string message;
  };
  Case const cases[] = {
      {"no program headers",
       [&] {
         std::string b = good;
         b[44] = b[45] = 0;
         return b;
       },
       "nothing to load"},
      {"cut at 60 bytes", [&] { return good.substr(0, 60); }, ""},
      // idle.elf's headers: EXIDX, then its one LOAD segment; the copy makes it load twice.
      {"one segment twice",
       [&] {
         std::string b = good;
         // Overwrites the first header with the second, so two LOAD entries claim the same
         // addresses.
         b.replace(phoff, 32, good.substr(phoff + 32, 32));
         return b;
       },
       "overlap"},
      // p_memsz is at 20 in a program header.
      {"memory size 0xFFFFFFFF",
       [&] {
         std::string b = good;
         // Four bytes replace four, so nothing after them shifts. With this size a segment
         // starting at address 2 or above ends beyond 2^32: 2 + 0xFFFFFFFF = 0x100000001.
         b.replace(phoff + 32 + 20, 4, "\xFF\xFF\xFF\xFF");
         return b;
       },
       "runs past the end of the 32-bit address space"},
  };
  Board board;
  for (Case const& c : cases) {
    std::string const path = ::testing::TempDir() + "/hostile-" + std::to_string(::getpid()) + ".elf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load() opens it.
    std::ofstream(path, std::ios::binary) << c.make();
    try {
      board.load(path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (LoadError const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
    std::remove(path.c_str());
  }
}

TEST(RunControl, WatchpointStopsAtTheStoreThatWrote) {
  Board board;
  board.load(imagePath("clock_tick"));
  uint32_t const ticks = symbolOf(board, "g_ticks");
  // The watchpoint has to wait for this: the start-up code's clearing of .bss also stores to
  // g_ticks and would be the first hit.
  board.runUntil(symbolOf(board, "main"), milliseconds(1));  // start-up has cleared .bss
  board.addWatchpoint(Watchpoint{ticks, 4, false, true});
  ASSERT_EQ(board.runFor(milliseconds(5)).reason, StopReason::Watchpoint);
  WatchpointHit const hit = *board.lastWatchpointHit();
  EXPECT_EQ(hit.address, ticks);
  EXPECT_TRUE(hit.write);
  EXPECT_EQ(hit.value, 0u) << "tick() clears the count first";
  EXPECT_EQ(board.symbolAt(hit.instruction)->name, "main");
  EXPECT_EQ(board.reg(Reg::PC), hit.instruction) << "at the store, not at the start of its block";
  EXPECT_EQ(board.read32(ticks), 0u) << "which has stored";
  // At the stop memory already holds the new value while the program counter is still on the
  // store; one step moves past it without reporting the hit again.
  ASSERT_EQ(board.step().reason, StopReason::Limit);
  // A Thumb instruction is 32 bits wide when its top five bits are 11101, 11110 or 11111. So
  // 0x6008 masks to 0x6000 and counts 2 bytes, while 0xF8C0 masks to 0xF800 and counts 4.
  uint32_t const size = (board.read16(hit.instruction) & 0xF800) >= 0xE800 ? 4 : 2;
  EXPECT_EQ(board.reg(Reg::PC), hit.instruction + size) << "a step completes it";
  ASSERT_EQ(board.runFor(milliseconds(5)).reason, StopReason::Watchpoint);
  EXPECT_EQ(board.lastWatchpointHit()->value, 1u) << "the first tick, from the SysTick handler";
  EXPECT_EQ(board.symbolAt(board.lastWatchpointHit()->instruction)->name, "SysTick_Handler");
  // Holds for the 16-bit encoding only; if the compiler chose a 32-bit str here, the mask would
  // give 0xE800 or more and the check would fail.
  EXPECT_EQ(board.read16(board.lastWatchpointHit()->instruction) & 0xF800, 0x6000) << "str (immediate)";
  board.removeWatchpoint(ticks);
  EXPECT_EQ(board.runFor(milliseconds(5)).reason, StopReason::Limit);
}
