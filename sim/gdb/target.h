#pragma once
// What the GDB server needs from a Cortex-M4F debug target. The virtual board implements it; the
// server's tests implement it with a small fake. All calls come from the server's one thread, and
// only while the core is halted, except Resume, which runs the core.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace gdb {

// Core registers as the debugger sees them: the integer file, the special registers that MRS/MSR
// reach, and the floating-point file as 32 single-precision words (the server pairs them into d0-d15).
enum class Register : uint8_t {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
  Sp, Lr, Pc, Xpsr,
  Msp, Psp, Primask, Basepri, Faultmask, Control,
  S0,
  Fpscr = S0 + 32,
};

constexpr Register SingleRegister(unsigned n) { return static_cast<Register>(static_cast<unsigned>(Register::S0) + n); }

enum class BreakpointKind : uint8_t { Software, Hardware };

// Which data accesses stop the core.
enum class WatchKind : uint8_t { Write, Read, Access };

struct Stop {
  enum class Cause : uint8_t {
    Step,        // one instruction was executed
    Breakpoint,  // the core reached a breakpoint address
    Watchpoint,  // a watched data access happened; dataAddress is the accessed address
    Halted,      // the server asked for a halt (the debugger's interrupt)
    Fault,       // the core cannot go on (an instruction fetch from nowhere, a lockup)
  };
  Cause cause;
  WatchKind watchKind = WatchKind::Write;
  uint32_t dataAddress = 0;
};

class Target {
 public:
  virtual ~Target() = default;

  virtual uint32_t ReadRegister(Register reg) = 0;
  virtual void WriteRegister(Register reg, uint32_t value) = 0;

  // All or nothing: false when any byte of [address, address + length) is not mapped, and then no
  // byte is transferred. The server never passes a range that wraps past 0xFFFFFFFF.
  virtual bool ReadMemory(uint32_t address, uint8_t* data, uint32_t length) = 0;
  virtual bool WriteMemory(uint32_t address, uint8_t const* data, uint32_t length) = 0;

  // Executes one instruction (or enters an exception, as the core would).
  virtual Stop Step() = 0;
  // Runs until a breakpoint or watchpoint stops the core or haltRequested() returns true. The target
  // calls haltRequested often enough for an interrupt to feel immediate (the server reads the
  // debugger's Ctrl-C there) and reports Cause::Halted then.
  virtual Stop Resume(std::function<bool()> const& haltRequested) = 0;

  // False when the target cannot set this one (no such address, no comparator left).
  virtual bool InsertBreakpoint(BreakpointKind kind, uint32_t address) = 0;
  virtual bool RemoveBreakpoint(BreakpointKind kind, uint32_t address) = 0;
  virtual bool InsertWatchpoint(WatchKind kind, uint32_t address, uint32_t length) = 0;
  virtual bool RemoveWatchpoint(WatchKind kind, uint32_t address, uint32_t length) = 0;

  // System reset; the core stays halted at the reset vector.
  virtual void Reset() = 0;

  // The answer to a `monitor` command other than reset and help (e.g. "clocks", "pins"), or nullopt
  // when the target has no such command.
  virtual std::optional<std::string> Monitor(std::string const& command) = 0;
  // One line per command that Monitor knows, for `monitor help`.
  virtual std::string MonitorHelp() = 0;
};

}  // namespace gdb
