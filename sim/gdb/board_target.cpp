/*
 * Carries a debugger's requests to the simulated board and puts the board's answers in the
 * debugger's terms. The calls that run the board add their host time to runSeconds_ and pass the
 * result through stopFor, which yields a stop to report or nothing, in which case the caller
 * chooses what happens next. Breakpoints and watchpoints are recorded here as well as set in the
 * board: the records enforce the comparator limits, tell stopFor which kind of watchpoint was hit
 * and tell removeAll what to take out. Text commands enter through monitor, which answers them
 * itself or through a helper.
 */
#include "board_target.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "options.h"
#include "stm32f4_map.h"

namespace gdb {

namespace {

// %g drops trailing zeros: 168000000 gives "168 MHz" and 32768 gives "0.032768 MHz".
std::string megahertz(uint32_t hertz) {
  char text[32];
  std::snprintf(text, sizeof text, "%g MHz", hertz / 1e6);
  return text;
}

// Longest stretch of simulated time one resume call asks of the board before it asks again.
constexpr vboard::Picoseconds kResumeSlice = vboard::seconds(1);
// Instructions between two looks at the debugger's connection.
constexpr uint64_t kHaltCheckInterval = 20000;


}  // namespace

BoardTarget::BoardTarget(vboard::Board& board, std::ostream& log) : board_(board), log_(log) {}

uint32_t BoardTarget::readRegister(Reg reg) { return board_.reg(reg); }

void BoardTarget::writeRegister(Reg reg, uint32_t value) { board_.setReg(reg, value); }

// The bytes are copied out only after the whole read has succeeded, so on an out_of_range failure
// the caller's buffer is unchanged.
bool BoardTarget::readMemory(uint32_t address, uint8_t* data, uint32_t length) {
  try {
    std::vector<uint8_t> const bytes = board_.readMemory(address, length);
    std::copy(bytes.begin(), bytes.end(), data);
    return true;
  } catch (std::out_of_range const&) {
    return false;
  }
}

bool BoardTarget::writeMemory(uint32_t address, uint8_t const* data, uint32_t length) {
  // Peripheral registers take whole-word writes; memory takes any bytes.
  if (length == 4 && address % 4 == 0 && board_.mapped(address)) {
    try {
      // Assembles the word little-endian: bytes 78 56 34 12 become 0x12345678. The top byte is
      // widened to unsigned before the shift, since a value of 0x80 or more shifted by 24 does not
      // fit a signed int.
      board_.write32(address, data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24));
      return true;
    } catch (std::out_of_range const&) {
      return false;
    }
  }
  try {
    board_.writeMemory(address, std::vector<uint8_t>(data, data + length));
    return true;
  } catch (std::out_of_range const&) {
    return false;
  }
}

// Translates a board result into a debugger stop. An empty answer means the board returned for a
// reason the debugger need not hear of: resume then keeps running, while the stepping calls report
// a finished step. Exits, traps and lockups are also written to the log.
std::optional<Stop> BoardTarget::stopFor(vboard::RunResult const& result) {
  switch (result.reason) {
    case vboard::StopReason::Breakpoint: return Stop{Stop::Cause::Breakpoint};
    case vboard::StopReason::Watchpoint: {
      auto const hit = board_.lastWatchpointHit();
      Stop stop{Stop::Cause::Watchpoint};
      if (hit) {
        stop.dataAddress = hit->address;
        // The fallback when no recorded comparator matches: the direction of the access itself.
        stop.watchKind = hit->write ? WatchKind::Write : WatchKind::Read;
        // The comparator that matched tells the kind: an access watchpoint reports as one.
        for (auto const& c : watchpoints_) {
          vboard::Watchpoint const& w = c.watchpoint;
          // One unsigned comparison checks both ends of the range. For a watchpoint at 0x20000010
          // of length 4, a hit at 0x20000012 gives 2 and matches, while 0x2000000C wraps to
          // 0xFFFFFFFC and does not. With overlapping watchpoints, the one inserted first wins.
          if (hit->address - w.address < w.length && (hit->write ? w.onWrite : w.onRead)) {
            stop.watchKind = c.kind;
            break;
          }
        }
      }
      return stop;
    }
    case vboard::StopReason::Exit: {
      Stop stop{Stop::Cause::Exited};
      stop.exitStatus = board_.exitStatus().value_or(0);
      stop.message = "vboard: semihosting exit, status " + std::to_string(stop.exitStatus);
      log_ << stop.message << '\n';
      return stop;
    }
    case vboard::StopReason::Lockup:
    case vboard::StopReason::Trap: {
      Stop stop{result.reason == vboard::StopReason::Lockup ? Stop::Cause::Fault : Stop::Cause::Trap};
      if (auto const trap = board_.lastTrap()) stop.message = "vboard: " + trap->description;
      log_ << stop.message << '\n';
      return stop;
    }
    case vboard::StopReason::HistoryStart: return Stop{Stop::Cause::HistoryStart};
    // Limit is what resume sees when a slice of simulated time runs out. Condition is the halt
    // request, which resume and reverseContinue handle before they call stopFor.
    case vboard::StopReason::Limit:
    case vboard::StopReason::Stall:  // the adapter's board does not stop at stalls
    case vboard::StopReason::Address:
    case vboard::StopReason::Condition:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// Adds the host time of one run to a total.
class RunTimer {
 public:
  // Keeps a reference, so the total must outlive the timer. The destructor does the adding, which
  // covers every return path of the function that holds the timer, and exceptions that unwind
  // through it.
  explicit RunTimer(double& total) : total_(total) {}
  ~RunTimer() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  RunTimer(RunTimer const&) = delete;
  RunTimer& operator=(RunTimer const&) = delete;

 private:
  double& total_;
  std::chrono::steady_clock::time_point const start_ = std::chrono::steady_clock::now();
};

}  // namespace

Stop BoardTarget::step() {
  RunTimer const timer(runSeconds_);
  // A step that ran into a breakpoint, watchpoint, trap or exit reports that instead of a plain
  // step.
  return stopFor(board_.step(maskWhileStepping_)).value_or(Stop{Stop::Cause::Step});
}

// Runs slice after slice until there is something to report. A program that never stops by itself
// is left only through haltRequested, which the board is given to poll during each slice.
Stop BoardTarget::resume(std::function<bool()> const& haltRequested) {
  RunTimer const timer(runSeconds_);
  for (;;) {
    vboard::RunResult const result = board_.runUntil(haltRequested, kResumeSlice, kHaltCheckInterval);
    // Tested before stopFor, which answers nothing for Condition: the loop would otherwise start
    // another slice and miss the halt.
    if (result.reason == vboard::StopReason::Condition) return Stop{Stop::Cause::Halted};
    if (auto const stop = stopFor(result)) return *stop;
  }
}

Stop BoardTarget::reverseStep() {
  RunTimer const timer(runSeconds_);
  return stopFor(board_.reverseStep()).value_or(Stop{Stop::Cause::Step});
}

// Unlike resume, this makes a single call with no time slice. A halt request is again picked out
// first, since the fallback below would report it as a finished step.
Stop BoardTarget::reverseContinue(std::function<bool()> const& haltRequested) {
  RunTimer const timer(runSeconds_);
  vboard::RunResult const result = board_.reverseContinue(haltRequested);
  if (result.reason == vboard::StopReason::Condition) return Stop{Stop::Cause::Halted};
  return stopFor(result).value_or(Stop{Stop::Cause::Step});
}

namespace {

// The FPB of the Cortex-M4 compares code addresses only.
constexpr uint32_t kCodeRegionEnd = 0x20000000;
// DWT_MASKn takes 0 to 15 on the M4: a comparator covers at most 2^15 bytes.
constexpr uint32_t kLargestWatchedRange = 1u << 15;

}  // namespace

// Looks in both lists, because the same address can hold a software and a hardware breakpoint at
// once.
bool BoardTarget::breakpointAt(uint32_t address) const {
  return std::count(software_.begin(), software_.end(), address) +
             std::count(hardware_.begin(), hardware_.end(), address) >
         0;
}

bool BoardTarget::insertBreakpoint(BreakpointKind kind, uint32_t address) {
  // Bit 0 of a Thumb code address marks the instruction set, not a location: 0x08000101 means the
  // instruction at 0x08000100. removeBreakpoint clears it too, so both forms find the same entry.
  address &= ~1u;
  if (!board_.mapped(address)) return false;
  if (kind == BreakpointKind::Hardware) {
    // Only hardware breakpoints are bound by the comparator count and the code region; software
    // ones may sit at any mapped address, RAM included.
    if (hardware_.size() == kBreakpointComparators || address >= kCodeRegionEnd) return false;
    hardware_.push_back(address);
  } else {
    software_.push_back(address);
  }
  board_.addBreakpoint(address);
  return true;
}

bool BoardTarget::removeBreakpoint(BreakpointKind kind, uint32_t address) {
  address &= ~1u;
  auto& list = kind == BreakpointKind::Hardware ? hardware_ : software_;
  auto const it = std::find(list.begin(), list.end(), address);
  if (it == list.end()) return false;
  list.erase(it);
  // The entry must be erased before this test, or it would find itself. The board's breakpoint
  // goes only with the last entry for the address, so removing a software breakpoint leaves a
  // hardware one there working.
  if (!breakpointAt(address)) board_.removeBreakpoint(address);
  return true;
}

bool BoardTarget::insertWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  // A power of two shares no bits with the number below it: 8 & 7 is 0, but 6 & 5 is 4. Zero is
  // excluded first, which also keeps the modulo in the next test from dividing by zero.
  bool const powerOfTwo = length != 0 && (length & (length - 1)) == 0;
  // The range must start at a multiple of its length, as DWT comparators match by ignoring low
  // address bits: 8 bytes at 0x20000004 are refused, at 0x20000008 accepted.
  if (watchpoints_.size() == kWatchComparators || !powerOfTwo || length > kLargestWatchedRange ||
      address % length != 0) {
    return false;
  }
  vboard::Watchpoint watchpoint;
  watchpoint.address = address;
  watchpoint.length = length;
  // Each direction is excluded only by the opposite kind, so an access watchpoint sets both.
  watchpoint.onRead = kind != WatchKind::Write;
  watchpoint.onWrite = kind != WatchKind::Read;
  board_.addWatchpoint(watchpoint);
  watchpoints_.push_back({kind, watchpoint});
  return true;
}

bool BoardTarget::removeWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  // Kind, address and length must all match, so a read and a write watchpoint on the same range
  // are removed separately.
  auto const it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](WatchComparator const& c) {
    return c.kind == kind && c.watchpoint.address == address && c.watchpoint.length == length;
  });
  if (it == watchpoints_.end()) return false;
  // The board is told first, because erasing the entry destroys the watchpoint that the iterator
  // refers to.
  board_.removeWatchpoint(it->watchpoint);
  watchpoints_.erase(it);
  return true;
}

void BoardTarget::removeAll() {
  // The lists say what has to be taken out of the board, so they are cleared only afterwards.
  for (uint32_t address : software_) board_.removeBreakpoint(address);
  for (uint32_t address : hardware_) board_.removeBreakpoint(address);
  for (auto const& c : watchpoints_) board_.removeWatchpoint(c.watchpoint);
  software_.clear();
  hardware_.clear();
  watchpoints_.clear();
}

std::vector<Target::MemoryRegion> BoardTarget::memoryRegions() const {
  std::vector<MemoryRegion> regions;
  for (vboard::MappedRange const& r : board_.mappedRanges()) {
    regions.push_back({r.base, r.size, r.writable ? (r.executable ? "rwx" : "rw") : (r.executable ? "rx" : "r")});
  }
  return regions;
}

void BoardTarget::reset() { board_.reset(); }

// An empty result means the command is not known here, which differs from a known command that
// answers with an error text.
std::optional<std::string> BoardTarget::monitor(std::string const& command) {
  if (command == "clocks") return clocks();
  // OpenOCD's spelling is taken too, so that one script serves both boards.
  for (std::string const prefix : {"maskisr", "cortex_m maskisr"}) {
    // Matches the bare command or one followed by a space, so "maskisrx" is not taken. The clamp
    // lets the bare form yield an empty setting: "maskisr" has 7 characters, and substr(8) would
    // throw.
    if (command == prefix || command.rfind(prefix + " ", 0) == 0)
      return maskInterrupts(command.substr(std::min(command.size(), prefix.size() + 1)));
  }
  if (command == "pins") return pins();
  if (command == "history") return history();
  // 11 is the length of "save-state " with its space. Without the space and a path, the command
  // counts as unknown.
  if (command.rfind("save-state ", 0) == 0) return saveState(command.substr(11));
  if (command == "goto" || command.rfind("goto ", 0) == 0)
    return goTo(command.substr(std::min<size_t>(5, command.size())));
  if (command == "time") {
    return vboard::formatTime(board_.now()) + " since reset, " + std::to_string(board_.instructions()) + " instructions\n";
  }
  if (command == "trap") {
    auto const trap = board_.lastTrap();
    if (!trap) {
      return "no trap since reset\n";
    }
    // The lines the timeline shows under the trap: where it was called from, the fault flags.
    std::string text = trap->description + "\n";
    for (std::string const& line : vboard::trapDetails(*trap, [this](uint32_t a) { return board_.codeLocation(a); })) {
      text += "  " + line + "\n";
    }
    return text;
  }
  return std::nullopt;
}

// An empty setting changes nothing and reports the current mode; an unknown word is refused and
// leaves the mode as it was.
std::string BoardTarget::maskInterrupts(std::string const& setting) {
  if (setting == "auto") {
    maskWhileStepping_ = true;
  } else if (setting == "off") {
    maskWhileStepping_ = false;
  } else if (!setting.empty()) {
    return "maskisr takes auto (interrupts wait while the core steps) or off\n";
  }
  return maskWhileStepping_ ? "maskisr auto: pending interrupts wait while the core steps\n"
                            : "maskisr off: a step takes a pending interrupt first\n";
}

std::string BoardTarget::history() const {
  if (!board_.keepsHistory()) {
    return "the board keeps no history\n";
  }
  auto const list = board_.checkpoints();
  char total[32];
  // Counts in units of 1048576 bytes: 3670016 bytes print as 3.5 MB. The sizes of single
  // checkpoints below are whole KB, rounded down.
  std::snprintf(total, sizeof total, "%.1f MB", static_cast<double>(board_.historyBytes()) / (1 << 20));
  std::string text = std::to_string(list.size()) + " checkpoints in " + total + ", from " +
                     vboard::formatTime(list.front().time) + " to " + vboard::formatTime(board_.historyEnd()) +
                     "; the board at " + vboard::formatTime(board_.now()) +
                     (board_.inPast() ? " (in the past)\n" : " (the end)\n");
  for (vboard::HistoryCheckpoint const& c : list) {
    text += "  " + vboard::formatTime(c.time) + "  " + std::to_string(c.instructions) + " instructions  " +
            std::to_string(c.bytes / 1024) + " KB\n";
  }
  return text;
}

std::string BoardTarget::goTo(std::string const& time) {
  if (!board_.keepsHistory()) {
    return "the board keeps no history\n";
  }
  vboard::Picoseconds at = 0;
  try {
    at = vboard::parseTime("goto " + time, time);
  } catch (vboard::UsageError const& e) {
    // A time that cannot be parsed is answered with the parser's message, and the board has not
    // moved.
    return std::string(e.what()) + "\n";
  }
  board_.goTo(at);
  // GDB keeps the registers it read before the command: `flushregs` reads them again.
  return "at " + vboard::formatTime(board_.now()) + ", " + std::to_string(board_.instructions()) +
         " instructions (flushregs shows its registers)\n";
}

// Any standard exception becomes the reply text, so a failed save does not end the debugging
// session.
std::string BoardTarget::saveState(std::string const& path) const {
  try {
    board_.saveState(path);
  } catch (std::exception const& e) {
    return std::string("not saved: ") + e.what() + "\n";
  }
  return "saved the board at " + vboard::formatTime(board_.now()) + " to " + path + " (vboard IMAGE --load-state " +
         path + " goes on from there)\n";
}

// This text is separate from the tests in monitor, so a new command has to be added in both
// places.
std::string BoardTarget::monitorHelp() {
  return "clocks  the clock tree: source, SYSCLK, HCLK, PCLK1, PCLK2\n"
         "maskisr [auto|off]  whether steps mask interrupts (auto, the default) or take them (off)\n"
         "goto TIME  to that moment of the board's history (e.g. goto 1.25ms), then flushregs\n"
         "history the checkpoints of the board's history, what they take, where the board stands\n"
         "pins    every pin that is not a plain input, with its mode and level\n"
         "save-state FILE  the whole board as it stands, for vboard --load-state FILE\n"
         "time    simulated time and instructions since reset\n"
         "trap    the last trap the board saw (assertion, _exit, fault, default handler)\n";
}

std::string BoardTarget::clocks() const {
  vboard::ClockTree const tree = board_.clocks();
  return std::string("SYSCLK ") + megahertz(tree.sysclk) + " from " + vboard::clockSourceName(tree.source) + "\nHCLK   " + megahertz(tree.hclk) +
         "\nPCLK1  " + megahertz(tree.pclk1) + "\nPCLK2  " + megahertz(tree.pclk2) + "\n";
}

std::string BoardTarget::pins() const {
  static char const* const kModes[] = {"input", "output", "alternate", "analog"};
  std::string text;
  namespace gpio = stm32f4::gpio;
  for (unsigned port = 0; port < gpio::kPorts; ++port) {
    uint32_t const base = gpio::Port(port);
    uint32_t const moder = board_.read32(base + gpio::MODER);
    uint32_t const odr = board_.read32(base + gpio::ODR);
    uint32_t const idr = board_.read32(base + gpio::IDR);
    for (unsigned bit = 0; bit < 16; ++bit) {
      unsigned const mode = gpio::Mode(bit).Of(moder);
      // Skips inputs whose output latch is 0. An input with its ODR bit set is still listed,
      // because it is no longer in the reset state.
      if (mode == 0 && (odr & (1u << bit)) == 0) continue;
      // An output shows the level it is told to drive, from ODR; the other modes show the level
      // read at the pin, from IDR.
      bool const high = mode == 1 ? (odr >> bit) & 1 : (idr >> bit) & 1;
      // Pins are numbered across ports, 16 to each: bit 12 of port 3 is pin 60.
      text += vboard::pinName(static_cast<uint8_t>(port * 16 + bit)) + "  " + kModes[mode] + (high ? "  high\n" : "  low\n");
    }
  }
  return text.empty() ? "every pin is an input at its reset level\n" : text;
}

}  // namespace gdb
