#pragma once
// The board's parts put together, and the run loop that drives them: slices of the core between
// the events of the models that keep time (the platform's time seam), exceptions taken between
// slices, the stops a run asks for. Board is its public face.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core.h"
#include "elf_image.h"
#include "exceptions.h"
#include "guest_memory.h"
#include "memory_map.h"
#include "platform.h"
#include "saved_state.h"
#include "semihosting.h"
#include "services.h"
#include "source_lines.h"
#include "stall.h"
#include "timing.h"
#include "trap_text.h"
#include "types.h"

namespace vboard {

// What a run is bounded by; at most one of the limits besides `endCycle` is set.
struct RunLimit {
  std::optional<Picoseconds> endTime;
  std::optional<uint64_t> endCycle;
  std::optional<uint64_t> endInstruction;  // instructions since reset
  std::optional<uint32_t> address;
  std::function<bool()> const* condition = nullptr;
  uint64_t checkEvery = 0;
  bool singleStep = false;
  bool interruptsMasked = false;  // pending interrupts wait (a debugger's step)
};

// Everything the board is at one moment between runs: the core, the memories, every model, the
// timing model's buffers and caches, pending exceptions and events, the history and the time. The
// memories and the history are parts of their own, which a checkpoint may keep apart.
struct Snapshot {
  Clock clock;
  SavedState core, memory, timing, exceptions, semihosting, memoryMap, history, run;
  std::vector<SavedState> models;

  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.clock, self.core, self.memory, self.timing, self.exceptions, self.semihosting, self.memoryMap,
                    self.history, self.run, self.models);
  }
};

class Machine {
 public:
  // Throws LoadError for a stuck bit that names no register bit.
  explicit Machine(BoardOptions options);
  Machine(Machine const&) = delete;
  Machine& operator=(Machine const&) = delete;

  // Takes a loaded image; the next power-on programs it.
  void install(std::string const& path, ElfImage image, std::vector<uint8_t> flashImage);
  void powerOn();
  RunResult run(RunLimit const& limit);

  // A restored board runs on exactly as the one it was saved from (breakpoints, watchpoints and
  // observers are the debugger's and stay as they are).
  Snapshot save() const;
  // Leaves out the memories and the history, which a checkpoint keeps in forms of its own;
  // restoring a snapshot without them leaves them as they are.
  Snapshot saveWithoutMemoryAndHistory() const;
  void restore(Snapshot const& snapshot);

  // Called in a run between two slices, where the run could end and another take up from the same
  // state with the same course (the history takes its checkpoints there).
  std::function<void()> betweenSlices;

  // Watchpoints of the debugger; removing takes out one equal to the given one.
  void addWatchpoint(Watchpoint const& watchpoint);
  void removeWatchpoint(Watchpoint const& watchpoint);

  // Whether a debugger is connected (the core's debug state shows it); kept across resets.
  void debuggerAttached(bool attached);

  // After a debugger's write to a peripheral register.
  void peripheralWritten() { refreshDeadline(); }

  // EPSR.T: clear only while a reset vector without the Thumb bit has not yet faulted.
  bool thumbState() const { return !invalidEntry_; }

  ElfImage const& image() const { return image_; }
  BoardOptions const& options() const { return options_; }
  std::optional<uint32_t> symbol(std::string const& name) const;
  std::optional<std::string> functionAt(uint32_t address) const;
  // The function and source line of a code address, as far as the image tells.
  CodeLocation codeLocation(uint32_t address) const;

  Services services;
  GuestMemory memory;
  Timing timing;
  Core core;
  MemoryMap memoryMap;
  ExceptionModel exceptions;
  Semihosting semihosting;
  std::unique_ptr<Platform> platform;
  std::set<uint32_t> breakpoints;
  std::optional<Trap> trap;
  std::optional<Stall> stall;
  uint32_t initialSp = 0;

 private:
  void validateOptions() const;
  void buildPlatform();
  void openCore();
  void resetCore();
  void systemReset();
  // Unicorn 2.0.1 never reuses the room of a translation it dropped (nor of a hook taken out) short
  // of flushing its whole 1 GB code buffer, which touches every page of it; and at the end of every
  // run it drops the translations at the exit addresses. Stepping, stepping over a stop address and
  // changing watchpoints all leave such waste. Each adds to `wear_`; past a bound the core moves to a
  // fresh engine with every register as it was, between two runs, which keeps memory and each
  // debugger request's cost flat over any number of them.
  void renewIfWorn();
  void renewCore();
  void reportTrap(Trap t);
  bool trapAddress(uint32_t address) const {
    return address == assertionFailure_ || address == assertFunc_ || address == exitFunction_;
  }
  void trapAt(uint32_t address);
  void reportStall(uint32_t pc, uint32_t address, Peripheral const& peripheral);
  std::string whereIs(uint32_t address, std::string& function) const;

  void slice(uint64_t deadline, uint64_t exactEnd, uint64_t instructionEnd);
  void handle(SliceEnd const& end);
  void stepOverFlashStore(SliceEnd const& end);
  // Completes the store at the PC without making its access: the base register's writeback, the PC
  // past it, its cycle.
  void completeWithoutAccess(thumb::Access const& access);
  // Completes the instruction at which a watch hit stopped the core, its access made already.
  void finishWatchedInstruction(LocatedAccess const& at);
  SliceEnd stopBefore(uint32_t address);
  // Executes the instruction at an exit address; `deadline` bounds the turns of a "b ." there.
  void stepOverExit(uint64_t deadline, uint64_t instructionEnd);
  void afterSlice(SliceEnd const& end);
  void refreshDeadline() { core.lowerDeadline(platform->nextEvent()); }

  BoardOptions options_;
  ElfImage image_;
  std::unique_ptr<SourceLines> lines_;
  StallWatch stallWatch_;
  bool stallStop_ = false;
  // Trap entries (0: the image has no such function).
  uint32_t assertionFailure_ = 0, assertFunc_ = 0, exitFunction_ = 0;
  uint64_t trapCount_ = 0;
  bool lockedUp_ = false;
  bool systemResetRequested_ = false;
  bool invalidEntry_ = false;  // the reset vector has the Thumb bit clear
  bool conditionDue_ = false;
  unsigned wear_ = 0;
  bool debuggerAttached_ = false;
  // A watch hit stops the core at the instruction that made the access, before it completes, as a
  // debugger takes a watchpoint stop (it steps that instruction, then shows the stop).
  std::optional<LocatedAccess> watchedInstruction_;
};

}  // namespace vboard
