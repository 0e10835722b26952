#pragma once
// The Cortex-M4 core on Unicorn: its registers, the guest memory mapped into it, and running a slice
// of the program up to a deadline. The core counts cycles into the clock; everything the chip does
// around the core (exceptions, peripherals, semihosting) is the caller's, told by what ended the
// slice.
//
// Cycles are counted per translated block: when a block starts, the one before it ran to its end; an
// access inside a block moves the count to the instruction that made it. Only the core adds cycles
// to the clock, every one priced by the timing model (`timing.h`): a block's start adds the refill
// of the taken branch that reached it and its first flash line's wait; `charge` the instructions of
// a block and the waits of its later lines; a divide the core watches gives back what it ended
// early; `chargeOne` an instruction stepped outside a slice; `spin` the turns of a "b ."; and
// `chargeException` and `stall` the time the core waits outside instructions (exception entry and
// return; a peripheral bus's wait, which the memory map asks for).

#include <unicorn/unicorn.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "execution_observer.h"
#include "guest_memory.h"
#include "saved_state.h"
#include "thumb.h"
#include "timing.h"
#include "types.h"

namespace vboard {

// What the core does with one of the emulator's exceptions.
enum class CoreTrap { Fault, Semihosting, ExceptionReturn };
struct CoreException {
  uint32_t emulatorNumber;  // QEMU's exception number, as Unicorn's interrupt hook reports it
  CoreTrap action;
  unsigned exception;       // Fault: the exception it raises
  uint32_t cfsrBits;        // Fault: the status bits it records
};
// The row for an emulator exception; null for one the board does not expect.
CoreException const* coreException(uint32_t emulatorNumber);

struct MemoryFault {
  uc_mem_type type;
  uint32_t address;
  bool fetch() const { return type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT; }
  bool write() const { return type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT || type == UC_MEM_WRITE; }
};

// A data access the core made, and the instruction of the current block that made it.
struct LocatedAccess {
  uint32_t pc;
  thumb::Access access;
};

// Why a slice ended besides the deadline (all empty when the slice ran to its deadline).
struct SliceEnd {
  // NewDivides stays inside the core: it watches the divides it found, then runs on.
  enum class Stop { None, Deadline, Straddle, Nocp, RamCode, Unmasked, TrapCheck, NewDivides };
  Stop stop = Stop::None;
  uc_err error = UC_ERR_OK;
  std::optional<uint32_t> interrupt;         // an emulator exception number
  std::optional<MemoryFault> memoryFault;    // an unmapped access or a fetch from a non-executable block
  std::optional<MemoryFault> flashStore;     // a store into flash (it did not happen)
  uint32_t flashStoreValue = 0;
  std::optional<LocatedAccess> located;  // the instruction of a data fault, a flash store or a watch hit
  bool watchHit = false;                 // a watchpoint's access ended the slice at `located`
};

class Core {
 public:
  Core(Clock& clock, GuestMemory& memory, Timing& timing);
  Core(Core const&) = delete;
  Core& operator=(Core const&) = delete;

  // A fresh engine with the memories mapped and the hooks in place (the previous one is closed).
  void open();
  uc_engine* engine() const { return uc_.get(); }

  // Registers. The PC is the core's own copy between slices.
  uint32_t reg(Reg r) const;
  void setReg(Reg r, uint32_t value);
  uint32_t get(int ucId) const {
    uint32_t value = 0;
    uc_reg_read(uc_.get(), ucId, &value);
    return value;
  }
  void set(int ucId, uint32_t value) { uc_reg_write(uc_.get(), ucId, &value); }
  uint32_t pc() const { return pc_; }
  void jump(uint32_t address);  // sets the PC (Thumb bit cleared)
  // Every register, the FPU's included: what a snapshot keeps of them, and what a fresh engine takes
  // over from a worn one. Set in an order that gives each its value whatever the core's mode was.
  using Registers = std::array<uint32_t, static_cast<size_t>(Reg::Count)>;
  Registers registers() const;
  void setRegisters(Registers const& values);

  // Runs from the PC until `deadline` cycles (checked at block starts), never starting an instruction
  // at or past cycle `exactEnd` nor executing instruction number `instructionEnd` (counted from reset).
  SliceEnd slice(uint64_t deadline, uint64_t exactEnd, uint64_t instructionEnd = UINT64_MAX);
  uint32_t straddleAddress() const { return straddleAddress_; }
  uint32_t nocpAddress() const { return nocpAddress_; }
  void clearNocp() { nocpAddress_ = 0; }
  // Makes the running slice stop at the next block start.
  void stopAtNextBlock() { deadline_ = plainEnd_ = 0; }
  // From a watch hook: the slice ends right after the access, the core at the instruction that made it.
  void stopAtAccess(LocatedAccess const& access);
  void lowerDeadline(uint64_t cycle) {
    deadline_ = std::min(deadline_, cycle);
    plainEnd_ = std::min(plainEnd_, cycle);
  }
  // Charges one instruction executed outside a slice (a store stepped over, a semihosting call).
  void chargeOne() {
    clock_.cycles += 1;
    clock_.instructions += 1;
  }
  // Cycles the core waits for a peripheral's bus.
  void stall(uint32_t cycles) { clock_.cycles += cycles; }
  void chargeException(ExceptionStep step) { clock_.cycles += exceptionCycles(step); }
  // The core stands at a "b .": its turns up to cycle `deadline` (at least `atLeast` of them, at most
  // up to instruction `instructionEnd`) are charged in one step, which changes nothing but the host
  // time. Stepping over them turn by turn would retranslate the loop at every turn.
  void spin(uint64_t deadline, uint64_t instructionEnd, uint64_t atLeast);

  // The instruction of the current block that makes an access to `address` (Unicorn tells only the
  // block): the last one found again if the access is another word of its transfer (LDM, LDRD,
  // PUSH), otherwise the next load or store after it, in program order, whose address decoded
  // against the registers (which hold their values from just before that instruction) covers the
  // access. Moves the cycle count to that instruction.
  std::optional<LocatedAccess> locateAccess(uint32_t address, bool store);
  uint32_t blockStart() const { return blockStart_; }

  // Unicorn stops before these addresses (breakpoints, trap entries, a run's target).
  std::set<uint32_t> const& exits() const { return exits_; }
  void setExits(std::set<uint32_t> wanted);

  // While set, every block start asks `maskLifted` whether a pending exception held back by the
  // masks may now be taken, and stops the slice if so.
  void pollMask(bool on) {
    pollMask_ = on;
    updateWatching();
  }
  void onMaskPoll(std::function<bool()> maskLifted) { maskLifted_ = std::move(maskLifted); }
  void allowFloatingPoint(bool allowed) { fpAllowed_ = allowed; }

  // CCR.DIV_0_TRP and CCR.UNALIGN_TRP. While one is set, a block holding an instruction that may
  // trap stops the slice before it is entered (`trapCheckAddress` names the instruction); the run
  // loop steps up to it with the checks suspended, asks `usageTrap`, and marks it checked, so that
  // the block starting there runs on.
  void trapChecks(bool divides, bool accesses) {
    divideTrap_ = divides;
    unalignedTrap_ = accesses;
    updateWatching();
  }
  uint32_t trapCheckAddress() const { return trapCheckAddress_; }
  void suspendTrapChecks(bool suspended) {
    trapChecksSuspended_ = suspended;
    updateWatching();
  }
  void trapChecked(uint32_t address) { trapCheckedAt_ = address; }
  // The usage fault status bit (DIVBYZERO, UNALIGNED) the instruction at the PC raises with the
  // registers as they are, or 0.
  uint32_t usageTrap() const;

  // The registers and what the core keeps of the instruction stream between slices, for a
  // snapshot. Restoring drops the translated blocks.
  SavedState save() const;
  void restore(SavedState const& saved);

  // Drops every translated block. (Unicorn's full flush clears its whole 1 GB code buffer: far slower.)
  void retranslate();
  // The program changed code at [address, address + length) (a probe programming flash).
  void codeChanged(uint32_t address, uint32_t length);
  // Maps the RAM afresh, so that from now on every store into it is checked for code it overwrites.
  void watchRamCode();
  bool ramCodeSeen() const { return ramCodeSeen_; }
  // Remaps the CCM block: as plain memory, or (gated) as a block of callbacks.
  void mapCcm(bool gated, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write, void* user);

  // A profiler or coverage recorder told of every block that runs; null: none (it stays across resets).
  void observe(ExecutionObserver* observer) {
    observer_ = observer;
    updateWatching();
  }
  ExecutionObserver* observer() const { return observer_; }

 private:
  struct UnicornDeleter {
    void operator()(uc_engine* uc) const { uc_close(uc); }
  };
  static void onBlock(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void onInterrupt(uc_engine* uc, uint32_t number, void* user);
  static bool onUnmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static bool onFlashStore(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static void onDivide(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  // A watched divide is about to run: charges the block up to it, less the cycles it ends early.
  void divide(uint32_t address);
  // Adds the divides of the block at `pc` that are not watched yet to `newDivides_`; true if any.
  bool findNewDivides(uint32_t pc, uint32_t size);
  void watchNewDivides();
  bool startsPlainly(uint32_t pc, uint32_t size);
  void block(uint32_t pc, uint32_t size);
  // The clock when the block at `pc` starts: the one before it ran to its end, and its branch was
  // taken unless this block is where it falls through. (That depends on the program's data, and a
  // host branch on it would mispredict often: the refill is masked in.) A block that does not end
  // in a branch falls through to the next address, the only one it goes to within a slice.
  uint64_t lastBlockEnd(uint32_t pc, BlockTiming const& timing) const {
    bool const taken = pc != run_.fallthrough;
    return clock_.cycles + blockPending_ +
           (Timing::refill(run_.exit, timing.wideUnalignedStart) & (0u - static_cast<uint32_t>(taken)));
  }
  // The PC was set outside a block (`pc_`: a slice's start or end, a jump): the block there starts
  // without a refill (whoever moved the PC pays for it).
  void pcMoved() {
    run_.exit = Refill::None;
    run_.fallthrough = pc_;
  }
  // Whether the block, started with the clock at `cycles` and `instructions`, runs to its end
  // within the slice.
  bool runsWhole(BlockTiming const& timing, uint64_t cycles, uint64_t instructions) const {
    return (cycles < deadline_) & (cycles + timing.cycles <= exactEnd_) &
           (instructions + timing.instructions <= instructionEnd_);
  }
  // The same in fewer compares, for a start that may be plain: false also for a block that runs
  // whole but ends at or past the deadline, and for every start while `plainEnd_` is 0.
  bool runsWholePlainly(BlockTiming const& timing, uint64_t cycles, uint64_t instructions) const {
    return (cycles + timing.cycles < plainEnd_) & (instructions + timing.instructions <= instructionEnd_);
  }
  void updatePlainEnd() {
    uint64_t const pastExactEnd = exactEnd_ == UINT64_MAX ? UINT64_MAX : exactEnd_ + 1;
    plainEnd_ = slowStarts_ || controlWritten_ ? 0 : std::min(deadline_, pastExactEnd);
  }
  // The block starts at `cycles`, its flash waits in `wait_`: the first line's is paid.
  void enter(uint32_t pc, uint32_t size, BlockTiming const& timing, uint64_t cycles) {
    clock_.cycles = cycles + wait_.first;
    blockStart_ = pc;
    blockSize_ = size;
    blockInsns_ = timing.instructions;
    blockPending_ = timing.cycles + wait_.total - wait_.first;
    blockConsumed_ = 0;
    blockConsumedCycles_ = 0;
    waitedLines_ = 1;
    run_ = timing.run;
  }
  void readRegisters(uint32_t (&regs)[15]) const;
  void maskControl();
  void updateWatching() {
    slowStarts_ = pollMask_ || ((divideTrap_ || unalignedTrap_) && !trapChecksSuspended_) || observer_;
    updatePlainEnd();
  }
  uint32_t executedInBlock(uint32_t stopPc) const;
  // Moves the cycle count to `done` instructions into the current block.
  void charge(uint32_t done);
  // Charges the rest of the current block: it ran to its end.
  void chargeBlock() {
    clock_.cycles += blockPending_;
    clock_.instructions += blockInsns_ - blockConsumed_;
    blockPending_ = 0;
    blockConsumed_ = blockInsns_;
    waitedLines_ = run_.lineCount;
  }
  // No block is running: nothing of one is left to charge.
  void forgetBlock();
  // A block start that the core looks at (the slice may end in it, or it is watched), with the
  // clock at `cycles`: true when the slice ends before it.
  bool startsSlowly(uint32_t pc, uint32_t size, BlockTiming const& timing, uint64_t cycles);
  // Whether the slice ends before the block at `pc` (and why, in stop_); skips a "b ." spin's turns.
  bool stopsBefore(uint32_t pc, uint32_t size, BlockTiming const& timing);

  Clock& clock_;
  GuestMemory& memory_;
  Timing& timing_;
  std::unique_ptr<uc_engine, UnicornDeleter> uc_;
  uint32_t pc_ = 0;
  std::set<uint32_t> exits_;

  // Hot state of the block hook.
  BlockTiming const* const blockTable_;  // timing_'s
  uint64_t deadline_ = 0;
  uint64_t exactEnd_ = UINT64_MAX;
  uint64_t instructionEnd_ = UINT64_MAX;
  // A block may start plainly when it ends before this cycle: before the deadline and within the
  // exact end, while nothing watches the starts and the last block did not write CONTROL
  // (`updatePlainEnd`); 0 sends every start the general way.
  uint64_t plainEnd_ = 0;
  uint32_t blockStart_ = 0, blockSize_ = 0, blockInsns_ = 0;
  uint32_t blockPending_ = 0;         // its cycles not charged yet, flash waits included
  uint32_t blockConsumed_ = 0;        // instructions of the current block already charged
  uint32_t blockConsumedCycles_ = 0;  // and their cycles
  // The search for accesses in a block, started afresh in each block (not at its start: few blocks
  // make one): the block it was made in, by the count of instructions before it, where the search
  // for the next access starts, the instruction of the last located access and the address it
  // accessed.
  uint64_t accessBlock_ = UINT64_MAX;
  uint32_t accessOffset_ = 0;
  std::optional<LocatedAccess> lastAccess_;
  uint32_t lastAddress_ = 0;
  // How the block that ran last leaves when it branches, where it went when its branch was not
  // taken, and the lines it spans (`pcMoved` once the PC was set).
  BlockRun run_;
  FlashWait wait_;               // the current block's flash wait states
  SliceEnd::Stop stop_ = SliceEnd::Stop::None;  // why the slice ends before the next block
  unsigned waitedLines_ = 0;  // lines whose wait is charged
  uint32_t straddleAddress_ = 0;
  uint32_t nocpAddress_ = 0;
  bool fpAllowed_ = false;
  bool controlWritten_ = false;  // the last block wrote CONTROL
  bool divideTrap_ = false, unalignedTrap_ = false, trapChecksSuspended_ = false;
  uint32_t trapCheckAddress_ = 0, trapCheckedAt_ = 0;
  bool pollMask_ = false;
  // Every block start is looked at: the mask is polled, traps are checked or an observer is told.
  bool slowStarts_ = false;
  std::function<bool()> maskLifted_;
  bool ramCodeSeen_ = false;
  std::set<uint32_t> watchedDivides_;  // each with a code hook of its own
  std::vector<uint32_t> newDivides_;
  SliceEnd end_;
  ExecutionObserver* observer_ = nullptr;
};

}  // namespace vboard
