#pragma once
// The virtual board: an STM32F405/407 modelled around Unicorn's Cortex-M4 core.
//
// A Board loads a firmware ELF, resets like the chip (SP and PC from the vector table) and runs it in
// simulated time. Each executed instruction costs its Cortex-M4 cycles at HCLK, with the flash wait
// states and the accelerator the flash interface's ACR sets (`timing.h`); simulated time is the sum
// of cycle lengths, so it follows every clock change. Runs are deterministic: the same image and options
// give the same results.
//
// A run stops at the first of: its own limit (time, instruction count, address, condition), a trap
// (entry into AssertionFailure, __assert_func or _exit, or into a fault or default handler), a
// breakpoint, a watchpoint, the image's semihosting exit, a core lockup, or (with
// BoardOptions::stopAtStall) a stall: the core polling one register without progress. A run that
// stopped may be continued with another run; continuing from a trap runs the system on inside the
// trap, as the chip would.
//
// Typical use in a test:
//   vboard::Board board;
//   board.load("build/firmware/firmware.elf");
//   board.runUntil(*board.symbol("main"), vboard::milliseconds(10));
//   EXPECT_EQ(board.read32(*board.symbol("Timer::_ticks")), 0u);

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial_peer.h"
#include "trap_text.h"
#include "types.h"

namespace vboard {

class CoverageRun;
class ExecutionObserver;
class Machine;
class TimeTravel;
struct RunLimit;
struct Snapshot;

// A checkpoint of the board's history.
struct HistoryCheckpoint {
  Picoseconds time;
  uint64_t instructions;
  uint64_t bytes;  // what it holds that the checkpoint before it does not share
};

// An address range that answers: a memory block or a peripheral model's registers.
struct MappedRange {
  uint32_t base = 0;
  uint32_t size = 0;
  bool writable = false;  // by the program
  bool executable = false;
};

class Board {
 public:
  // Throws LoadError for a stuck bit that names no register bit.
  explicit Board(BoardOptions options = {});
  ~Board();
  Board(Board const&) = delete;
  Board& operator=(Board const&) = delete;

  // Loads the image into flash and RAM at the segments' load addresses and resets. Throws LoadError.
  void load(std::string const& elfPath);
  // Power-on reset: memories, peripherals, time and the recorded history start afresh.
  void reset();

  // Runs. Each returns why it stopped; a limit is measured from the start of the call.
  RunResult runFor(Picoseconds duration);
  RunResult runInstructions(uint64_t count);  // exact: stops after exactly `count` instructions
  // Stops before executing `address` (the next time it is reached: not where the core stands now).
  RunResult runUntil(uint32_t address, Picoseconds limit);
  // `condition` is checked after every peripheral write, exception entry and return, and at least
  // every `checkEvery` core cycles.
  RunResult runUntil(std::function<bool()> const& condition, Picoseconds limit, uint64_t checkEvery = 1000);
  // One instruction (an exception entry counts as the step's end). With `interruptsMasked` no
  // pending interrupt is taken before it, as a probe steps with DHCSR.C_MASKINTS; faults still are.
  RunResult step(bool interruptsMasked = false);

  // The whole board as it stands between runs, and going back to it: a restored board runs on
  // exactly as the one it was saved from, with the same outputs from that time on. Breakpoints,
  // watchpoints and observers stay as they are.
  std::shared_ptr<Snapshot const> save() const;
  void restore(Snapshot const& snapshot);
  // The same in a file, for a later run (vboard --load-state) or session. The file is written whole
  // (under a temporary name renamed over the path); throws std::runtime_error if it cannot be.
  void saveState(std::string const& path) const;
  std::string stateFile() const;  // the bytes saveState writes
  // Goes on from a file saveState wrote, on a board that has loaded the same image with the same
  // faults and stuck bits. Any other state (another image, board version, format or options, a
  // damaged or truncated file) is refused with a StateError, its one line naming the file, and
  // the board stays as it was (bytes made to pass the file's checks without holding a board's
  // state leave it reset).
  void loadState(std::string const& path);

  // Going back. With a history kept, the board takes checkpoints as it runs and records every run
  // and every change made to it from outside (memory and register writes, serial bytes fed, the
  // debugger coming and going), and can be brought back to any moment since the history started (the
  // last reset, restore or load). Runs asked for in the past go through the recorded history, its
  // breakpoints and watchpoints the current ones, and on live at its end; a change made in the past
  // starts a new history there. The records (events, pin edges, serial output) hold everything up
  // to the end of the history wherever the board stands.
  void keepHistory(HistoryOptions options);
  bool keepsHistory() const { return history_ != nullptr; }
  bool inPast() const;
  // Back to the moment before the last instruction or exception entry: StopReason::Limit, or
  // HistoryStart at the start of the history.
  RunResult reverseStep();
  // Back to the last breakpoint reached or watchpoint hit before now (Breakpoint, Watchpoint: the
  // board right after the instruction that made the access), else to the start (HistoryStart);
  // Condition when `haltRequested` said so on the way.
  RunResult reverseContinue(std::function<bool()> const& haltRequested = {});
  // To a moment of the history by its time (Limit), at most its end.
  RunResult goTo(Picoseconds time);
  std::vector<HistoryCheckpoint> checkpoints() const;
  uint64_t historyBytes() const;
  Picoseconds historyEnd() const;

  // Breakpoints stop before the instruction at the address executes.
  void addBreakpoint(uint32_t address);
  void removeBreakpoint(uint32_t address);
  // A watchpoint stops the core at the instruction whose access hit it, the access made but the
  // instruction not completed: the next run or step completes it first (a debugger steps over it
  // and shows the stop after it). The hit tells the access, the block and the instruction.
  void addWatchpoint(Watchpoint const& watchpoint);
  void removeWatchpoint(Watchpoint const& watchpoint);  // one equal to it
  void removeWatchpoint(uint32_t address);              // every one at the address
  std::optional<WatchpointHit> lastWatchpointHit() const;

  // Time.
  Picoseconds now() const;
  uint64_t cycles() const;        // core cycles since reset (the time base of SysTick and DWT CYCCNT)
  uint64_t instructions() const;  // instructions executed since reset
  ClockTree clocks() const;

  // Memory as the debugger sees it: flash, RAM and peripheral registers (read without side
  // effects). Reads of unmapped addresses throw std::out_of_range.
  uint32_t read32(uint32_t address) const;
  uint16_t read16(uint32_t address) const;
  uint8_t read8(uint32_t address) const;
  std::vector<uint8_t> readMemory(uint32_t address, uint32_t length) const;
  std::string readString(uint32_t address, uint32_t maxLength = 256) const;
  // Writes RAM and flash (as a debug probe programs it) and peripheral registers. The bytes of a
  // peripheral write reach its model in accesses of the widths the bus takes (bytes, halfwords and
  // words, each aligned to its size); they must all lie in one model.
  void write32(uint32_t address, uint32_t value);
  void writeMemory(uint32_t address, std::vector<uint8_t> const& bytes);
  bool mapped(uint32_t address) const;
  // While a debugger is connected, DHCSR shows debug enabled (and the core halted, to the debugger).
  void debuggerAttached(bool attached);
  std::vector<MappedRange> mappedRanges() const;  // in address order

  // As a debugger reads them on a Cortex-M4: xPSR with EPSR.T, CONTROL without the security
  // extension's SFPA (the emulator runs an M33 and keeps neither as the M4 shows them).
  uint32_t reg(Reg r) const;
  void setReg(Reg r, uint32_t value);

  // Symbols by demangled name ("Timer::_ticks", "main", "AssertionFailure"; a function also by its
  // name without parameters) or by raw ELF name.
  std::optional<uint32_t> symbol(std::string const& name) const;
  std::optional<Symbol> symbolAt(uint32_t address) const;  // the symbol whose range holds address
  std::vector<Symbol> const& symbols() const;
  // The function and source line of a code address (DWARF line tables), as far as the image tells.
  CodeLocation codeLocation(uint32_t address) const;

  // What was seen since reset.
  std::vector<PinEdge> const& pinEdges() const;
  bool pinHigh(uint8_t pin) const;
  std::vector<MmioAccess> const& mmioLog() const;
  uint64_t mmioLogDropped() const;
  // Distinct events: a repeat (same kind and text, or for flash stores the same address and
  // instruction) counts in Event::repeats. Each list keeps a bounded number; these count the rest.
  std::vector<Event> const& events() const;
  uint64_t eventsDropped() const;
  uint64_t edgesDropped() const;
  // Observers of everything the history sees as it happens, beyond its bounds (new events, not
  // repeats); they stay across resets.
  void onEvent(std::function<void(Event const&)> observer);
  void onPinEdge(std::function<void(PinEdge const&)> observer);
  void onMmioAccess(std::function<void(MmioAccess const&)> observer);
  // A profiler or coverage recorder told of every block the core runs and of exception entry and
  // return (null: none); it stays across resets. `staticCycles` prices the first `count`
  // instructions at `pc` as the cycle model does at zero wait states.
  void observe(ExecutionObserver* observer);
  uint32_t staticCycles(uint32_t pc, uint32_t count) const;
  std::optional<Trap> lastTrap() const;
  // The last stall since reset: the core polling one register without progress (see Stall).
  std::optional<Stall> stall() const;
  std::string const& semihostingOutput() const;  // the first kConsoleLimit bytes
  std::optional<int> exitStatus() const;  // set once the image exited through semihosting
  uint64_t exceptionsTaken(unsigned exception) const;
  // Deepest extent of the main stack below the initial SP, from the paint of unused SRAM.
  uint32_t peakStackDepth() const;
  // Semihosting output is appended here as it is written (e.g. to std::cout); may be empty.
  void setOutputSink(std::function<void(std::string const&)> sink);

  // USART6's line. The bytes the firmware sent since reset, each at the start of its frame (the
  // first kSerialHistoryLimit of them; serialDropped counts the rest).
  std::vector<SerialByte> const& serialOutput() const;
  uint64_t serialDropped() const;
  // Each byte as the firmware writes it to the transmitter, beyond the history's bound (e.g. to
  // std::cout); it stays across resets.
  void onSerialByte(std::function<void(SerialByte const&)> observer);
  // Bytes for the board to receive, after any still to come: they arrive one by one while the
  // receiver is on, each once the firmware has read the one before. A reset drops those still to come.
  void receiveSerial(std::string const& bytes);
  // The other end of the line, asked for bytes as the receiver is free for them; it stays across resets.
  void connectSerial(std::shared_ptr<SerialPeer> peer);

 private:
  RunResult run(RunLimit const& limit);

  std::unique_ptr<Machine> machine_;
  std::string imagePath_;  // as load() was given it
  std::unique_ptr<TimeTravel> history_;
  std::unique_ptr<CoverageRun> coverage_;  // with VBOARD_COVERAGE_DIR set (coverage_run.h)
};

}  // namespace vboard
