#pragma once
// What the GDB server needs from a Cortex-M4F debug target. The virtual board implements it; the
// server's tests implement it with a small fake. All calls come from the server's one thread, and
// only while the core is halted, except resume, which runs the core.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "types.h"

namespace gdb {

// Core registers are the board's enumeration: the integer file, the special registers that MRS/MSR
// reach, FPSCR and the floating-point file as 32 single-precision words (the server pairs them into
// d0-d15).
using vboard::Reg;
using vboard::singleRegister;

enum class BreakpointKind : uint8_t { Software, Hardware };

// Which data accesses stop the core.
enum class WatchKind : uint8_t { Write, Read, Access };

struct Stop {
  enum class Cause : uint8_t {
    Step,          // one instruction was executed
    Breakpoint,    // the core reached a breakpoint address
    Watchpoint,    // a watched data access happened; dataAddress is the accessed address
    Halted,        // the server asked for a halt (the debugger's interrupt)
    Fault,         // the core cannot go on (an instruction fetch from nowhere, a lockup)
    Trap,          // the program failed an assertion, called _exit or entered a fault handler
    Exited,        // the program ended (semihosting exit); exitStatus is its status
    HistoryStart,  // going backwards, the target reached the start of the history it keeps
  };
  Stop(Cause why, WatchKind kind = WatchKind::Write, uint32_t address = 0)
      : cause(why), watchKind(kind), dataAddress(address) {}
  Cause cause;
  WatchKind watchKind = WatchKind::Write;
  uint32_t dataAddress = 0;
  int exitStatus = 0;
  std::string message;  // shown on the debugger's console before the stop, e.g. the trap's text
};

class Target {
 public:
  virtual ~Target() = default;

  virtual uint32_t readRegister(Reg reg) = 0;
  virtual void writeRegister(Reg reg, uint32_t value) = 0;

  // All or nothing: false when any byte of [address, address + length) is not mapped, and then no
  // byte is transferred. The server never passes a range that wraps past 0xFFFFFFFF.
  virtual bool readMemory(uint32_t address, uint8_t* data, uint32_t length) = 0;
  virtual bool writeMemory(uint32_t address, uint8_t const* data, uint32_t length) = 0;

  // Executes one instruction (or enters an exception, as the core would).
  virtual Stop step() = 0;
  // Runs until a breakpoint or watchpoint stops the core or haltRequested() returns true. The target
  // calls haltRequested often enough for an interrupt to feel immediate (the server reads the
  // debugger's Ctrl-C there) and reports Cause::Halted then.
  virtual Stop resume(std::function<bool()> const& haltRequested) = 0;

  // False when the target cannot set this one (no such address, no comparator left).
  virtual bool insertBreakpoint(BreakpointKind kind, uint32_t address) = 0;
  virtual bool removeBreakpoint(BreakpointKind kind, uint32_t address) = 0;
  virtual bool insertWatchpoint(WatchKind kind, uint32_t address, uint32_t length) = 0;
  virtual bool removeWatchpoint(WatchKind kind, uint32_t address, uint32_t length) = 0;

  // How many watchpoints can be set at once.
  virtual unsigned watchpointCount() const = 0;

  // The mapped address ranges, in address order.
  struct MemoryRegion {
    uint32_t start;
    uint32_t size;
    char const* permissions;  // "r", "rw", "rx", "rwx"
  };
  virtual std::vector<MemoryRegion> memoryRegions() const = 0;

  // Going back, for a target that keeps a history of its run: one instruction (or exception entry)
  // back, and back to the most recent breakpoint or watchpoint hit before now (a watchpoint: right
  // after the accessing instruction, which the debugger steps back over). Either ends at the start
  // of the history with Cause::HistoryStart.
  virtual bool reversible() const { return false; }
  virtual Stop reverseStep() { return Stop{Stop::Cause::HistoryStart}; }
  virtual Stop reverseContinue(std::function<bool()> const& /*haltRequested*/) {
    return Stop{Stop::Cause::HistoryStart};
  }

  // System reset; the core stays halted at the reset vector.
  virtual void reset() = 0;

  // The answer to a `monitor` command other than reset and help (e.g. "clocks", "pins"), or nullopt
  // when the target has no such command.
  virtual std::optional<std::string> monitor(std::string const& command) = 0;
  // One line per command that monitor() knows, for `monitor help`.
  virtual std::string monitorHelp() = 0;
};

}  // namespace gdb
