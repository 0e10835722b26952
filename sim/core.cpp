#include "core.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "store_fast_path.h"
#include "system_control.h"

namespace vboard {

namespace {

// QEMU's exception numbers as Unicorn's interrupt hook reports them.
enum QemuException : uint32_t {
  EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_PREFETCH_ABORT = 3, EXCP_DATA_ABORT = 4, EXCP_BKPT = 7,
  EXCP_EXCEPTION_EXIT = 8, EXCP_NOCP = 17, EXCP_INVSTATE = 18, EXCP_UNALIGNED = 22
};

using SC = SystemControl;
constexpr CoreException kCoreExceptions[] = {
    {EXCP_SWI, CoreTrap::Fault, SC::SVCall, 0},
    {EXCP_BKPT, CoreTrap::Semihosting, SC::HardFault, 0},  // a hard fault unless it is a semihosting call
    {EXCP_EXCEPTION_EXIT, CoreTrap::ExceptionReturn, SC::MemManage, SC::IACCVIOL},  // the fault: from thread mode
    {EXCP_UDEF, CoreTrap::Fault, SC::UsageFault, SC::UNDEFINSTR},
    {EXCP_NOCP, CoreTrap::Fault, SC::UsageFault, SC::NOCP},
    {EXCP_INVSTATE, CoreTrap::Fault, SC::UsageFault, SC::INVSTATE},
    {EXCP_UNALIGNED, CoreTrap::Fault, SC::UsageFault, SC::UNALIGNED},
    {EXCP_PREFETCH_ABORT, CoreTrap::Fault, SC::BusFault, SC::IBUSERR},
    {EXCP_DATA_ABORT, CoreTrap::Fault, SC::BusFault, SC::PRECISERR},
};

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

Core::Core(Clock& clock, GuestMemory& memory) : clock_(clock), memory_(memory) {}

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
  counted_.fill({});
  fpAllowed_ = false;
  blockInsns_ = 0;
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
  set(UC_ARM_REG_PC, pc_);
}

uint32_t Core::instructionsIn(uint32_t pc, uint32_t size) {
  CountedBlock& entry = counted_[(pc >> 1) & (counted_.size() - 1)];
  if (entry.pc == pc && entry.size == size) {
    return entry.instructions;
  }
  uint8_t const* code = memory_.host(pc, size);
  uint32_t const instructions = code ? thumb::countInstructions(code, size) : 0;
  if (pc < kCcmBase) {
    entry = CountedBlock{pc, size, instructions};  // RAM code may change under the same address
  }
  return instructions;
}

void Core::charge(uint32_t done) {
  if (done > blockConsumed_) {
    clock_.cycles += done - blockConsumed_;
    blockConsumed_ = done;
  }
}

void Core::onBlock(uc_engine*, uint64_t address, uint32_t size, void* user) {
  static_cast<Core*>(user)->block(static_cast<uint32_t>(address), size);
}

void Core::block(uint32_t pc, uint32_t size) {
  charge(blockInsns_);  // the previous block ran to its end
  blockInsns_ = 0;
  blockConsumed_ = 0;
  accessOffset_ = 0;
  lastAccess_.reset();
  auto const stop = [&](SliceEnd::Stop why) {
    end_.stop = why;
    pc_ = pc;
    uc_emu_stop(uc_.get());
  };
  uint32_t const insns = instructionsIn(pc, size);
  uint64_t& cycles = clock_.cycles;
  uint8_t const* code = size == 2 || exactEnd_ - cycles < insns || !fpAllowed_ ? memory_.host(pc, size) : nullptr;
  if (size == 2 && code && code[0] == 0xFE && code[1] == 0xE7 && deadline_ > cycles) {
    // "b ." spins one cycle per turn until an exception: the turns up to the next event are
    // skipped in one step, which changes nothing but the host time.
    cycles = deadline_;
  }
  if (cycles >= deadline_) {
    return stop(SliceEnd::Stop::Deadline);
  }
  if (cycles + insns > exactEnd_) {
    // The slice must end inside this block: stop before it, then run to that instruction.
    straddleAddress_ = pc + thumb::bytesOf(code, static_cast<uint32_t>(exactEnd_ - cycles));
    return stop(SliceEnd::Stop::Straddle);
  }
  if (pollMask_ && maskLifted_()) {
    return stop(SliceEnd::Stop::Unmasked);  // taken now, or no longer pending: either way, look again
  }
  if (!ramCodeSeen_ && pc >= kCcmBase) {
    return stop(SliceEnd::Stop::RamCode);
  }
  if (!fpAllowed_ && code) {
    if (uint32_t const fp = thumb::firstFloatingPoint(code, size, pc); fp && fp != nocpAddress_) {
      nocpAddress_ = fp;
      return stop(SliceEnd::Stop::Nocp);
    }
  }
  blockStart_ = pc;
  blockSize_ = size;
  blockInsns_ = insns;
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

std::optional<LocatedAccess> Core::locateAccess(uint32_t address, bool store) {
  if (blockInsns_ == 0) {
    return std::nullopt;
  }
  if (lastAccess_ && lastAccess_->access.store == store && address != lastAddress_ &&
      address - lastAccess_->access.address < lastAccess_->access.length) {
    lastAddress_ = address;
    return lastAccess_;
  }
  static constexpr int kIds[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                   UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  uint32_t regs[15] = {};
  void* pointers[15];
  for (unsigned i = 0; i < 15; ++i) {
    pointers[i] = &regs[i];
  }
  uc_reg_read_batch(uc_.get(), const_cast<int*>(kIds), pointers, 15);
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
SliceEnd Core::slice(uint64_t deadline, uint64_t exactEnd) {
  end_ = SliceEnd{};
  lastAccess_.reset();
  deadline_ = deadline;
  exactEnd_ = exactEnd;
  blockInsns_ = 0;
  blockConsumed_ = 0;
  uint32_t const startPc = pc_;
  end_.error = uc_emu_start(uc_.get(), startPc | 1u, 0, 0, 0);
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
  }
  charge(executedInBlock(stopPc));
  blockInsns_ = 0;
  blockConsumed_ = 0;
  pc_ = stopPc;
  return end_;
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

void Core::retranslate() {
  for (MemoryBlock const& block : GuestMemory::blocks()) {
    uc_ctl_remove_cache(uc_.get(), block.base, uint64_t{block.base} + block.size);
  }
}

void Core::codeChanged(uint32_t address, uint32_t length) {
  uc_ctl_remove_cache(uc_.get(), address, uint64_t{address} + length);
  counted_.fill({});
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
