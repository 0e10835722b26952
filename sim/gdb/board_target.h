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

  uint32_t readRegister(Reg reg) override;
  void writeRegister(Reg reg, uint32_t value) override;
  bool readMemory(uint32_t address, uint8_t* data, uint32_t length) override;
  bool writeMemory(uint32_t address, uint8_t const* data, uint32_t length) override;
  Stop step() override;
  Stop resume(std::function<bool()> const& haltRequested) override;
  bool insertBreakpoint(BreakpointKind kind, uint32_t address) override;
  bool removeBreakpoint(BreakpointKind kind, uint32_t address) override;
  bool insertWatchpoint(WatchKind kind, uint32_t address, uint32_t length) override;
  bool removeWatchpoint(WatchKind kind, uint32_t address, uint32_t length) override;
  void reset() override;
  std::optional<std::string> monitor(std::string const& command) override;
  std::string monitorHelp() override;

  // Takes out every breakpoint and watchpoint the debugger left, for a board that runs on without it.
  void removeAll();

 private:
  // Stop for a run that ended for the board's own reasons.
  std::optional<Stop> stopFor(vboard::RunResult const& result);
  std::string clocks() const;
  std::string pins() const;

  vboard::Board& board_;
  std::ostream& log_;
  std::set<uint32_t> breakpoints_;
  std::set<uint32_t> watchpoints_;
};

}  // namespace gdb
