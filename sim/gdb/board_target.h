#pragma once
// The virtual board as a GDB target: the server's Target interface over vboard::Board.
//
// The board's own trap stops (entry into AssertionFailure, __assert_func, _exit, a fault or default
// handler) halt it and reach the debugger as stops with the trap's text on its console, as they end
// a run without a debugger; continuing runs on inside the trap, as the chip does (the assertion
// trap's counter keeps growing). A semihosting exit is the program's exit. The board also reports
// each on the log stream.
//
// The chip's debug resources bound what the debugger may set: six breakpoint comparators (the FPB,
// which matches code addresses below 0x20000000 only) for hardware breakpoints, four DWT comparators
// for watchpoints, each over a range whose size is a power of two up to 32 KB, aligned to it.
// Software breakpoints cost no comparator. Each insertion is its own: a software and a hardware
// breakpoint at one address, or a write and a read watchpoint on one range, come and go separately.
// Steps mask interrupts by default, as OpenOCD's `cortex_m maskisr auto`.

#include <ostream>
#include <vector>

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
  unsigned watchpointCount() const override { return kWatchComparators; }
  std::vector<MemoryRegion> memoryRegions() const override;
  bool reversible() const override { return board_.keepsHistory(); }
  Stop reverseStep() override;
  Stop reverseContinue(std::function<bool()> const& haltRequested) override;
  void reset() override;
  std::optional<std::string> monitor(std::string const& command) override;
  std::string monitorHelp() override;

  // Takes out every breakpoint and watchpoint the debugger left, for a board that runs on without it.
  void removeAll();

  static constexpr unsigned kBreakpointComparators = 6;
  static constexpr unsigned kWatchComparators = 4;
  // Host time spent running the board (steps and resumes), not waiting for the debugger.
  double runSeconds() const { return runSeconds_; }

 private:
  // Stop for a run that ended for the board's own reasons.
  std::optional<Stop> stopFor(vboard::RunResult const& result);
  std::string clocks() const;
  std::string pins() const;
  std::string maskInterrupts(std::string const& setting);
  std::string history() const;
  std::string goTo(std::string const& time);
  std::string saveState(std::string const& path) const;
  // The board keeps a breakpoint while any insertion at its address remains.
  bool breakpointAt(uint32_t address) const;

  struct WatchComparator {
    WatchKind kind;
    vboard::Watchpoint watchpoint;
  };

  vboard::Board& board_;
  std::ostream& log_;
  std::vector<uint32_t> software_;  // one entry per insertion
  std::vector<uint32_t> hardware_;
  std::vector<WatchComparator> watchpoints_;
  bool maskWhileStepping_ = true;
  double runSeconds_ = 0;
};

}  // namespace gdb
