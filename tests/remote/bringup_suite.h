#pragma once
// The bring-up checks of the firmware on any GDB remote target: the virtual board in CI, the real
// board through OpenOCD on the bench. Each check reads only what a probe reads (memory, core
// registers, stops); time on the target is its own tick count or its cycle counter, and host time
// only bounds the waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elf_file.h"
#include "remote_target.h"

namespace remote {

enum class Result : uint8_t { Pass, Fail, Skip };

struct Verdict {
  std::string check;
  Result result;
  std::string detail;
};

struct SuiteOptions {
  // Host time bounds: how long the firmware may take to reach main, how long the trap watch lasts.
  std::chrono::milliseconds reachMain = std::chrono::seconds(5);
  std::chrono::milliseconds trapWatch = std::chrono::seconds(2);
  // Target time the tick and LED checks cover, in ticks (milliseconds of the target).
  uint32_t tickSpan = 1000;
  uint32_t ledSpan = 4000;
  // Host time the core first runs between two halt-read-resume LED samples (used where the server
  // refuses a watchpoint); it then adapts to about one tick.
  std::chrono::microseconds sampleDwell = std::chrono::microseconds(200);
  // Fault injection through the probe: after the heap walk, mark the free block as used while the
  // free lists still hold it, as a stray store would; the trap watch then expects the failed assert.
  bool damageHeap = false;
  // Breakpoints on the trap entries and on the fault and default handlers; without them a trap is
  // seen as the server reports it, by vector catch, or in the handler where a halt finds the core.
  bool trapBreakpoints = true;
};

// The checks in the order of the report: every run gives each of them one verdict.
std::vector<std::string> checkNames();

// A register of the clock bring-up's end state: its value under the mask, and what that means.
struct RegisterCheck {
  char const* name;
  uint32_t address;
  uint32_t mask;
  uint32_t expected;
  char const* meaning;
};

class BringUpSuite {
 public:
  BringUpSuite(RemoteTarget& target, ElfFile const& image, SuiteOptions options);
  // Runs every check in order; checks that need a state the target never reached, or a symbol the
  // image lacks, are skipped with the reason. An error of the target fails the check it came in
  // and skips the rest of that phase; after the connection is lost every check left is skipped.
  std::vector<Verdict> run();
  // Why the run could not finish with the target, when the connection was lost.
  std::optional<std::string> lost() const { return lost_; }

 private:
  struct Trap {
    std::string description;
  };
  struct LedSample {
    uint32_t tick;  // since the first sample
    uint32_t odr;
  };

  void record(std::string check, Result result, std::string detail);
  bool recorded(std::string const& check) const;
  // Throws MissingSymbol when the image has no such symbol: the checks that need it are skipped.
  uint32_t address(std::string const& name) const;
  std::optional<uint32_t> optionalAddress(std::string const& name) const;
  uint32_t vector(unsigned slot) const;

  // Runs `body`, which records `checks`; see run() for what an error does.
  void phase(std::vector<std::string> const& checks, std::function<void()> const& body);
  void setUp();
  void findHandlers();
  void armBreakpoints();
  void cleanUp();
  void checkReset();
  void runToMain();
  void checkRegister(RegisterCheck const& check);
  void checkTick();
  void checkLedRhythm();
  // The LED levels with their ticks until the span is covered: at each write to GPIOF.ODR, or
  // sampled by halting the running core. A reason when the target stopped otherwise.
  std::optional<std::string> sampleLedWrites(std::vector<LedSample>& samples);
  std::optional<std::string> sampleLedsByHalting(std::vector<LedSample>& samples);
  void checkHeapAtRest();
  void checkTrap();

  // Lets the core run for `dwell` host time; a stop of its own (a trap) is returned.
  std::optional<Stop> runFor(std::chrono::microseconds dwell);
  // The trap a stop is in, when it is one: at a trap entry, in a fault or default handler, or
  // named by the server.
  std::optional<Trap> trapOf(Stop const& stop);
  // The fault or default handler the core is in, decoded, when it is in one.
  std::optional<Trap> faultAt(std::vector<uint32_t> const& regs);
  std::string describeFault(std::vector<uint32_t> const& regs);
  // The core halted by the suite (not stopped by itself): in a trap or not.
  std::optional<Trap> trapWhereHalted();
  std::string readString(uint32_t address);
  // Why a core that should have reached main has not: the loop it stays in and what it polls.
  std::string diagnoseStall();

  RemoteTarget& target_;
  ElfFile const& image_;
  SuiteOptions options_;
  std::vector<Verdict> verdicts_;
  std::optional<std::string> lost_;
  uint32_t vectorTable_ = 0;
  std::vector<uint32_t> trapEntries_;     // AssertionFailure, __assert_func, _exit
  std::vector<uint32_t> handlerEntries_;  // fault handlers and default handlers, the likeliest first
  std::vector<uint32_t> armed_;           // the entries that took a breakpoint
  std::optional<uint32_t> mainBreakpoint_;
  std::optional<uint32_t> savedDemcr_;  // DEMCR before the suite set its vector-catch bits
  bool vectorCatch_ = false;            // the target keeps them set
  std::optional<Trap> trap_;  // the first trap seen
  bool atMain_ = false;
};

std::string formatReport(std::vector<Verdict> const& verdicts);
// The verdicts as a JUnit XML test suite named `name`: a pass is a test case, a fail a failure, a
// skip a skipped one, each with its detail.
std::string formatJUnit(std::vector<Verdict> const& verdicts, std::string const& name);
bool allPassed(std::vector<Verdict> const& verdicts);

}  // namespace remote
