#pragma once
// The virtual board as a GDB target: the server's Target interface over vboard::Board.
//
// The board's own trap stops (entry into AssertionFailure, __assert_func, _exit, a fault or default
// handler) halt it and reach the debugger as stops with the trap's text on its console, as they end
// a run without a debugger; continuing runs on inside the trap. A semihosting exit is the program's
// exit. The board also reports each on the log stream.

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
  // Host time spent running the board (steps and resumes), not waiting for the debugger.
  double runSeconds() const { return runSeconds_; }

 private:
  // Stop for a run that ended for the board's own reasons.
  std::optional<Stop> stopFor(vboard::RunResult const& result);
  std::string clocks() const;
  std::string pins() const;

  vboard::Board& board_;
  std::ostream& log_;
  std::set<uint32_t> breakpoints_;
  std::set<uint32_t> watchpoints_;
  double runSeconds_ = 0;
};

}  // namespace gdb
