// The client and the bring-up suite against the virtual board's GDB server running the firmware:
// the healthy board passes every check, and each fault the board can be given is told apart by
// the verdict the suite gives it, from what a probe reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bringup_suite.h"
#include "elf_file.h"
#include "fake_server.h"
#include "remote_target.h"
#include "vboard_process.h"

namespace {

using namespace std::chrono_literals;
using remote::RemoteTarget;
using remote::Result;
using remote::Verdict;

remote::ElfFile const& image() {
  static remote::ElfFile const image(FIRMWARE);
  return image;
}

uint32_t address(std::string const& name) {
  auto const symbol = image().find(name);
  if (!symbol) throw std::runtime_error("no symbol " + name);
  return symbol->address;
}

TEST(RemoteTargetOnBoardTest, RunControlMemoryRegistersBreakAndWatch) {
  VboardProcess const board({});
  auto target = RemoteTarget::connect("127.0.0.1", board.port());
  ASSERT_TRUE(target.resetHalt().shown);
  auto const vectors = *image().bytes(0x08000000, 8);
  uint32_t const entry = (vectors[4] | vectors[5] << 8 | vectors[6] << 16 | static_cast<uint32_t>(vectors[7]) << 24) & ~1u;
  EXPECT_EQ(target.readRegister(remote::Pc), entry) << "halted at the reset vector";

  // Memory and registers, both ways, beyond one packet's chunk.
  std::vector<uint8_t> pattern(3000);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
  target.writeMemory(0x20004000, pattern);
  EXPECT_EQ(target.readMemory(0x20004000, 3000), pattern);
  target.writeRegister(remote::R3, 0xCAFE0003);
  EXPECT_EQ(target.readCoreRegisters()[remote::R3], 0xCAFE0003u);
  EXPECT_EQ(target.readRegister(remote::R3), 0xCAFE0003u);
  EXPECT_THROW(target.readMemory(0xA0000000, 4), remote::Error) << "unmapped";

  // A breakpoint at main, then a write watchpoint on the tick counter: the SysTick handler stops.
  uint32_t const main = address("main");
  target.insertBreakpoint(main);
  target.resume();
  auto stop = target.waitStop(10s);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(target.readRegister(remote::Pc), main);
  target.removeBreakpoint(main);
  uint32_t const ticks = address("Timer::_ticks");
  target.insertWatchpoint(remote::Watch::Write, ticks, 4);
  target.resume();
  stop = target.waitStop(10s);
  ASSERT_TRUE(stop.has_value());
  char watched[16];
  std::snprintf(watched, sizeof watched, "%x", static_cast<unsigned>(ticks));
  EXPECT_EQ(stop->fields["watch"], watched) << stop->reply;
  EXPECT_EQ(target.readWord(ticks), 1u) << "stopped at the first tick";
  target.removeWatchpoint(remote::Watch::Write, ticks, 4);

  // Running freely, an interrupt halts it; a step moves the pc by one instruction.
  target.resume();
  EXPECT_FALSE(target.waitStop(100ms).has_value());
  EXPECT_EQ(target.halt().signal, 2u);
  uint32_t const before = target.readWord(ticks);
  EXPECT_GT(before, 0u);
  target.step();
  EXPECT_TRUE(target.readWord(ticks) - before <= 1);
  auto const output = target.monitor("time");
  ASSERT_TRUE(output.has_value());
  EXPECT_NE(output->find("since reset"), std::string::npos) << *output;
  target.detach();
}

struct SuiteRun {
  std::vector<Verdict> verdicts;
  std::string report;

  Verdict const& operator[](std::string const& check) const {
    auto const found = std::find_if(verdicts.begin(), verdicts.end(), [&](Verdict const& v) { return v.check == check; });
    if (found == verdicts.end()) throw std::runtime_error("no check " + check + " in\n" + report);
    return *found;
  }
};

SuiteRun runSuite(std::vector<std::string> const& boardOptions, remote::SuiteOptions options = {},
                  remote::ElfFile const& checked = image(), std::string const& loaded = FIRMWARE) {
  VboardProcess const board(boardOptions, loaded);
  auto target = RemoteTarget::connect("127.0.0.1", board.port());
  SuiteRun run;
  run.verdicts = remote::BringUpSuite(target, checked, options).run();
  run.report = remote::formatReport(run.verdicts) + "--- board\n" + board.log();
  target.detach();
  return run;
}

// The suite on the board with `boardOptions`, once with its trap breakpoints and once with none,
// relying on the server's own trap stop: a trap must give the same verdicts either way.
template <typename Check>
void eitherWayOfCatchingTraps(std::vector<std::string> const& boardOptions, Check check) {
  for (bool const trapBreakpoints : {true, false}) {
    SCOPED_TRACE(trapBreakpoints ? "trap breakpoints" : "the server's trap stop");
    remote::SuiteOptions options;
    options.trapBreakpoints = trapBreakpoints;
    check(runSuite(boardOptions, options));
  }
}

TEST(BringUpSuiteOnBoardTest, TheHealthyBoardPassesEveryCheck) {
  auto const run = runSuite({});
  EXPECT_TRUE(remote::allPassed(run.verdicts)) << run.report;
  EXPECT_GE(run.verdicts.size(), 15u) << run.report;
  EXPECT_NE(run["PF7 50/50"].detail.find("tolerance 0 ticks (each edge read at its write)"), std::string::npos)
      << "timed at the LED writes, with the tolerance stated: " << run.report;
  EXPECT_NE(run["trap"].detail.find("no trap in 2 s"), std::string::npos) << run.report;
}

TEST(BringUpSuiteOnBoardTest, ADeadCrystalIsAStallInTheOscillatorWait) {
  remote::SuiteOptions options;
  options.reachMain = 2s;
  auto const run = runSuite({"--fault", "hse-dead"}, options);
  EXPECT_EQ(run["vector table"].result, Result::Pass) << run.report;
  auto const& main = run["reaches main"];
  EXPECT_EQ(main.result, Result::Fail) << run.report;
  EXPECT_NE(main.detail.find("stalled"), std::string::npos) << main.detail;
  EXPECT_NE(main.detail.find("stays in a loop"), std::string::npos) << main.detail;
  EXPECT_NE(main.detail.find("Is_HS_ExternalOscillatorReady"), std::string::npos) << main.detail;
  EXPECT_NE(main.detail.find("polling RCC.CR (0x40023800)"), std::string::npos) << main.detail;
  EXPECT_NE(main.detail.find(" SetupClocks()+0x"), std::string::npos) << main.detail;
  EXPECT_NE(main.detail.find("SysTick off"), std::string::npos) << main.detail;
  EXPECT_EQ(run["tick"].result, Result::Skip) << "no tick count that never moves: " << run.report;
  EXPECT_EQ(run["RCC.CR"].result, Result::Fail) << run.report;
}

TEST(BringUpSuiteOnBoardTest, AStuckApb1DividerTrapsAtLine139) {
  // PPRE1 is CFGR bits 12..10; bit 11 held high turns the /4 the bring-up writes into /16. The
  // trap is caught by the suite's breakpoint on AssertionFailure, or, without it, by the server's
  // own trap stop: the same file and line either way.
  eitherWayOfCatchingTraps({"--stuck", "RCC.CFGR:11=1"}, [](SuiteRun const& run) {
    auto const& main = run["reaches main"];
    EXPECT_EQ(main.result, Result::Fail) << run.report;
    EXPECT_NE(main.detail.find("AssertionFailure: file \"../src/sysinit\", line 139"), std::string::npos) << main.detail;
    EXPECT_EQ(run["trap"].detail, "AssertionFailure: file \"../src/sysinit\", line 139") << run.report;
    EXPECT_EQ(run["RCC.CFGR"].result, Result::Fail) << run.report;
    EXPECT_EQ(run["RCC.PLLCFGR"].result, Result::Pass) << run.report;
    EXPECT_EQ(run["PF6 900/100"].result, Result::Skip) << run.report;
  });
}

// The trap check fails with a configurable fault escalated to HardFault, decoded with `parts`.
void expectForcedHardFault(SuiteRun const& run, std::vector<std::string> const& parts) {
  auto const& trap = run["trap"];
  EXPECT_EQ(trap.result, Result::Fail) << run.report;
  EXPECT_EQ(trap.detail.rfind("HardFault in HardFault_Handler: HFSR 0x40000000 FORCED", 0), 0u) << trap.detail;
  for (auto const& part : parts) EXPECT_NE(trap.detail.find(part), std::string::npos) << part << " in " << trap.detail;
}

TEST(BringUpSuiteOnBoardTest, AHardFaultIsATrapWithItsDecodedFault) {
  // CPACR's CP10 bit held at 0 keeps the FPU off: the first floating-point instruction (in main,
  // the controller's constructor) is a NOCP usage fault, escalated to HardFault. Caught by the
  // suite's breakpoint on the handler, or by the server's own trap stop: the same verdict.
  eitherWayOfCatchingTraps({"--stuck", "SCB.CPACR:20=0"}, [](SuiteRun const& run) {
    EXPECT_EQ(run["reaches main"].result, Result::Pass) << run.report;
    EXPECT_EQ(run["RCC.CFGR"].result, Result::Pass) << run.report;
    auto const& tick = run["tick"];
    EXPECT_EQ(tick.result, Result::Fail) << run.report;
    EXPECT_NE(tick.detail.find("HardFault in HardFault_Handler"), std::string::npos) << tick.detail;
    EXPECT_EQ(run["PF6 900/100"].result, Result::Skip) << "one trap is reported once: " << run.report;
    expectForcedHardFault(run, {"CFSR 0x00080000 NOCP", "stacked pc 0x", "ControllerThread::ControllerThread()"});
  });
}

TEST(BringUpSuiteOnBoardTest, AnotherImageIsCheckedByItsOwnVectorsAndSymbols) {
  // A test image whose main loads from unmapped memory: its bus fault escalates to HardFault, whose
  // handler is a weak alias of the image's default handler. It has no tick counter and no heap: those
  // checks are skipped with the symbol they lack, never failed or passed.
  remote::ElfFile const faulting(FAULT_IMAGE);
  auto const run = runSuite({}, {}, faulting, FAULT_IMAGE);
  EXPECT_EQ(run["vector table"].result, Result::Pass) << run.report;
  EXPECT_EQ(run["reset state"].result, Result::Pass) << run.report;
  EXPECT_EQ(run["reaches main"].result, Result::Pass) << run.report;
  EXPECT_EQ(run["tick"].result, Result::Skip) << run.report;
  EXPECT_EQ(run["tick"].detail, "the image has no symbol Timer::_ticks") << run.report;
  EXPECT_EQ(run["heap at rest"].result, Result::Skip) << run.report;
  expectForcedHardFault(run, {"PRECISERR", "BFAR 0x60000000", "stacked pc 0x", "ReadUnmapped"});
}

TEST(BringUpSuiteOnBoardTest, ADamagedHeapEndsInTheAllocatorsFailedAssert) {
  remote::SuiteOptions options;
  options.damageHeap = true;
  auto const run = runSuite({}, options);
  EXPECT_EQ(run["heap at rest"].result, Result::Pass) << "damaged after the walk: " << run.report;
  auto const& trap = run["trap"];
  EXPECT_EQ(trap.result, Result::Fail) << run.report;
  EXPECT_EQ(trap.detail.rfind("failed assert: file \"../startup/tlsf\", line ", 0), 0u) << trap.detail;
}

// A target that answers just enough for the suite to start: memory reads as zeros, registers as
// zeros, breakpoints taken, no monitor commands; then it fails as `onContinue` and `onRead` say.
FakeServer::Handler thinTarget(FakeReply const& onContinue, uint32_t refusedAddress) {
  return FakeServer::afterSetUp([=](std::string const& packet) {
    if (packet == "c") return onContinue;
    if (packet == "g") return FakeReply::packet(std::string(std::size_t{8} * remote::kCoreRegisters, '0'));
    if (packet[0] == 'm') {
      auto const comma = packet.find(',');
      if (std::stoul(packet.substr(1, comma - 1), nullptr, 16) == refusedAddress) return FakeReply::packet("E01");
      return FakeReply::packet(std::string(2 * std::stoul(packet.substr(comma + 1), nullptr, 16), '0'));
    }
    if (packet[0] == 'Z' || packet[0] == 'z' || packet[0] == 'M' || packet[0] == 'P' || packet[0] == 'G')
      return FakeReply::packet("OK");
    return FakeReply::packet("");
  });
}

struct FakeRun {
  std::vector<Verdict> verdicts;
  std::string report;
  bool lost;
};

// The suite, with short waits, against a thin target; every check must have its verdict, in order.
FakeRun runOnThinTarget(FakeReply const& onContinue, uint32_t refusedAddress) {
  remote::SuiteOptions options;
  options.reachMain = std::chrono::milliseconds(300);
  options.trapWatch = std::chrono::milliseconds(100);
  FakeServer const server(thinTarget(onContinue, refusedAddress));
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), 500ms);
  remote::BringUpSuite suite(target, image(), options);
  FakeRun run{suite.run(), {}, false};
  run.report = remote::formatReport(run.verdicts);
  run.lost = suite.lost().has_value();
  auto const names = remote::checkNames();
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(run.verdicts.size(), names.size()) << run.report;
  for (std::size_t i = 0; i < std::min(names.size(), run.verdicts.size()); ++i) {
    EXPECT_EQ(run.verdicts[i].check, names[i]) << run.report;
  }
  return run;
}

TEST(BringUpSuiteFailureTest, EveryCheckEndsInAVerdictWhateverTheTargetDoes) {
  {
    SCOPED_TRACE("the connection closes when the core is let run");
    auto const run = runOnThinTarget(FakeReply::close(), 0);
    auto const& verdicts = run.verdicts;
    ASSERT_EQ(verdicts.size(), 16u);
    EXPECT_EQ(verdicts[0].result, Result::Fail) << "zeros are not the image's vectors: " << run.report;
    EXPECT_EQ(verdicts[1].result, Result::Skip) << run.report;
    EXPECT_NE(verdicts[1].detail.find("no monitor commands"), std::string::npos) << run.report;
    EXPECT_EQ(verdicts[3].result, Result::Fail) << run.report;
    EXPECT_NE(verdicts[3].detail.find("the target failed (closed)"), std::string::npos) << run.report;
    for (std::size_t i = 4; i < verdicts.size(); ++i) {
      EXPECT_EQ(verdicts[i].result, Result::Skip) << run.report;
      EXPECT_EQ(verdicts[i].detail.rfind("not run: the connection was lost", 0), 0u) << run.report;
    }
    EXPECT_TRUE(run.lost);
  }
  {
    SCOPED_TRACE("the core stops at once, away from main, and RCC.CR cannot be read");
    auto const run = runOnThinTarget(FakeReply::packet("S05"), 0x40023800);
    auto const& verdicts = run.verdicts;
    ASSERT_EQ(verdicts.size(), 16u);
    EXPECT_EQ(verdicts[3].result, Result::Fail) << run.report;
    EXPECT_EQ(verdicts[3].detail.rfind("stopped at 0x00000000", 0), 0u) << run.report;
    EXPECT_EQ(verdicts[4].result, Result::Fail) << run.report;
    EXPECT_NE(verdicts[4].detail.find("the target failed (rejected)"), std::string::npos) << run.report;
    EXPECT_NE(verdicts[5].detail.find("expected 0x28405019"), std::string::npos)
        << "the next register is read: " << run.report;
    EXPECT_EQ(verdicts[11].detail, "the firmware never reached main") << run.report;
    EXPECT_EQ(verdicts[15].result, Result::Fail) << "a stop of its own is no pass: " << run.report;
    EXPECT_FALSE(run.lost) << run.report;
  }
}

}  // namespace
