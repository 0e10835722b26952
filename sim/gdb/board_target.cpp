#include "board_target.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace gdb {

namespace {

vboard::Reg BoardRegister(Register reg) {
  auto const n = static_cast<unsigned>(reg);
  if (reg == Register::Fpscr) return vboard::Reg::FPSCR;
  if (n >= static_cast<unsigned>(Register::S0)) {
    return static_cast<vboard::Reg>(static_cast<unsigned>(vboard::Reg::S0) + n - static_cast<unsigned>(Register::S0));
  }
  // R0 to CONTROL are in the same order in both.
  static_assert(static_cast<unsigned>(Register::Control) == static_cast<unsigned>(vboard::Reg::CONTROL));
  return static_cast<vboard::Reg>(n);
}

std::string Megahertz(uint32_t hertz) {
  char text[32];
  std::snprintf(text, sizeof text, "%g MHz", hertz / 1e6);
  return text;
}

// Longest stretch of simulated time one Resume call asks of the board before it asks again.
constexpr vboard::Picoseconds kResumeSlice = vboard::seconds(1);
// Instructions between two looks at the debugger's connection.
constexpr uint64_t kHaltCheckInterval = 20000;

constexpr uint32_t kGpioBase = 0x40020000;
constexpr uint32_t kGpioStride = 0x400;
constexpr uint32_t kModer = 0x00;
constexpr uint32_t kIdr = 0x10;
constexpr uint32_t kOdr = 0x14;

}  // namespace

BoardTarget::BoardTarget(vboard::Board& board, std::ostream& log) : _board(board), _log(log) {
  for (char const* name : {"AssertionFailure", "__assert_func", "_exit"}) {
    if (auto const address = _board.symbol(name)) _trapEntries.insert(*address & ~1u);
  }
}

uint32_t BoardTarget::ReadRegister(Register reg) { return _board.reg(BoardRegister(reg)); }

void BoardTarget::WriteRegister(Register reg, uint32_t value) { _board.setReg(BoardRegister(reg), value); }

bool BoardTarget::ReadMemory(uint32_t address, uint8_t* data, uint32_t length) {
  try {
    std::vector<uint8_t> const bytes = _board.readMemory(address, length);
    std::copy(bytes.begin(), bytes.end(), data);
    return true;
  } catch (std::out_of_range const&) {
    return false;
  }
}

bool BoardTarget::WriteMemory(uint32_t address, uint8_t const* data, uint32_t length) {
  // Peripheral registers take whole-word writes; memory takes any bytes.
  if (length == 4 && address % 4 == 0 && _board.mapped(address)) {
    try {
      _board.write32(address, data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24));
      return true;
    } catch (std::out_of_range const&) {
      return false;
    }
  }
  try {
    _board.writeMemory(address, std::vector<uint8_t>(data, data + length));
    return true;
  } catch (std::out_of_range const&) {
    return false;
  }
}

std::optional<Stop> BoardTarget::StopFor(vboard::RunResult const& result) {
  switch (result.reason) {
    case vboard::StopReason::Breakpoint: return Stop{Stop::Cause::Breakpoint};
    case vboard::StopReason::Watchpoint: {
      auto const hit = _board.lastWatchpointHit();
      Stop stop{Stop::Cause::Watchpoint};
      if (hit) {
        stop.watchKind = hit->write ? WatchKind::Write : WatchKind::Read;
        stop.dataAddress = hit->address;
      }
      return stop;
    }
    case vboard::StopReason::Lockup:
    case vboard::StopReason::Exit:
      if (auto const trap = _board.lastTrap()) _log << "vboard: " << trap->description << '\n';
      return Stop{Stop::Cause::Fault};
    case vboard::StopReason::Trap:
      if (auto const trap = _board.lastTrap()) _log << "vboard: " << trap->description << '\n';
      // A trap entry (or a handler entered) where the debugger also wants to stop.
      if (_breakpoints.count(result.pc & ~1u) != 0) return Stop{Stop::Cause::Breakpoint};
      return std::nullopt;
    case vboard::StopReason::Limit:
    case vboard::StopReason::Address:
    case vboard::StopReason::Condition:
      return std::nullopt;
  }
  return std::nullopt;
}

Stop BoardTarget::Step() { return StopFor(_board.step()).value_or(Stop{Stop::Cause::Step}); }

Stop BoardTarget::Resume(std::function<bool()> const& haltRequested) {
  for (;;) {
    vboard::RunResult const result = _board.runUntil(haltRequested, kResumeSlice, kHaltCheckInterval);
    if (result.reason == vboard::StopReason::Condition) return Stop{Stop::Cause::Halted};
    if (auto const stop = StopFor(result)) return *stop;
  }
}

bool BoardTarget::InsertBreakpoint(BreakpointKind, uint32_t address) {
  address &= ~1u;
  if (!_board.mapped(address)) return false;
  // The board already stops at its trap entries; a breakpoint of its own there as well trips the
  // emulator's translation cache. The trap stop is reported as the breakpoint instead.
  if (_trapEntries.count(address) == 0) _board.addBreakpoint(address);
  _breakpoints.insert(address);
  return true;
}

bool BoardTarget::RemoveBreakpoint(BreakpointKind, uint32_t address) {
  address &= ~1u;
  if (_breakpoints.erase(address) == 0) return false;
  if (_trapEntries.count(address) == 0) _board.removeBreakpoint(address);
  return true;
}

bool BoardTarget::InsertWatchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  vboard::Watchpoint watchpoint;
  watchpoint.address = address;
  watchpoint.length = length;
  watchpoint.onRead = kind != WatchKind::Write;
  watchpoint.onWrite = kind != WatchKind::Read;
  _board.addWatchpoint(watchpoint);
  _watchpoints.insert(address);
  return true;
}

bool BoardTarget::RemoveWatchpoint(WatchKind, uint32_t address, uint32_t) {
  // The board takes out every watchpoint at the address: the debugger sets one per address.
  if (_watchpoints.erase(address) == 0) return false;
  _board.removeWatchpoint(address);
  return true;
}

void BoardTarget::RemoveAll() {
  for (uint32_t address : _breakpoints) {
    if (_trapEntries.count(address) == 0) _board.removeBreakpoint(address);
  }
  for (uint32_t address : _watchpoints) _board.removeWatchpoint(address);
  _breakpoints.clear();
  _watchpoints.clear();
}

void BoardTarget::Reset() { _board.reset(); }

std::optional<std::string> BoardTarget::Monitor(std::string const& command) {
  if (command == "clocks") return Clocks();
  if (command == "pins") return Pins();
  if (command == "time") {
    return vboard::formatTime(_board.now()) + " since reset, " + std::to_string(_board.cycles()) + " instructions\n";
  }
  if (command == "trap") {
    auto const trap = _board.lastTrap();
    return trap ? trap->description + "\n" : std::string("no trap since reset\n");
  }
  return std::nullopt;
}

std::string BoardTarget::MonitorHelp() {
  return "clocks  the clock tree: source, SYSCLK, HCLK, PCLK1, PCLK2\n"
         "pins    every pin that is not a plain input, with its mode and level\n"
         "time    simulated time and instructions since reset\n"
         "trap    the last trap the board saw (assertion, _exit, fault, default handler)\n";
}

std::string BoardTarget::Clocks() const {
  vboard::ClockTree const tree = _board.clocks();
  char const* const source = tree.source == vboard::ClockSource::Hsi   ? "HSI"
                             : tree.source == vboard::ClockSource::Hse ? "HSE"
                                                                       : "PLL";
  return std::string("SYSCLK ") + Megahertz(tree.sysclk) + " from " + source + "\nHCLK   " + Megahertz(tree.hclk) +
         "\nPCLK1  " + Megahertz(tree.pclk1) + "\nPCLK2  " + Megahertz(tree.pclk2) + "\n";
}

std::string BoardTarget::Pins() const {
  static char const* const kModes[] = {"input", "output", "alternate", "analog"};
  std::string text;
  for (unsigned port = 0; port < 9; ++port) {
    uint32_t const base = kGpioBase + port * kGpioStride;
    uint32_t const moder = _board.read32(base + kModer);
    uint32_t const odr = _board.read32(base + kOdr);
    uint32_t const idr = _board.read32(base + kIdr);
    for (unsigned bit = 0; bit < 16; ++bit) {
      unsigned const mode = (moder >> (2 * bit)) & 3;
      if (mode == 0 && (odr & (1u << bit)) == 0) continue;
      bool const high = mode == 1 ? (odr >> bit) & 1 : (idr >> bit) & 1;
      text += vboard::pinName(static_cast<uint8_t>(port * 16 + bit)) + "  " + kModes[mode] + (high ? "  high\n" : "  low\n");
    }
  }
  return text.empty() ? "every pin is an input at its reset level\n" : text;
}

}  // namespace gdb
