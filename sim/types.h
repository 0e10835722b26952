#pragma once
// The types the board, its parts and its users share: time, options, registers, the record of what
// happened and why a run stopped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vboard {

// Simulated time in picoseconds.
using Picoseconds = uint64_t;
constexpr Picoseconds nanoseconds(uint64_t n) { return n * 1000u; }
constexpr Picoseconds microseconds(uint64_t n) { return n * 1000000u; }
constexpr Picoseconds milliseconds(uint64_t n) { return n * 1000000000u; }
constexpr Picoseconds seconds(uint64_t n) { return n * 1000000000000u; }
std::string formatTime(Picoseconds time);  // "1.000125 ms"

// A bad image or a bad option: the message is one line, fit for the user.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A saved state the board must not run: of another image, board version, format or board options,
// damaged, or bytes that do not hold the fields they are read into.
struct StateError : LoadError {
  using LoadError::LoadError;
};

enum class OscillatorFault { HsiDead, HseDead, PllDead };

// A register bit held at a fixed level, whatever the firmware writes or the model computes.
struct StuckBit {
  std::string peripheral;  // "RCC", "FLASH", "GPIOF", "SYSTICK", "SCB", "DWT", ...
  std::string reg;         // "CR", "ODR", ...
  unsigned bit = 0;
  bool level = false;
};

struct BoardOptions {
  std::vector<OscillatorFault> faults;
  std::vector<StuckBit> stuck;
  bool recordMmio = true;  // keep the peripheral access log (at most kMmioLogLimit entries)
  bool stopAtStall = false;  // end a run with StopReason::Stall once the core is seen stalled
};

// A history the board keeps to go back in: checkpoints every `interval` of simulated time, all of
// them together in at most `budget` bytes (older ones thinned first).
struct HistoryOptions {
  Picoseconds interval = milliseconds(10);
  uint64_t budget = uint64_t{256} << 20;
};

// How long the core must poll one register without progress to count as stalled.
constexpr uint64_t kStallAfterMs = 100;

// What the board keeps in memory of a run (observers of the history see everything).
constexpr size_t kMmioLogLimit = 1000000;
constexpr size_t kEdgeHistoryLimit = 1000000;
constexpr size_t kEventHistoryLimit = 100000;  // distinct events; repeats only count
constexpr size_t kTrapHistoryLimit = 10000;    // of them traps, the largest records
constexpr size_t kConsoleLimit = 1 << 20;       // bytes of semihosting output kept
constexpr size_t kSerialHistoryLimit = 1 << 20;  // bytes sent on USART6 kept

// Core registers, numbered as GDB's ARM M-profile target description orders them.
enum class Reg : unsigned {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC,
  XPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL,
  FPSCR,
  S0,  // S0 .. S31 follow in order: Reg(unsigned(Reg::S0) + n)
  Count = S0 + 32
};
constexpr Reg singleRegister(unsigned n) { return static_cast<Reg>(static_cast<unsigned>(Reg::S0) + n); }

enum class ClockSource { Hsi, Hse, Pll };
char const* clockSourceName(ClockSource source);  // "HSI", "HSE", "PLL"

struct ClockTree {
  ClockSource source = ClockSource::Hsi;
  uint32_t sysclk = 0;
  uint32_t hclk = 0;
  uint32_t pclk1 = 0;
  uint32_t pclk2 = 0;

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.source, self.sysclk, self.hclk, self.pclk1, self.pclk2);
  }
};

// A change of a pin's driven level. A pin is driven while it is a general-purpose output.
struct PinEdge {
  Picoseconds time = 0;
  uint8_t pin = 0;  // port * 16 + bit (PA_0 = 0, PF_6 = 86)
  bool driven = false;
  bool high = false;

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.time, self.pin, self.driven, self.high);
  }
};
std::string pinName(uint8_t pin);  // "PF6"

// A byte the firmware sent on USART6, at the start of its start bit.
struct SerialByte {
  Picoseconds time = 0;
  uint8_t byte = 0;

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.time, self.byte);
  }
};

struct MmioAccess {
  Picoseconds time = 0;
  bool write = false;
  uint32_t address = 0;
  uint8_t size = 0;     // bytes
  uint32_t value = 0;   // the value read, or the value the program wrote
  uint32_t pc = 0;      // the instruction that made it (its block's start if the board cannot tell)
  std::string reg;      // "RCC.CR", "GPIOF.ODR"; empty for memory behind a gate (backup SRAM)

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.time, self.write, self.address, self.size, self.value, self.pc, self.reg);
  }
};

enum class EventKind {
  Reset,
  ClockTree,      // the clock tree changed (text: the new tree)
  TickStarted,    // SysTick counting with its interrupt enabled
  Trap,
  BoardError,     // the firmware broke a rule of the chip (too few wait states, a bus limit, ...)
  Warning,        // something the chip tolerates but is worth knowing (a write to an unclocked port)
  FlashStore,     // a store into flash: nothing changed, PGSERR set
  Semihosting,    // the image's exit through semihosting
  Stall,          // the core makes no progress: it polls one register in a short loop (text: where)
};


enum class TrapKind {
  AssertionFailure,  // file text and line from the trap's arguments
  AssertFunc,        // newlib's __assert_func: file, line, function, expression
  Exit,              // _exit(status)
  Exception,         // entry into a fault handler or a default handler
  Lockup,            // a fault the core cannot take (a fault in the hard fault handler, a stacking error)
};

struct Trap {
  TrapKind kind = TrapKind::Exception;
  Picoseconds time = 0;
  uint32_t pc = 0;             // the handler or function entered
  std::string file;            // AssertionFailure, AssertFunc
  unsigned line = 0;           // AssertionFailure, AssertFunc
  std::string function;        // AssertFunc
  std::string expression;      // AssertFunc
  int status = 0;              // Exit
  unsigned exception = 0;      // Exception: exception number (3 hard fault, 5 bus fault, 15 SysTick, ...)
  std::string handler;         // Exception: the handler's symbol name
  uint32_t returnAddress = 0;  // Exception: the stacked return address; else the caller's (LR)
  std::optional<uint32_t> faultAddress;  // Exception: BFAR/MMFAR when valid
  uint32_t cfsr = 0, hfsr = 0;           // Exception: fault status at entry
  std::string description;     // one line, as the timeline shows it

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.kind, self.time, self.pc, self.file, self.line, self.function, self.expression, self.status,
                    self.exception, self.handler, self.returnAddress, self.faultAddress, self.cfsr, self.hfsr,
                    self.description);
  }
};

// The core polls one register at one instruction, stores nothing to a peripheral in between and
// takes no exception: it waits for a bit that does not come.
struct Stall {
  Picoseconds since = 0;     // the first poll of the stall
  Picoseconds detected = 0;  // when the board called it a stall
  uint32_t pc = 0;           // the polling load
  uint32_t address = 0;      // the register
  std::string reg;           // "RCC.CR"
  std::optional<uint32_t> bits;  // the bits the code after the load tests, when the board can tell
  std::string function;      // the function holding the load
  std::string source;        // "drivers/rcc.cpp:81", from the image's line tables; empty without them
  std::string caller;        // the function the poll returns to, and where it waits there
  std::string callerSource;
  std::string description;   // one line, as the timeline shows it

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.since, self.detected, self.pc, self.address, self.reg, self.bits, self.function, self.source,
                    self.caller, self.callerSource, self.description);
  }
};

struct Event {
  Picoseconds time = 0;
  uint64_t cycle = 0;
  EventKind kind = EventKind::Warning;
  std::string text;
  std::optional<ClockTree> clocks;  // ClockTree: the new tree
  std::optional<Trap> trap;         // Trap
  uint64_t repeats = 0;             // later events of the same kind and key, counted here
  Picoseconds lastTime = 0;         // the last of them
  std::optional<Stall> stall;       // Stall

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.time, self.cycle, self.kind, self.text, self.clocks, self.trap, self.repeats, self.lastTime,
                    self.stall);
  }
};

enum class StopReason {
  Limit,      // the run's own time or instruction limit
  Address,    // runUntil(address) reached it
  Condition,  // runUntil(condition) saw it true
  Breakpoint,
  Watchpoint,
  Trap,
  Exit,  // semihosting exit
  Lockup,
  Stall,         // BoardOptions::stopAtStall and the core stalled
  HistoryStart,  // going backwards, the start of the board's history
};

struct RunResult {
  StopReason reason = StopReason::Limit;
  uint64_t instructions = 0;  // executed in this run
  uint32_t pc = 0;            // where the core stands now
};

struct Symbol {
  std::string name;     // demangled ("Timer::_ticks", "AssertionFailure(char const*, unsigned int)")
  std::string rawName;  // as in the ELF
  uint32_t address = 0; // functions without the Thumb bit
  uint32_t size = 0;
  bool function = false;
};

struct Watchpoint {
  uint32_t address = 0;
  uint32_t length = 4;
  bool onRead = false;
  bool onWrite = true;
};
inline bool operator==(Watchpoint const& a, Watchpoint const& b) {
  return a.address == b.address && a.length == b.length && a.onRead == b.onRead && a.onWrite == b.onWrite;
}

// The last watchpoint hit: the access, the block that made it and the instruction within it.
struct WatchpointHit {
  uint32_t address = 0;
  bool write = false;
  uint32_t value = 0;
  uint32_t blockPc = 0;
  uint32_t instruction = 0;
};

}  // namespace vboard
