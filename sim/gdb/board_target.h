#pragma once
// The virtual board as a GDB target: the server's Target interface over vboard::Board.
//
// The board runs as the chip does under a debug probe: its own trap stops (entry into
// AssertionFailure, _exit, a default handler) do not halt it, because on the chip those are endless
// loops that the firmware simply stays in; the debugger sees them when it interrupts. The board
// reports them on the log stream as they happen.

#include <ostream>
#include <set>

#include "board.h"
#include "target.h"

namespace gdb {

class BoardTarget : public Target {
 public:
  BoardTarget(vboard::Board& board, std::ostream& log);

  uint32_t ReadRegister(Register reg) override;
  void WriteRegister(Register reg, uint32_t value) override;
  bool ReadMemory(uint32_t address, uint8_t* data, uint32_t length) override;
  bool WriteMemory(uint32_t address, uint8_t const* data, uint32_t length) override;
  Stop Step() override;
  Stop Resume(std::function<bool()> const& haltRequested) override;
  bool InsertBreakpoint(BreakpointKind kind, uint32_t address) override;
  bool RemoveBreakpoint(BreakpointKind kind, uint32_t address) override;
  bool InsertWatchpoint(WatchKind kind, uint32_t address, uint32_t length) override;
  bool RemoveWatchpoint(WatchKind kind, uint32_t address, uint32_t length) override;
  void Reset() override;
  std::optional<std::string> Monitor(std::string const& command) override;
  std::string MonitorHelp() override;

  // Takes out every breakpoint and watchpoint the debugger left, for a board that runs on without it.
  void RemoveAll();

 private:
  // Stop for a run that ended for the board's own reasons.
  std::optional<Stop> StopFor(vboard::RunResult const& result);
  std::string Clocks() const;
  std::string Pins() const;

  vboard::Board& _board;
  std::ostream& _log;
  // Entries of AssertionFailure, __assert_func and _exit: the board stops there by itself.
  std::set<uint32_t> _trapEntries;
  std::set<uint32_t> _breakpoints;
  std::set<uint32_t> _watchpoints;
};

}  // namespace gdb
