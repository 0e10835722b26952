#include "bringup_suite.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "fault_flags.h"
#include "stm32f4_map.h"
#include "thumb.h"

namespace remote {

namespace {

using namespace std::chrono_literals;

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// The chip's registers the checks read (the map the board and its tests share), and the names a
// report gives them.
constexpr uint32_t kRcc = stm32f4::rcc::kBase;
constexpr uint32_t kFlashAcr = stm32f4::flash::ACR;
constexpr uint32_t kSystCsr = stm32f4::systick::CSR, kSystRvr = stm32f4::systick::RVR;
constexpr uint32_t kShpr3 = stm32f4::scb::SHPR3;  // byte 3 is SysTick's priority
constexpr uint32_t kDemcr = stm32f4::coredebug::DEMCR, kDwtCtrl = stm32f4::dwt::CTRL, kDwtCyccnt = stm32f4::dwt::CYCCNT;
constexpr uint32_t kGpiofOdr = stm32f4::gpio::kPortF + stm32f4::gpio::ODR;
constexpr uint32_t kCfsr = stm32f4::scb::CFSR, kHfsr = stm32f4::scb::HFSR, kMmfar = 0xE000ED34,
                   kBfar = stm32f4::scb::BFAR;
constexpr unsigned kVectorWords = 98;
// DEMCR's vector-catch bits for every fault: VC_HARDERR, VC_INTERR, VC_BUSERR, VC_STATERR,
// VC_CHKERR, VC_NOCPERR and VC_MMERR (bits 10 to 4): the core halts as it enters the handler.
constexpr uint32_t kVectorCatch = 0x7F0;

// DWT CYCCNT counts HCLK cycles, 80 MHz once the clocks are up, however many cycles each
// instruction takes: the tick check measures against the clock, never against a count of
// instructions, so it holds on the chip and on a board model that times instructions alike.
constexpr double kCoreHz = 80e6;

std::map<uint32_t, char const*> const kRegisterNames = {
    {kRcc + 0x00, "RCC.CR"},     {kRcc + 0x04, "RCC.PLLCFGR"}, {kRcc + 0x08, "RCC.CFGR"},
    {kRcc + 0x0C, "RCC.CIR"},    {kFlashAcr, "FLASH.ACR"},     {kSystCsr, "SYST_CSR"},
    {kSystRvr, "SYST_RVR"},      {kGpiofOdr, "GPIOF.ODR"},     {kGpiofOdr - 4, "GPIOF.IDR"},
};

std::string registerName(uint32_t address) {
  auto const known = kRegisterNames.find(address);
  return known != kRegisterNames.end() ? std::string(known->second) + " (" + hex(address) + ")" : hex(address);
}

// The clock bring-up's end state and the tick's configuration, as a probe reads them after reset.
RegisterCheck const kRegisterChecks[] = {
    {"RCC.CR", kRcc + 0x00, 0x03030003, 0x03030003, "HSI, HSE and PLL on and ready"},
    {"RCC.PLLCFGR", kRcc + 0x04, 0xFFFFFFFF, 0x28405019, "HSE / 25 * 320, P / 2, Q / 8"},
    {"RCC.CFGR", kRcc + 0x08, 0xFCFF, 0xA | 8 << 4 | 5 << 10 | 4 << 13, "PLL as clock, AHB / 2, APB1 / 4, APB2 / 2"},
    {"FLASH.ACR", kFlashAcr, 0x7, 5, "5 wait states"},
    {"SYST_RVR", kSystRvr, 0xFFFFFF, 9999, "reload 9999: 1 ms at HCLK / 8"},
    {"SYST_CSR", kSystCsr, 0x7, 3, "counter and interrupt on, clocked from HCLK / 8"},
    {"SysTick priority", kShpr3, 0xFF000000, 0xF0000000, "priority byte 0xF0 (31 << 3 in four bits)"},
};

struct LedPhase {
  char const* pin;
  unsigned bit;
  uint32_t high;
  uint32_t low;
};

LedPhase const kLeds[] = {{"PF6", 6, 900, 100}, {"PF7", 7, 50, 50}};

// Host time one LED write may take to come: the longest phase is 900 ticks of the target.
constexpr std::chrono::seconds kLedWriteWait(10);

// The free store's pool: its handle is the first word of FreeStore; the region is 32 KB.
constexpr uint32_t kFirstBlockOffset = 3184;
constexpr uint32_t kPoolBytes = 0x8000;
constexpr uint32_t kFreeBit = 1, kPrevFreeBit = 2;
constexpr uint32_t kPayloadAtRest = 29572;

// A symbol the image lacks: the checks that need it are skipped, not failed.
class MissingSymbol : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

char const* const kResetChecks[] = {"vector table", "reset state", "first instructions"};

std::string exceptionName(unsigned number) {
  switch (number) {
    case 0:
      return "thread mode";
    case vboard::exc::Nmi:
      return "NMI";
    case vboard::exc::HardFault:
      return "HardFault";
    case vboard::exc::MemManage:
      return "MemManage";
    case vboard::exc::BusFault:
      return "BusFault";
    case vboard::exc::UsageFault:
      return "UsageFault";
    case vboard::exc::SVCall:
      return "SVCall";
    case vboard::exc::DebugMonitor:
      return "DebugMonitor";
    case vboard::exc::PendSV:
      return "PendSV";
    case vboard::exc::SysTick:
      return "SysTick";
    default:
      return number >= 16 ? "device interrupt " + std::to_string(number - 16) : "exception " + std::to_string(number);
  }
}

// "NAME (meaning), NAME (meaning)" for the flags of `table` set in `value`.
template <std::size_t N>
std::string flagText(uint32_t value, vboard::FaultFlag const (&table)[N]) {
  std::string text;
  for (auto const& flag : vboard::flagsIn(value, table)) {
    text += std::string(text.empty() ? "" : ", ") + flag.name + " (" + flag.meaning + ")";
  }
  return text;
}

bool isPeripheral(uint32_t address) { return (address >= 0x40000000 && address < 0x60000000) || address >= 0xE0000000; }

}  // namespace

BringUpSuite::BringUpSuite(RemoteTarget& target, ElfFile const& image, SuiteOptions options)
    : target_(target), image_(image), options_(options) {}

std::vector<std::string> checkNames() {
  std::vector<std::string> names(std::begin(kResetChecks), std::end(kResetChecks));
  names.emplace_back("reaches main");
  for (auto const& check : kRegisterChecks) names.emplace_back(check.name);
  names.emplace_back("tick");
  for (auto const& led : kLeds)
    names.push_back(std::string(led.pin) + " " + std::to_string(led.high) + "/" + std::to_string(led.low));
  names.emplace_back("heap at rest");
  names.emplace_back("trap");
  return names;
}

void BringUpSuite::record(std::string check, Result result, std::string detail) {
  verdicts_.push_back({std::move(check), result, std::move(detail)});
}

bool BringUpSuite::recorded(std::string const& check) const {
  return std::any_of(verdicts_.begin(), verdicts_.end(), [&](Verdict const& v) { return v.check == check; });
}

std::optional<uint32_t> BringUpSuite::optionalAddress(std::string const& name) const {
  auto const symbol = image_.find(name);
  return symbol ? std::optional<uint32_t>(symbol->address) : std::nullopt;
}

uint32_t BringUpSuite::address(std::string const& name) const {
  auto const address = optionalAddress(name);
  if (!address) throw MissingSymbol("the image has no symbol " + name);
  return *address;
}

uint32_t BringUpSuite::vector(unsigned slot) const {
  auto const bytes = image_.bytes(vectorTable_ + 4 * slot, 4);
  if (!bytes) return 0;
  return (*bytes)[0] | ((*bytes)[1] << 8) | ((*bytes)[2] << 16) | (static_cast<uint32_t>((*bytes)[3]) << 24);
}

std::vector<Verdict> BringUpSuite::run() {
  verdicts_.clear();
  lost_.reset();
  auto const names = checkNames();
  phase(names, [this] { setUp(); });
  if (!verdicts_.empty()) return verdicts_;  // the set-up failed: every check is skipped with why
  phase({std::begin(kResetChecks), std::end(kResetChecks)}, [this] { checkReset(); });
  phase({"reaches main"}, [this] { runToMain(); });
  // One phase each: a register the target refuses to read fails its own check only.
  for (auto const& check : kRegisterChecks) phase({check.name}, [this, &check] { checkRegister(check); });
  // The checks of the running firmware need it at main and not yet trapped: a core that sits in
  // a trap would only report that trap again.
  std::string const blocked = trap_ ? "the firmware trapped before main" : "the firmware never reached main";
  std::vector<std::string> const leds(names.end() - 4, names.end() - 2);
  auto const running = [&](std::vector<std::string> const& checks, std::function<void()> const& body) {
    if (atMain_ && !trap_) return phase(checks, body);
    for (auto const& check : checks) {
      record(check, Result::Skip,
             lost_     ? "not run: " + *lost_
             : atMain_ ? "the firmware trapped: " + trap_->description
                       : blocked);
    }
  };
  running({"tick"}, [this] { checkTick(); });
  running(leds, [this] { checkLedRhythm(); });
  running({"heap at rest"}, [this] { checkHeapAtRest(); });
  phase({"trap"}, [this] { checkTrap(); });
  if (!lost_) {
    try {
      cleanUp();
    } catch (Error const& error) {
      if (!target_.connected())
        lost_ = std::string("the connection was lost while the suite cleaned up: ") + error.what();
    }
  }
  return verdicts_;
}

void BringUpSuite::phase(std::vector<std::string> const& checks, std::function<void()> const& body) {
  // The check the error came in fails with it (the first not yet recorded); the others are not run.
  auto const finish = [&](Result first, std::string const& why) {
    for (auto const& check : checks) {
      if (recorded(check)) continue;
      if (first == Result::Fail) {
        record(check, Result::Fail, why);
        first = Result::Skip;
      } else {
        record(check, Result::Skip, "not run: " + why);
      }
    }
  };
  if (lost_) return finish(Result::Skip, *lost_);
  try {
    body();
  } catch (MissingSymbol const& missing) {
    for (auto const& check : checks) {
      if (!recorded(check)) record(check, Result::Skip, missing.what());
    }
  } catch (Error const& error) {
    std::string const what = std::string("the target failed (") + kindName(error.kind()) + "): " + error.what();
    if (!target_.connected()) lost_ = "the connection was lost: " + what;
    finish(Result::Fail, what);
  }
}

void BringUpSuite::setUp() {
  target_.halt();
  vectorTable_ = image_.vectorTable();
  for (char const* name : {"AssertionFailure", "__assert_func", "_exit"}) {
    if (auto const address = optionalAddress(name)) trapEntries_.push_back(*address);
  }
  findHandlers();
  armBreakpoints();
  // Vector catch halts the core at the entry of every fault handler, beside (and past) the
  // breakpoints; a target that does not keep the bits set (QEMU reads DEMCR as 0) has none.
  try {
    uint32_t const demcr = target_.readWord(kDemcr);
    target_.writeWord(kDemcr, demcr | kVectorCatch);
    savedDemcr_ = demcr;
    vectorCatch_ = (target_.readWord(kDemcr) & kVectorCatch) == kVectorCatch;
  } catch (Error const& error) {
    if (error.kind() != Error::Kind::Rejected) throw;
  }
}

void BringUpSuite::findHandlers() {
  // The fault handlers (vectors 2 to 6) always; of the others, those that spin where they start
  // (the default handlers). The HardFault handler first: every configurable fault that its own
  // handler does not take escalates to it. Then the handler most vectors share.
  std::map<uint32_t, unsigned> shared;
  std::vector<uint32_t> faults;
  std::vector<uint32_t> defaults;
  for (unsigned slot = 2; slot < kVectorWords; ++slot) {
    uint32_t const entry = vector(slot) & ~1u;
    if (entry == 0) continue;
    bool const fault = slot <= vboard::exc::UsageFault;
    auto const code = image_.bytes(entry, 2);
    if (!fault && !(code && vboard::thumb::isSpin(code->data()))) continue;
    ++shared[entry];
    (fault ? faults : defaults).push_back(entry);
  }
  auto const add = [this](uint32_t entry) {
    if (std::find(handlerEntries_.begin(), handlerEntries_.end(), entry) == handlerEntries_.end())
      handlerEntries_.push_back(entry);
  };
  if (uint32_t const hardFault = vector(vboard::exc::HardFault) & ~1u) add(hardFault);
  if (!shared.empty()) {
    add(std::max_element(shared.begin(), shared.end(), [](auto const& a, auto const& b) {
          return a.second < b.second;
        })->first);
  }
  for (uint32_t entry : faults) add(entry);
  for (uint32_t entry : defaults) add(entry);
}

void BringUpSuite::armBreakpoints() {
  // main's first: it needs one comparator. Then the trap entries and the handlers, the likeliest
  // first, while the target takes them (the chip has 6 comparators); the rest are still seen by
  // vector catch, or in the handler where a halt finds the core.
  if (auto const main = optionalAddress("main")) {
    try {
      target_.insertBreakpoint(*main);
      mainBreakpoint_ = main;
    } catch (Error const& error) {
      if (error.kind() != Error::Kind::Rejected) throw;
    }
  }
  if (!options_.trapBreakpoints) return;
  std::vector<uint32_t> entries = trapEntries_;
  entries.insert(entries.end(), handlerEntries_.begin(), handlerEntries_.end());
  for (uint32_t entry : entries) {
    if (std::find(armed_.begin(), armed_.end(), entry) != armed_.end()) continue;
    try {
      target_.insertBreakpoint(entry);
    } catch (Error const& error) {
      if (error.kind() != Error::Kind::Rejected) throw;
      break;
    }
    armed_.push_back(entry);
  }
}

void BringUpSuite::cleanUp() {
  target_.halt();
  for (uint32_t entry : armed_) target_.removeBreakpoint(entry);
  armed_.clear();
  if (mainBreakpoint_) target_.removeBreakpoint(*mainBreakpoint_);
  mainBreakpoint_.reset();
  if (savedDemcr_)
    target_.writeWord(kDemcr, (target_.readWord(kDemcr) & ~kVectorCatch) | (*savedDemcr_ & kVectorCatch));
}

void BringUpSuite::checkReset() {
  uint32_t const stackTop = vector(0);
  uint32_t const entry = vector(1) & ~1u;
  auto const linked = image_.bytes(vectorTable_, kVectorWords * 4);
  auto const reset = target_.resetHalt();
  if (!linked) {
    record("vector table", Result::Skip,
           "the image has no " + std::to_string(kVectorWords) + "-word vector table at " + hex(vectorTable_));
  } else {
    auto const flashed = target_.readMemory(vectorTable_, kVectorWords * 4);
    unsigned differing = 0;
    std::size_t first = 0;
    for (std::size_t word = kVectorWords; word-- > 0;) {
      auto const at = static_cast<std::ptrdiff_t>(word) * 4;
      if (!std::equal(flashed.begin() + at, flashed.begin() + at + 4, linked->begin() + at)) {
        ++differing;
        first = word;
      }
    }
    if (differing == 0) {
      record("vector table", Result::Pass,
             std::to_string(kVectorWords) + " words at " + hex(vectorTable_) + " match the image");
    } else {
      record("vector table", Result::Fail,
             std::to_string(differing) + " of " + std::to_string(kVectorWords) +
                 " words differ from the image, the first at slot " + std::to_string(first) +
                 ": is this image flashed?");
    }
  }
  if (!reset.shown) {
    record("reset state", Result::Skip, "no reset: " + reset.how + "; the target is checked as found");
  } else {
    auto const regs = target_.readCoreRegisters();
    bool const entryOk = regs[Sp] == stackTop && regs[Pc] == entry;
    record("reset state", entryOk ? Result::Pass : Result::Fail,
           "after " + reset.how + ": sp " + hex(regs[Sp]) + " (linked " + hex(stackTop) + "), pc " +
               image_.describe(regs[Pc]) + " (linked " + hex(entry) + ")");
  }
  constexpr uint32_t kFirstBytes = 32;
  auto const code = target_.readMemory(entry, kFirstBytes);
  bool const codeOk = image_.bytes(entry, kFirstBytes) == std::optional<std::vector<uint8_t>>(code);
  record("first instructions", codeOk ? Result::Pass : Result::Fail,
         std::to_string(kFirstBytes) + " bytes at the reset entry " + (codeOk ? "match" : "differ from") + " the image");
}

void BringUpSuite::runToMain() {
  uint32_t const main = address("main");
  if (!mainBreakpoint_) {
    record("reaches main", Result::Fail, "the target took no breakpoint at main");
    return;
  }
  target_.resume();
  auto const stop = target_.waitStop(options_.reachMain);
  std::string detail;
  if (!stop) {
    target_.halt();
    trap_ = trapWhereHalted();
    detail =
        trap_ ? "trapped before main: " + trap_->description
              : "stalled: no stop at main in " + std::to_string(options_.reachMain.count()) + " ms; " + diagnoseStall();
  } else if (auto const trap = trapOf(*stop)) {
    trap_ = trap;
    detail = "trapped before main: " + trap->description;
  } else {
    uint32_t const pc = target_.readRegister(Pc);
    atMain_ = pc == main;
    detail = atMain_ ? "stopped at main" : "stopped at " + image_.describe(pc) + " (" + stop->reply + ")";
  }
  target_.removeBreakpoint(main);
  mainBreakpoint_.reset();
  record("reaches main", atMain_ ? Result::Pass : Result::Fail, detail);
}

void BringUpSuite::checkRegister(RegisterCheck const& check) {
  uint32_t const value = target_.readWord(check.address);
  bool const ok = (value & check.mask) == check.expected;
  std::string detail = std::string(check.meaning) + ": " + hex(value);
  if (!ok) detail += ", expected " + hex(check.expected) + " under mask " + hex(check.mask);
  record(check.name, ok ? Result::Pass : Result::Fail, detail);
}

std::optional<Stop> BringUpSuite::runFor(std::chrono::microseconds dwell) {
  target_.resume();
  if (auto stop = target_.waitStop(dwell)) return stop;
  target_.halt();
  return std::nullopt;
}

void BringUpSuite::checkTick() {
  uint32_t const ticks = address("Timer::_ticks");
  // The cycle counter is the target's own clock: DEMCR.TRCENA, then DWT_CTRL.CYCCNTENA.
  target_.writeWord(kDemcr, target_.readWord(kDemcr) | 1u << 24);
  target_.writeWord(kDwtCtrl, target_.readWord(kDwtCtrl) | 1u);
  uint32_t const ticks0 = target_.readWord(ticks);
  uint32_t const cycles0 = target_.readWord(kDwtCyccnt);
  uint32_t elapsed = 0;
  uint32_t cycles = 0;
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (elapsed < options_.tickSpan && std::chrono::steady_clock::now() < deadline) {
    if (auto const stop = runFor(50ms)) {
      if (auto trap = trapOf(*stop)) trap_ = std::move(trap);
      record("tick", Result::Fail, "stopped while the tick was measured: " + (trap_ ? trap_->description : stop->reply));
      return;
    }
    elapsed = target_.readWord(ticks) - ticks0;
    cycles = target_.readWord(kDwtCyccnt) - cycles0;
  }
  if (cycles == 0) {
    record("tick", Result::Fail, "the cycle counter (DWT_CYCCNT) does not count: no time base to measure the tick against");
    return;
  }
  double const seconds = cycles / kCoreHz;
  double const perSecond = elapsed / seconds;
  // One tick of slack each end: the counts are read at arbitrary points between two ticks.
  bool const ok = elapsed > 0 && std::abs(elapsed - seconds * 1000) <= 2;
  char text[160];
  std::snprintf(text, sizeof text, "%u ticks in %u cycles (%.3f s at 80 MHz): %.1f per second, expected 1000", elapsed, cycles, seconds,
                perSecond);
  record("tick", ok ? Result::Pass : Result::Fail, elapsed == 0 ? "the tick does not advance: " + std::string(text) : text);
}

void BringUpSuite::checkLedRhythm() {
  address("Timer::_ticks");  // both methods time the edges by it
  // The firmware drives the pins by read-modify-write stores to GPIOF.ODR (its disassembly has no
  // store to BSRR): a write watchpoint there (a DWT comparator on the chip) halts the core at each
  // write, so every edge is read at its own tick however slow the host is. A server that refuses
  // the watchpoint gets halt-read-resume sampling, whose edges are known only between two samples.
  bool atWrites = true;
  try {
    target_.insertWatchpoint(Watch::Write, kGpiofOdr, 4);
  } catch (Error const& error) {
    if (error.kind() != Error::Kind::Rejected) throw;
    atWrites = false;
  }
  std::vector<LedSample> samples;
  auto const failure = atWrites ? sampleLedWrites(samples) : sampleLedsByHalting(samples);
  if (atWrites) target_.removeWatchpoint(Watch::Write, kGpiofOdr, 4);
  if (failure) {
    for (auto const& led : kLeds)
      record(std::string(led.pin) + " " + std::to_string(led.high) + "/" + std::to_string(led.low), Result::Fail,
             *failure);
    return;
  }

  std::vector<uint32_t> gaps;
  for (std::size_t i = 1; i < samples.size(); ++i) gaps.push_back(samples[i].tick - samples[i - 1].tick);
  std::sort(gaps.begin(), gaps.end());
  std::string const sampling =
      std::to_string(samples.size()) + (atWrites ? " stops at GPIOF.ODR writes" : " halt-read-resume samples (the server refused the watchpoint)") +
      " over " + std::to_string(samples.back().tick) + " ticks, median " + std::to_string(gaps.empty() ? 0 : gaps[gaps.size() / 2]) +
      " and at most " + std::to_string(gaps.empty() ? 0 : gaps.back()) + " ticks apart";
  for (auto const& led : kLeds) {
    // At writes, an edge is the tick of the write that made it. Sampled, an edge lies between the
    // two samples that differ: a phase from the edge at sample i to the one at sample j lasted
    // between t[j-1] - t[i] and t[j] - t[i-1]. That bracket is the tolerance the method sets; the
    // firmware itself may add one tick (a phase ends on the first pass after it expired). Phases
    // whose bracket is wider than half the phase are not timed.
    struct Phase {
      uint32_t shortest;
      uint32_t longest;
    };
    std::vector<Phase> highs;
    std::vector<Phase> lows;
    std::optional<std::size_t> lastEdge;
    for (std::size_t i = 1; i < samples.size(); ++i) {
      bool const was = (samples[i - 1].odr >> led.bit) & 1;
      bool const is = (samples[i].odr >> led.bit) & 1;
      if (was == is) continue;
      if (lastEdge) {
        std::size_t const e = *lastEdge;
        Phase const phase = atWrites ? Phase{samples[i].tick - samples[e].tick, samples[i].tick - samples[e].tick}
                                     : Phase{samples[i - 1].tick - samples[e].tick, samples[i].tick - samples[e - 1].tick};
        if (phase.longest - phase.shortest <= (was ? led.high : led.low) / 2) (was ? highs : lows).push_back(phase);
      }
      lastEdge = i;
    }
    auto const fits = [](std::vector<Phase> const& phases, uint32_t nominal) {
      return std::all_of(phases.begin(), phases.end(), [&](Phase p) { return p.shortest <= nominal + 1 && p.longest >= nominal; });
    };
    uint32_t tolerance = 0;
    auto const range = [&tolerance](std::vector<Phase> const& phases) {
      if (phases.empty()) return std::string("none");
      uint32_t low = UINT32_MAX, high = 0;
      for (auto const& p : phases) {
        low = std::min(low, p.shortest);
        high = std::max(high, p.longest);
        tolerance = std::max(tolerance, p.longest - p.shortest);
      }
      return std::to_string(phases.size()) + " within " + std::to_string(low) + ".." + std::to_string(high);
    };
    std::string const name = std::string(led.pin) + " " + std::to_string(led.high) + "/" + std::to_string(led.low);
    std::string const highRange = range(highs);
    std::string const lowRange = range(lows);
    std::string measured = "high " + highRange;
    measured += ", low " + lowRange + " ticks, tolerance " + std::to_string(tolerance);
    measured += atWrites ? " ticks (each edge read at its write)" : " ticks (the samples around each edge)";
    measured += " +1; " + sampling;
    if (highs.size() < 2 || lows.size() < 2) {
      record(name, Result::Fail, "fewer than two timed phases of each level: " + measured);
    } else {
      record(name, fits(highs, led.high) && fits(lows, led.low) ? Result::Pass : Result::Fail, measured);
    }
  }
}

std::optional<std::string> BringUpSuite::sampleLedWrites(std::vector<LedSample>& samples) {
  uint32_t const ticks = address("Timer::_ticks");
  uint32_t const start = target_.readWord(ticks);
  samples.push_back({0, target_.readWord(kGpiofOdr)});  // the levels before the first write
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (samples.back().tick < options_.ledSpan && std::chrono::steady_clock::now() < deadline) {
    target_.resume();
    auto const stop = target_.waitStop(kLedWriteWait);
    if (!stop) {
      target_.halt();
      return "no write to GPIOF.ODR in " + std::to_string(std::chrono::seconds(kLedWriteWait).count()) + " s";
    }
    if (auto trap = trapOf(*stop)) {
      trap_ = std::move(trap);
      return "stopped while the LED writes were watched: " + trap_->description;
    }
    if (!stop->watchHit)
      return "stopped while the LED writes were watched: " + stop->reply + " at " +
             image_.describe(target_.readRegister(Pc));
    samples.push_back({target_.readWord(ticks) - start, target_.readWord(kGpiofOdr)});
  }
  return std::nullopt;
}

std::optional<std::string> BringUpSuite::sampleLedsByHalting(std::vector<LedSample>& samples) {
  uint32_t const ticks = address("Timer::_ticks");
  uint32_t const start = target_.readWord(ticks);
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The dwell between samples adapts to the target's speed: about one tick apart on the real chip
  // and on a board model that runs many times faster alike.
  auto dwell = options_.sampleDwell;
  do {
    if (auto const stop = runFor(dwell)) {
      if (auto trap = trapOf(*stop)) trap_ = std::move(trap);
      return "stopped while sampling: " + (trap_ ? trap_->description : stop->reply);
    }
    samples.push_back({target_.readWord(ticks) - start, target_.readWord(kGpiofOdr)});
    uint32_t const step = samples.size() > 1 ? samples.back().tick - samples[samples.size() - 2].tick : 1;
    if (step == 0) dwell = std::min<std::chrono::microseconds>(dwell * 2, 20ms);
    if (step > 2) dwell /= 2;
  } while (samples.back().tick < options_.ledSpan && std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void BringUpSuite::checkHeapAtRest() {
  uint32_t const store = address("FreeStore");
  // An LED write happens in the LED threads' steps, never inside a heap stress pass, which releases
  // all it allocates before it yields: a write watchpoint on the LED port stops between two passes.
  target_.insertWatchpoint(Watch::Write, kGpiofOdr, 4);
  target_.resume();
  auto const stop = target_.waitStop(std::chrono::seconds(5));
  if (!stop) target_.halt();
  target_.removeWatchpoint(Watch::Write, kGpiofOdr, 4);
  if (stop) {
    if (auto trap = trapOf(*stop)) trap_ = std::move(trap);
  }
  if (!stop || !stop->watchHit || trap_) {
    record("heap at rest", Result::Fail,
           "no LED write in 5 s to stop between two heap passes" + (trap_ ? ": " + trap_->description : std::string()));
    return;
  }
  uint32_t const pool = target_.readWord(store);
  uint32_t const sentinel = pool + kPoolBytes - 8;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // header address, size word
  uint32_t header = pool + kFirstBlockOffset;
  for (;;) {
    uint32_t const size = target_.readWord(header + 4);
    blocks.emplace_back(header, size);
    if ((size & ~3u) == 0 || blocks.size() > 64) break;
    header += 4 + (size & ~3u);
    if (header > sentinel) break;
  }
  std::string walk;
  for (auto const& [at, size] : blocks) {
    if (!walk.empty()) walk += ", ";
    walk += hex(at) + " " + std::to_string(size & ~3u) + ((size & kFreeBit) ? " free" : " used");
  }
  bool const one = blocks.size() == 2 && blocks[0].second == (kPayloadAtRest | kFreeBit) && blocks[1].first == sentinel &&
                   blocks[1].second == kPrevFreeBit && target_.readWord(sentinel) == blocks[0].first;
  record("heap at rest", one ? Result::Pass : Result::Fail,
         (one ? "the pool at " + hex(pool) + " is one free block of " + std::to_string(kPayloadAtRest) + " bytes and its sentinel: "
              : "the pool at " + hex(pool) + " is not one free block and its sentinel: ") +
             walk);
  if (one && options_.damageHeap) {
    uint32_t const sizeWord = pool + kFirstBlockOffset + 4;
    target_.writeWord(sizeWord, target_.readWord(sizeWord) & ~kFreeBit);
  }
}

void BringUpSuite::checkTrap() {
  std::string const expectation = options_.damageHeap ? " (the heap was damaged through the probe)" : "";
  if (!trap_) {
    target_.resume();
    if (auto const stop = target_.waitStop(options_.trapWatch)) {
      auto trap = trapOf(*stop);
      trap_ = trap ? std::move(*trap)
                   : Trap{"stopped at " + image_.describe(target_.readRegister(Pc)) + " (" + stop->reply + ")"};
    } else {
      target_.halt();
      trap_ = trapWhereHalted();
    }
    if (!trap_) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(options_.trapWatch.count()) / 1000.0);
      std::string const watched = std::to_string(armed_.size()) + " of " +
                                  std::to_string(trapEntries_.size() + handlerEntries_.size()) +
                                  " trap and handler entries under breakpoints, " +
                                  (vectorCatch_ ? "vector catch set in DEMCR" : "DEMCR keeps no vector catch");
      record("trap", Result::Pass, "no trap in " + std::string(seconds) + " s" + expectation + " (" + watched + ")");
      return;
    }
  }
  record("trap", Result::Fail, trap_->description + expectation);
}

std::optional<BringUpSuite::Trap> BringUpSuite::trapWhereHalted() { return faultAt(target_.readCoreRegisters()); }

std::optional<BringUpSuite::Trap> BringUpSuite::faultAt(std::vector<uint32_t> const& regs) {
  unsigned const exception = regs[Xpsr] & 0x1FF;
  auto const function = image_.at(regs[Pc]);
  uint32_t const entry = function ? function->address : regs[Pc];
  bool const inHandler = std::find(handlerEntries_.begin(), handlerEntries_.end(), entry) != handlerEntries_.end();
  bool const inFault = exception >= vboard::exc::Nmi && exception <= vboard::exc::UsageFault;
  if (!inHandler && !inFault) return std::nullopt;
  return Trap{describeFault(regs)};
}

std::string BringUpSuite::describeFault(std::vector<uint32_t> const& regs) {
  unsigned const exception = regs[Xpsr] & 0x1FF;
  auto const function = image_.at(regs[Pc]);
  std::string text = exceptionName(exception) + " in " + (function ? function->name : hex(regs[Pc]));
  if (exception >= vboard::exc::HardFault && exception <= vboard::exc::UsageFault) {
    try {
      uint32_t const hfsr = target_.readWord(kHfsr);
      uint32_t const cfsr = target_.readWord(kCfsr);
      text += ": HFSR " + hex(hfsr) + (hfsr ? " " + flagText(hfsr, vboard::hfsr::kAll) : "");
      text += ", CFSR " + hex(cfsr) + (cfsr ? " " + flagText(cfsr, vboard::cfsr::kAll) : "");
      if (cfsr & vboard::cfsr::MMARVALID) text += ", MMFAR " + hex(target_.readWord(kMmfar));
      if (cfsr & vboard::cfsr::BFARVALID) text += ", BFAR " + hex(target_.readWord(kBfar));
    } catch (Error const& error) {
      if (error.kind() != Error::Kind::Rejected) throw;
      text += " (the fault status registers cannot be read)";
    }
  }
  // The exception frame on the main stack, which EXC_RETURN in lr names: its pc is the
  // instruction that faulted (or was interrupted).
  uint32_t const lr = regs[Lr];
  if (exception != 0 && (lr & 0xFFFFFFE0u) == 0xFFFFFFE0u) {
    if (lr & 4) {
      text += "; the frame is on the process stack";
    } else {
      try {
        text += "; stacked pc " + image_.describe(target_.readWord(regs[Sp] + 24));
      } catch (Error const& error) {
        if (error.kind() != Error::Kind::Rejected) throw;
        text += "; the exception frame at " + hex(regs[Sp]) + " cannot be read";
      }
    }
  }
  return text;
}

std::optional<BringUpSuite::Trap> BringUpSuite::trapOf(Stop const& stop) {
  if (stop.exited()) return Trap{"the target exited (" + stop.reply + ")"};
  auto const regs = target_.readCoreRegisters();
  uint32_t const pc = regs[Pc];
  auto const entry = std::find(trapEntries_.begin(), trapEntries_.end(), pc);
  if (entry == trapEntries_.end()) {
    if (auto fault = faultAt(regs)) return fault;
  }
  auto const symbol = image_.at(pc);
  std::string const name = symbol ? symbol->name : hex(pc);
  if (entry != trapEntries_.end()) {
    if (name.rfind("AssertionFailure", 0) == 0) {
      return Trap{"AssertionFailure: file \"" + readString(regs[R0]) + "\", line " + std::to_string(regs[R1])};
    }
    if (name == "__assert_func") {
      return Trap{"failed assert: file \"" + readString(regs[R0]) + "\", line " + std::to_string(regs[R1]) + ", in \"" + readString(regs[R2]) +
                  "\": \"" + readString(regs[R3]) + "\""};
    }
    return Trap{"_exit(" + std::to_string(static_cast<int32_t>(regs[R0])) + ")"};
  }
  // The stop is at a trap's entry when one of the suite's breakpoints or the server's own trap stop
  // (SIGTRAP) halted it there: the arguments above are the trap's. A server that stops later names
  // the trap in its console text, which is reported as it stands: the arguments are gone by then.
  std::string const said = stop.console + " " + stop.reply;
  for (char const* word : {"AssertionFailure", "assert", "_exit", "trap", "fault", "Handler"}) {
    if (said.find(word) != std::string::npos) {
      std::string console = stop.console;
      while (!console.empty() && console.back() == '\n') console.pop_back();
      return Trap{"the server reports a trap (" + (console.empty() ? stop.reply : console) + ") at " + image_.describe(pc)};
    }
  }
  if (stop.signal == 11 || stop.signal == 4 || stop.signal == 7) {
    return Trap{"the core faulted (" + stop.reply + ") at " + image_.describe(pc)};
  }
  return std::nullopt;
}

std::string BringUpSuite::readString(uint32_t address) {
  constexpr uint32_t kLongest = 120;
  std::vector<uint8_t> bytes;
  try {
    bytes = target_.readMemory(address, kLongest);
  } catch (Error const& error) {
    if (error.kind() != Error::Kind::Rejected) throw;
    return "<unreadable " + hex(address) + ">";
  }
  auto const end = std::find(bytes.begin(), bytes.end(), 0);
  return std::string(bytes.begin(), end);
}

std::string BringUpSuite::diagnoseStall() {
  constexpr unsigned kSteps = 120;
  std::set<uint32_t> pcs;
  std::map<uint32_t, uint32_t> polled;  // peripheral address, how often it was loaded
  std::map<uint32_t, std::vector<uint8_t>> code;
  std::vector<uint32_t> regs;
  for (unsigned i = 0; i < kSteps; ++i) {
    regs = target_.readCoreRegisters();
    uint32_t const pc = regs[Pc];
    pcs.insert(pc);
    auto& bytes = code[pc];
    if (bytes.empty()) bytes = target_.readMemory(pc, 4);
    uint32_t coreRegs[15];
    std::copy(regs.begin(), regs.begin() + 15, coreRegs);
    auto const access = vboard::thumb::decodeAccess(bytes.data(), pc, coreRegs);  // the board's own decoder
    if (access && !access->store && isPeripheral(access->address)) ++polled[access->address];
    target_.step();
  }
  uint32_t const low = *pcs.begin();
  uint32_t const high = *pcs.rbegin();
  auto const ticks = optionalAddress("Timer::_ticks");
  uint32_t const csr = target_.readWord(kSystCsr);
  std::string detail;
  // A core that keeps coming back to the same few instructions is in a loop, however far apart
  // they lie: a poll that calls a reader spans the caller and the callee, and the steps may start
  // anywhere in it. Straight-line code visits a new address at nearly every step.
  if (pcs.size() <= kSteps / 4) {
    detail = "the core stays in a loop of " + std::to_string(pcs.size()) + " instructions, " + image_.describe(low) + " to " + hex(high);
  } else {
    detail = "the core wanders over " + std::to_string(pcs.size()) + " addresses from " + image_.describe(low) + " to " + hex(high);
  }
  if (!polled.empty()) {
    auto const most = std::max_element(polled.begin(), polled.end(), [](auto const& a, auto const& b) { return a.second < b.second; });
    detail += ", polling " + registerName(most->first) + " = " + hex(target_.readWord(most->first));
  }
  // In a leaf polling function the link register names the caller that keeps calling it.
  uint32_t const caller = regs[Lr] & ~1u;
  if (image_.at(caller) && (!image_.at(low) || image_.at(caller)->name != image_.at(low)->name)) {
    detail += ", called from " + image_.describe(caller);
  }
  detail += "; ";
  if (ticks) detail += "_ticks " + std::to_string(target_.readWord(*ticks)) + ", ";
  detail += (csr & 1) ? "SysTick running" : "SysTick off";
  return detail;
}

std::string formatReport(std::vector<Verdict> const& verdicts) {
  std::string report;
  unsigned passed = 0, failed = 0, skipped = 0;
  for (auto const& verdict : verdicts) {
    char const* const word = verdict.result == Result::Pass ? "PASS" : verdict.result == Result::Fail ? "FAIL" : "SKIP";
    (verdict.result == Result::Pass ? passed : verdict.result == Result::Fail ? failed : skipped)++;
    char head[64];
    std::snprintf(head, sizeof head, "%s  %-18s ", word, verdict.check.c_str());
    report += head + verdict.detail + "\n";
  }
  report += std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped\n";
  return report;
}

namespace {

// Text for an XML attribute or element: the five special characters as entities, and control
// characters (which XML 1.0 cannot hold) as '?'.
std::string xmlText(std::string const& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') ? '?' : c;
        break;
    }
  }
  return escaped;
}

}  // namespace

std::string formatJUnit(std::vector<Verdict> const& verdicts, std::string const& name) {
  auto const count = [&verdicts](Result result) {
    return std::to_string(
        std::count_if(verdicts.begin(), verdicts.end(), [result](Verdict const& v) { return v.result == result; }));
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  xml += "  <testsuite name=\"" + xmlText(name) + "\" tests=\"" + std::to_string(verdicts.size()) + "\" failures=\"" +
         count(Result::Fail) + "\" errors=\"0\" skipped=\"" + count(Result::Skip) + "\">\n";
  for (auto const& verdict : verdicts) {
    xml += "    <testcase classname=\"bringup_suite\" name=\"" + xmlText(verdict.check) + "\">";
    std::string const detail = xmlText(verdict.detail);
    switch (verdict.result) {
      case Result::Pass:
        xml += "<system-out>" + detail + "</system-out>";
        break;
      case Result::Fail:
        xml += "<failure message=\"" + detail + "\"/>";
        break;
      case Result::Skip:
        xml += "<skipped message=\"" + detail + "\"/>";
        break;
    }
    xml += "</testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

bool allPassed(std::vector<Verdict> const& verdicts) {
  return std::all_of(verdicts.begin(), verdicts.end(), [](Verdict const& v) { return v.result == Result::Pass; });
}

}  // namespace remote
