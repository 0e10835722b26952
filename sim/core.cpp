#include "core.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "fast_paths.h"
#include "fault_flags.h"

namespace vboard {

namespace {

// QEMU's exception numbers as Unicorn's interrupt hook reports them.
enum QemuException : uint32_t {
  EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_PREFETCH_ABORT = 3, EXCP_DATA_ABORT = 4, EXCP_BKPT = 7,
  EXCP_EXCEPTION_EXIT = 8, EXCP_NOCP = 17, EXCP_INVSTATE = 18, EXCP_UNALIGNED = 22
};

constexpr CoreException kCoreExceptions[] = {
    {EXCP_SWI, CoreTrap::Fault, exc::SVCall, 0},
    {EXCP_BKPT, CoreTrap::Semihosting, exc::HardFault, 0},  // a hard fault unless it is a semihosting call
    {EXCP_EXCEPTION_EXIT, CoreTrap::ExceptionReturn, exc::MemManage, cfsr::IACCVIOL},  // the fault: from thread mode
    {EXCP_UDEF, CoreTrap::Fault, exc::UsageFault, cfsr::UNDEFINSTR},
    {EXCP_NOCP, CoreTrap::Fault, exc::UsageFault, cfsr::NOCP},
    {EXCP_INVSTATE, CoreTrap::Fault, exc::UsageFault, cfsr::INVSTATE},
    {EXCP_UNALIGNED, CoreTrap::Fault, exc::UsageFault, cfsr::UNALIGNED},
    {EXCP_PREFETCH_ABORT, CoreTrap::Fault, exc::BusFault, cfsr::IBUSERR},
    {EXCP_DATA_ABORT, CoreTrap::Fault, exc::BusFault, cfsr::PRECISERR},
};

constexpr uint32_t kIpsrMask = 0x1FF;  // xPSR's exception number
constexpr uint32_t kEpsrThumb = 1u << 24;

int ucRegister(Reg r) {
  static constexpr int kIds[] = {
      UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,       UC_ARM_REG_R4,
      UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,       UC_ARM_REG_R9,
      UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,       UC_ARM_REG_LR,
      UC_ARM_REG_PC,   UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,     UC_ARM_REG_PSP,      UC_ARM_REG_PRIMASK,
      UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR};
  auto const index = static_cast<unsigned>(r);
  if (index < static_cast<unsigned>(Reg::S0)) {
    return kIds[index];
  }
  return UC_ARM_REG_S0 + static_cast<int>(index - static_cast<unsigned>(Reg::S0));
}

}  // namespace

CoreException const* coreException(uint32_t emulatorNumber) {
  auto const row = std::find_if(std::begin(kCoreExceptions), std::end(kCoreExceptions),
                                [&](CoreException const& e) { return e.emulatorNumber == emulatorNumber; });
  return row != std::end(kCoreExceptions) ? row : nullptr;
}

Core::Core(Clock& clock, GuestMemory& memory, Timing& timing)
    : clock_(clock), memory_(memory), timing_(timing), blockTable_(timing.table()) {}

void Core::open() {
  uc_engine* engine = nullptr;
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &engine) != UC_ERR_OK) {
    throw std::runtime_error("cannot start the Unicorn ARM core");
  }
  uc_.reset(engine);
  // Unicorn 2.0.1 runs its Cortex-M33 model whatever model is asked for; the M4's instructions are
  // a subset, and the board supplies the M4's system behaviour itself.
  uc_ctl_set_cpu_model(engine, UC_CPU_ARM_CORTEX_M4);
  for (MemoryBlock const& block : GuestMemory::blocks()) {
    uc_mem_map_ptr(engine, block.base, block.size, block.protection, memory_.hostOf(block));
  }
  uc_hook hook = 0;
  uc_hook_add(engine, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Core::onBlock), this, 1, 0);
  uc_hook_add(engine, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&Core::onInterrupt), this, 1, 0);
  uc_hook_add(engine, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT,
              reinterpret_cast<void*>(&Core::onUnmapped), this, 1, 0);
  uc_hook_add(engine, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Core::onFlashStore), this, 1, 0);
  uc_ctl_exits_enable(engine);
  exits_.clear();
  watchedDivides_.clear();
  newDivides_.clear();
  timing_.forgetCode();
  fpAllowed_ = false;
  controlWritten_ = false;
  trapChecks(false, false);
  trapCheckedAt_ = 0;
  forgetBlock();
  pcMoved();
}

uint32_t Core::reg(Reg r) const { return r == Reg::PC ? pc_ : get(ucRegister(r)); }

void Core::setReg(Reg r, uint32_t value) {
  if (r == Reg::PC) {
    jump(value);
  } else {
    set(ucRegister(r), value);
  }
}

void Core::jump(uint32_t address) {
  pc_ = address & ~1u;
  pcMoved();
  // The emulator takes EPSR.T from the PC's low bit: written clear, an exception entered before the
  // core runs again would stack an xPSR without it.
  set(UC_ARM_REG_PC, pc_ | 1u);
}

Core::Registers Core::registers() const {
  Registers values{};
  for (size_t r = 0; r < values.size(); ++r) {
    values[r] = reg(static_cast<Reg>(r));
  }
  // The emulator's EPSR.T follows the last write of its PC (which jump() makes without the bit),
  // not the program: the machine keeps the Thumb state the core shows.
  values[static_cast<size_t>(Reg::XPSR)] &= ~kEpsrThumb;
  return values;
}

void Core::setRegisters(Registers const& values) {
  auto const value = [&values](Reg r) { return values[static_cast<size_t>(r)]; };
  // CONTROL's stack selection is written only in thread mode: the core goes there first, takes
  // CONTROL, then xPSR with its mode. SP is the selected one of MSP and PSP, which follow.
  setReg(Reg::XPSR, value(Reg::XPSR) & ~kIpsrMask);
  for (Reg r : {Reg::CONTROL, Reg::XPSR}) {
    setReg(r, value(r));
  }
  for (size_t r = 0; r < values.size(); ++r) {
    auto const id = static_cast<Reg>(r);
    if (id != Reg::SP && id != Reg::CONTROL && id != Reg::XPSR) {
      setReg(id, values[r]);
    }
  }
}

// The emulator's CONTROL also holds SFPA (bit 3) of the security extension, which the M4 does not
// have: only nPRIV, SPSEL and FPCA are kept.
void Core::maskControl() {
  controlWritten_ = false;
  updatePlainEnd();
  set(UC_ARM_REG_CONTROL, get(UC_ARM_REG_CONTROL) & 7u);
}

void Core::charge(uint32_t done) {
  if (done == blockInsns_) {
    chargeBlock();
    return;
  }
  if (done > blockConsumed_) {
    uint32_t const cycles = timing_.cyclesOf(blockStart_, done);
    clock_.cycles += cycles - blockConsumedCycles_;
    blockPending_ -= cycles - blockConsumedCycles_;
    clock_.instructions += done - blockConsumed_;
    blockConsumed_ = done;
    blockConsumedCycles_ = cycles;
  }
  // The flash lines up to the one that holds the next instruction were waited for.
  if (wait_.total != 0 && waitedLines_ < run_.lineCount) {
    unsigned const lines = timing_.lineOf(blockStart_, done) + 1;
    for (; waitedLines_ < lines; ++waitedLines_) {
      clock_.cycles += wait_.line(waitedLines_);
      blockPending_ -= wait_.line(waitedLines_);
    }
  }
}

void Core::spin(uint64_t deadline, uint64_t instructionEnd, uint64_t atLeast) {
  uint64_t const turn = 1 + Timing::refill(Refill::Immediate, false);  // B: 1 + P
  uint64_t const due = deadline > clock_.cycles ? (deadline - clock_.cycles + turn - 1) / turn : 0;
  uint64_t const turns = std::min(std::max(due, atLeast), instructionEnd - clock_.instructions);
  clock_.cycles += turns * turn;
  clock_.instructions += turns;
}

void Core::forgetBlock() {
  blockInsns_ = blockConsumed_ = 0;
  blockPending_ = blockConsumedCycles_ = 0;
  wait_.total = 0;
  run_.lineCount = 0;
  waitedLines_ = 0;
}

// Every block start comes here. Most are plain: the block is decoded already and runs whole within
// the slice, nothing watches its start, and its flash waits need no cache lookup. `startsPlainly`
// takes those, inline, leaving the clock, the block's state and the flash interface as they were
// unless it takes the block; `block`, which takes any start, is called only for the others.
void Core::onBlock(uc_engine*, uint64_t address, uint32_t size, void* user) {
  Core& core = *static_cast<Core*>(user);
  if (!core.startsPlainly(static_cast<uint32_t>(address), size)) {
    core.block(static_cast<uint32_t>(address), size);
  }
}

__attribute__((always_inline)) inline bool Core::startsPlainly(uint32_t pc, uint32_t size) {
  BlockTiming const* const timing = Timing::known(blockTable_, pc, size);
  if (!timing || timing->watched) {
    return false;
  }
  uint64_t const cycles = lastBlockEnd(pc, *timing);
  uint64_t const instructions = clock_.instructions + (blockInsns_ - blockConsumed_);
  if (!runsWholePlainly(*timing, cycles, instructions) || !timing_.plainStalls(*timing, cycles, wait_)) {
    return false;
  }
  clock_.instructions = instructions;
  enter(pc, size, *timing, cycles);
  return true;
}

__attribute__((noinline)) void Core::block(uint32_t pc, uint32_t size) {
  if (controlWritten_) {
    maskControl();
  }
  BlockTiming const& timing = timing_.block(pc, size);
  uint64_t cycles = lastBlockEnd(pc, timing);
  uint64_t const instructions = clock_.instructions + (blockInsns_ - blockConsumed_);
  clock_.instructions = instructions;
  if (!runsWhole(timing, cycles, instructions) || timing.watched || slowStarts_) {
    if (startsSlowly(pc, size, timing, cycles)) {
      return;
    }
    cycles = clock_.cycles;
  }
  timing_.flashStalls(timing, cycles, wait_);
  enter(pc, size, timing, cycles);
  if (timing.writesControl) {
    controlWritten_ = true;  // the next start masks it (this block is watched: it never starts plainly)
    plainEnd_ = 0;
  }
}

// Out of the hook's line: the compiler keeps the common case's state in registers.
__attribute__((noinline, cold)) bool Core::startsSlowly(uint32_t pc, uint32_t size, BlockTiming const& timing,
                                                        uint64_t cycles) {
  clock_.cycles = cycles;
  blockPending_ = 0;
  blockConsumed_ = blockInsns_;
  waitedLines_ = run_.lineCount;
  if (!stopsBefore(pc, size, timing)) {
    if (observer_) {
      observer_->blockStarted(pc, size, clock_.cycles, clock_.instructions);
    }
    return false;
  }
  forgetBlock();
  end_.stop = stop_;
  pc_ = pc;
  pcMoved();
  uc_emu_stop(uc_.get());
  return true;
}

bool Core::stopsBefore(uint32_t pc, uint32_t size, BlockTiming const& timing) {
  uint64_t& cycles = clock_.cycles;
  uint64_t& instructions = clock_.instructions;
  if (timing.spin && deadline_ > cycles && deadline_ != UINT64_MAX && instructionEnd_ > instructions) {
    spin(deadline_, instructionEnd_, 0);  // "b ." turns until an exception
  }
  if (cycles >= deadline_ || instructions >= instructionEnd_) {
    stop_ = SliceEnd::Stop::Deadline;
    return true;
  }
  uint32_t runnable = timing.instructions;
  if (instructionEnd_ - instructions < runnable) {
    runnable = static_cast<uint32_t>(instructionEnd_ - instructions);
  }
  if (cycles + timing.cycles > exactEnd_) {
    runnable = std::min(runnable, timing_.instructionsWithin(pc, size, exactEnd_ - cycles));
  }
  if (runnable < timing.instructions) {
    // The slice must end inside this block: stop before it, then run to that instruction.
    straddleAddress_ = pc + thumb::bytesOf(memory_.host(pc, size), runnable);
    stop_ = SliceEnd::Stop::Straddle;
    return true;
  }
  if (pollMask_ && maskLifted_()) {
    stop_ = SliceEnd::Stop::Unmasked;  // taken now, or no longer pending: either way, look again
    return true;
  }
  if (!ramCodeSeen_ && pc >= kCcmBase) {
    stop_ = SliceEnd::Stop::RamCode;
    return true;
  }
  if (timing.divides) {
    if (findNewDivides(pc, size)) {
      stop_ = SliceEnd::Stop::NewDivides;
      return true;
    }
    timing_.dividesWatched(timing);
  }
  if (!fpAllowed_ && timing.firstFloatingPoint && timing.firstFloatingPoint != nocpAddress_) {
    nocpAddress_ = timing.firstFloatingPoint;
    stop_ = SliceEnd::Stop::Nocp;
    return true;
  }
  if ((divideTrap_ || unalignedTrap_) && !trapChecksSuspended_) {
    uint8_t const* code = memory_.host(pc, size);
    // The instruction the block starts with may be the one just checked.
    uint32_t const skip = code && trapCheckedAt_ == pc ? thumb::bytesOf(code, 1) : 0;
    trapCheckedAt_ = 0;
    if (code && skip < size) {
      if (uint32_t const at = thumb::firstTrappable(code + skip, size - skip, pc + skip, divideTrap_, unalignedTrap_)) {
        trapCheckAddress_ = at;
        stop_ = SliceEnd::Stop::TrapCheck;
        return true;
      }
    }
  }
  return false;
}

void Core::onInterrupt(uc_engine* engine, uint32_t number, void* user) {
  static_cast<Core*>(user)->end_.interrupt = number;
  uc_emu_stop(engine);
}

bool Core::onUnmapped(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
  static_cast<Core*>(user)->end_.memoryFault = MemoryFault{type, static_cast<uint32_t>(address)};
  return false;
}

bool Core::onFlashStore(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t value, void* user) {
  Core& core = *static_cast<Core*>(user);
  core.end_.flashStore = MemoryFault{type, static_cast<uint32_t>(address)};
  core.end_.flashStoreValue = static_cast<uint32_t>(value);
  return false;  // the store does not happen; the run loop steps over it
}

bool Core::findNewDivides(uint32_t pc, uint32_t size) {
  uint8_t const* code = memory_.host(pc, size);
  for (uint32_t offset = 0; code && offset + 1 < size;) {
    thumb::Instruction const insn = thumb::decode(code + offset);
    if (insn.kind == thumb::Kind::Divide && !watchedDivides_.count(pc + offset)) {
      newDivides_.push_back(pc + offset);
    }
    offset += insn.size;
  }
  return !newDivides_.empty();
}

// A code hook of its own for each divide: Unicorn calls it only where one is (a hook on all code
// would cost a call at every instruction). Its translations are dropped to take the hook in.
void Core::watchNewDivides() {
  for (uint32_t address : newDivides_) {
    uc_hook hook = 0;
    uc_hook_add(uc_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Core::onDivide), this, address, address);
    uc_ctl_remove_cache(uc_.get(), address, address + 4);
    watchedDivides_.insert(address);
  }
  newDivides_.clear();
}

void Core::onDivide(uc_engine*, uint64_t address, uint32_t, void* user) {
  static_cast<Core*>(user)->divide(static_cast<uint32_t>(address));
}

void Core::divide(uint32_t address) {
  uint8_t const* code = memory_.host(blockStart_, blockSize_);
  if (!code || blockInsns_ == 0 || address - blockStart_ + 4 > blockSize_) {
    return;
  }
  uint32_t const offset = address - blockStart_;
  thumb::Divide const d = thumb::divideOf(static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8)),
                                          static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8)));
  uint32_t regs[15] = {};
  readRegisters(regs);
  uint32_t dividend = regs[d.dividend], divisor = regs[d.divisor];
  if (d.isSigned) {
    dividend = static_cast<int32_t>(dividend) < 0 ? 0u - dividend : dividend;
    divisor = static_cast<int32_t>(divisor) < 0 ? 0u - divisor : divisor;
  }
  charge(thumb::countInstructions(code, offset));
  // The block was priced with the divide at kDivideCycles: what it saves is charged as done.
  uint32_t const early = kDivideCycles - divideCycles(dividend, divisor);
  blockConsumedCycles_ += early;
  blockPending_ -= early;
}

void Core::readRegisters(uint32_t (&regs)[15]) const {
  static constexpr int kIds[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                   UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  void* pointers[15];
  for (unsigned i = 0; i < 15; ++i) {
    pointers[i] = &regs[i];
  }
  uc_reg_read_batch(uc_.get(), const_cast<int*>(kIds), pointers, 15);
}

uint32_t Core::usageTrap() const {
  uint8_t const* code = memory_.host(pc_, 4);
  if (!code) {
    code = memory_.host(pc_, 2);
  }
  if (!code) {
    return 0;
  }
  uint32_t regs[15] = {};
  readRegisters(regs);
  uint16_t const first = static_cast<uint16_t>(code[0] | (code[1] << 8));
  bool const wide = thumb::isWide(first);
  if (divideTrap_ && wide && thumb::isDivide(first, static_cast<uint16_t>(code[2] | (code[3] << 8)))) {
    return regs[code[2] & 0xF] == 0 ? cfsr::DIVBYZERO : 0;
  }
  if (unalignedTrap_) {
    auto const access = thumb::decodeAccess(code, pc_, regs);
    if (access && (access->length == 2 || access->length == 4) && access->address % access->length) {
      return cfsr::UNALIGNED;
    }
  }
  return 0;
}

std::optional<LocatedAccess> Core::locateAccess(uint32_t address, bool store) {
  if (blockInsns_ == 0) {
    return std::nullopt;
  }
  // Every block runs at least one instruction: no two blocks of a run start at the same count.
  if (uint64_t const block = clock_.instructions - blockConsumed_; block != accessBlock_) {
    accessBlock_ = block;
    accessOffset_ = 0;
    lastAccess_.reset();
  }
  if (lastAccess_ && lastAccess_->access.store == store && address != lastAddress_ &&
      address - lastAccess_->access.address < lastAccess_->access.length) {
    lastAddress_ = address;
    return lastAccess_;
  }
  uint32_t regs[15] = {};
  readRegisters(regs);
  uint8_t const* code = memory_.host(blockStart_, blockSize_);
  if (!code) {
    return std::nullopt;
  }
  for (uint32_t offset = accessOffset_; offset + 1 < blockSize_;) {
    uint32_t const at = blockStart_ + offset;
    uint32_t const length = thumb::isWide(static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8))) ? 4 : 2;
    if (auto const access = thumb::decodeAccess(code + offset, at, regs);
        access && access->store == store && address - access->address < access->length) {
      accessOffset_ = offset + length;
      lastAccess_ = LocatedAccess{at, *access};
      lastAddress_ = address;
      charge(thumb::countInstructions(code, offset));
      return lastAccess_;
    }
    offset += length;
  }
  return std::nullopt;
}

uint32_t Core::executedInBlock(uint32_t stopPc) const {
  if (blockInsns_ == 0) {
    return 0;
  }
  if (stopPc >= blockStart_ && stopPc < blockStart_ + blockSize_) {
    uint8_t const* code = memory_.host(blockStart_, blockSize_);
    return code ? thumb::countInstructions(code, stopPc - blockStart_) : 0;
  }
  return blockInsns_;  // the block was left: it ran to its end
}

// (Unicorn's own instruction count is not used: in 2.0.1 it misses blocks translated before it, and
// dropping its hook afterwards flushes every translation, clearing a 1 GB buffer.)
SliceEnd Core::slice(uint64_t deadline, uint64_t exactEnd, uint64_t instructionEnd) {
  end_ = SliceEnd{};
  accessBlock_ = UINT64_MAX;
  deadline_ = deadline;
  exactEnd_ = exactEnd;
  instructionEnd_ = instructionEnd;
  updatePlainEnd();
  forgetBlock();
  pcMoved();
  end_.error = uc_emu_start(uc_.get(), pc_ | 1u, 0, 0, 0);
  while (end_.stop == SliceEnd::Stop::NewDivides) {
    watchNewDivides();
    end_.stop = SliceEnd::Stop::None;
    end_.error = uc_emu_start(uc_.get(), pc_ | 1u, 0, 0, 0);
  }
  if (controlWritten_) {
    maskControl();
  }
  // After a stop requested by the block hook Unicorn's PC may be stale: the hook knows the truth.
  uint32_t stopPc = end_.stop != SliceEnd::Stop::None ? pc_ : get(UC_ARM_REG_PC);
  // After a data fault or a refused store into flash Unicorn's PC is the block's start, with the
  // block's earlier instructions done: the access itself tells which instruction made it.
  bool const dataFault = end_.memoryFault && !end_.memoryFault->fetch();
  if (dataFault || end_.flashStore) {
    MemoryFault const& access = end_.flashStore ? *end_.flashStore : *end_.memoryFault;
    end_.located = locateAccess(access.address, access.write());
    if (end_.located) {
      stopPc = end_.located->pc;
    }
  } else if (end_.watchHit) {
    stopPc = end_.located->pc;  // the same goes for a watch hit: its hook located the access
  }
  charge(executedInBlock(stopPc));
  if (run_.exit != Refill::None && end_.stop == SliceEnd::Stop::None && !end_.interrupt && !end_.memoryFault &&
      stopPc != run_.fallthrough && exits_.count(stopPc)) {
    // A taken branch into a stop address: its refill is paid before the target runs.
    uint8_t const* target = memory_.host(stopPc, 4);
    bool const wideUnaligned =
        target && (stopPc & 2) && thumb::isWide(static_cast<uint16_t>(target[0] | (target[1] << 8)));
    clock_.cycles += Timing::refill(run_.exit, wideUnaligned);
  }
  forgetBlock();  // the lines and literals of a block left part-way were not all read
  pc_ = stopPc;
  pcMoved();
  return end_;
}

SavedState Core::save() const { return saveFields(registers(), nocpAddress_, trapCheckedAt_, controlWritten_); }

void Core::restore(SavedState const& saved) {
  Registers values{};
  restoreFields(saved, values, nocpAddress_, trapCheckedAt_, controlWritten_);
  setRegisters(values);
  retranslate();
}

void Core::setExits(std::set<uint32_t> wanted) {
  if (wanted == exits_) {
    return;
  }
  std::vector<uint64_t> list(wanted.begin(), wanted.end());
  std::set<uint32_t> changed;
  std::set_symmetric_difference(wanted.begin(), wanted.end(), exits_.begin(), exits_.end(),
                                std::inserter(changed, changed.end()));
  uc_ctl_set_exits(uc_.get(), list.data(), list.size());
  for (uint32_t address : changed) {
    uc_ctl_remove_cache(uc_.get(), address, address + 4);  // retranslate with or without the stop
  }
  exits_ = std::move(wanted);
}

void Core::stopAtAccess(LocatedAccess const& access) {
  end_.located = access;
  end_.watchHit = true;
  uc_emu_stop(uc_.get());
}

void Core::retranslate() {
  for (MemoryBlock const& block : GuestMemory::blocks()) {
    uc_ctl_remove_cache(uc_.get(), block.base, uint64_t{block.base} + block.size);
  }
}

void Core::codeChanged(uint32_t address, uint32_t length) {
  uc_ctl_remove_cache(uc_.get(), address, uint64_t{address} + length);
  timing_.forgetCode();
}

void Core::watchRamCode() {
  ramCodeSeen_ = true;
  fastpath::disable();
  for (MemoryBlock const& block : GuestMemory::blocks()) {
    if (block.base >= kCcmBase) {
      uc_mem_unmap(uc_.get(), block.base, block.size);
      uc_mem_map_ptr(uc_.get(), block.base, block.size, block.protection, memory_.hostOf(block));
    }
  }
}

void Core::mapCcm(bool gated, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write, void* user) {
  uc_mem_unmap(uc_.get(), kCcmBase, kCcmSize);
  if (gated) {
    uc_mmio_map(uc_.get(), kCcmBase, kCcmSize, read, user, write, user);
  } else {
    uc_mem_map_ptr(uc_.get(), kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE, memory_.host(kCcmBase, kCcmSize));
  }
}

}  // namespace vboard
