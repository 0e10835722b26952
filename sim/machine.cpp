#include "machine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace vboard {

Machine::Machine(BoardOptions options)
    : timing(memory),
      core(services.clock, memory, timing),
      memoryMap(core, services),
      exceptions(  // NOLINT(bugprone-throw-keyword-missing): the core's exception model, not a thrown object
          core, memory, [this](Trap t) { reportTrap(std::move(t)); },
          [this](uint32_t address) { return functionAt(address); }),
      semihosting(core, memory, services, [this] { return platform->clockTree().hclk; }),
      options_(std::move(options)) {
  services.recordMmio = options_.recordMmio;
  validateOptions();
  core.onMaskPoll([this] { return exceptions.maskLifted(); });
  memoryMap.afterRead([this](uint32_t pc, uint32_t address, Peripheral const& read) {
    if (stallWatch_.read(pc, address, services.clock.cycles, services.clock.now(), exceptions.entries())) {
      reportStall(pc, address, read);
    }
  });
  memoryMap.afterWrite([this] {
    stallWatch_.progress();
    refreshDeadline();
    if (platform->ccmClocked() == memoryMap.ccmGated()) {
      core.stopAtNextBlock();  // the CCM's gate changes between blocks
    }
    if (conditionDue_) {
      core.stopAtNextBlock();
    }
  });
  powerOn();
}

void Machine::validateOptions() const {
  Services scratch;
  Platform probe(scratch, {});
  for (StuckBit const& s : options_.stuck) {
    if (!probe.stick(s) || s.bit > 31) {
      throw LoadError("--stuck " + s.peripheral + "." + s.reg + ":" + std::to_string(s.bit) + ": no such register bit");
    }
  }
}

void Machine::install(std::string const& path, ElfImage image, std::vector<uint8_t> flashImage) {
  lines_ = std::make_unique<SourceLines>(path);
  image_ = std::move(image);
  memory.flashImage() = std::move(flashImage);
  assertionFailure_ = symbol("AssertionFailure").value_or(0);
  assertFunc_ = symbol("__assert_func").value_or(0);
  exitFunction_ = symbol("_exit").value_or(0);
}

std::optional<uint32_t> Machine::symbol(std::string const& name) const { return image_.symbol(name); }

std::optional<std::string> Machine::functionAt(uint32_t address) const { return image_.functionAt(address); }

// ---------------------------------------------------------------------------------------------
// Set-up

void Machine::buildPlatform() {
  platform = std::make_unique<Platform>(services, options_.faults);
  for (StuckBit const& s : options_.stuck) {
    platform->stick(s);
  }
  // Deadlines are simulated times: the slice's, counted in cycles of the old clock, is redone.
  platform->clockTreeChanged.connect([this] {
    if (platform->clockTree().hclk == 0) {
      services.clock.setFrequency(0);  // the core stops with its clock
    }
    core.stopAtNextBlock();
  });
  platform->coreStateChanged.connect([this] {
    CoreControls const controls = platform->coreControls();
    core.allowFloatingPoint(controls.fpAccess);
    core.trapChecks(controls.divideByZeroTrap, controls.unalignedTrap);
    core.stopAtNextBlock();  // re-examine exceptions and the tick at the next block
  });
  platform->systemResetRequested.connect([this] {
    systemResetRequested_ = true;
    core.stopAtNextBlock();
  });
  SystemControl& exceptionState = platform->exceptionState();
  exceptionState.debuggerAttached(debuggerAttached_);
  exceptionState.currentException([this] { return core.get(UC_ARM_REG_XPSR) & 0x1FF; });
  timing.reset();  // the flash interface starts at ACR 0 with its caches empty
  platform->flashAcrWritten.connect([this](uint32_t acr) { timing.setAcr(acr); });
  exceptions.attach(exceptionState);
}

void Machine::openCore() {
  core.open();
  memoryMap.map(platform->models(), [this](Bus bus) -> uint32_t const& { return platform->busWait(bus); });
}

void Machine::powerOn() {
  services.clock.reset(16000000);
  services.history.clear();
  if (image_.symbols.empty()) {
    services.report(EventKind::Warning, "the image has no symbol table: AssertionFailure, __assert_func and _exit "
                                        "cannot be recognised (faults and lockups still are)");
  }
  memory.powerOn();
  for (Segment const& segment : image_.segments) {
    if (uint8_t* target = memory.host(segment.address, static_cast<uint32_t>(segment.bytes.size()));
        target && segment.address >= kCcmBase) {
      std::memcpy(target, segment.bytes.data(), segment.bytes.size());
    }
  }
  buildPlatform();
  openCore();
  memoryMap.powerOn();
  trap.reset();
  stall.reset();
  watchedInstruction_.reset();
  stallWatch_.progress();
  stallStop_ = false;
  lockedUp_ = false;
  systemResetRequested_ = false;
  semihosting.powerOn();
  exceptions.powerOn();
  resetCore();
}

void Machine::resetCore() {
  uint32_t stack = 0, entry = 0;
  memory.readWord(0, stack);
  memory.readWord(4, entry);
  initialSp = stack & ~3u;
  core.set(UC_ARM_REG_CONTROL, 0);
  core.set(UC_ARM_REG_XPSR, 1u << 24);
  core.set(UC_ARM_REG_PRIMASK, 0);
  core.set(UC_ARM_REG_BASEPRI, 0);
  core.set(UC_ARM_REG_FAULTMASK, 0);
  core.set(UC_ARM_REG_MSP, stack & ~3u);  // the core ignores the low two bits
  core.set(UC_ARM_REG_LR, 0xFFFFFFFF);
  core.jump(entry);
  invalidEntry_ = (entry & 1) == 0;  // clears EPSR.T: the first instruction takes INVSTATE
  auto const name = functionAt(core.pc());
  services.report(EventKind::Reset,
                  "reset: SP " + hex32(stack) + ", PC " + hex32(core.pc()) + (name ? " (" + *name + ")" : ""));
}

namespace {

// Runs, step-overs and watchpoint changes between two renewals of the engine: each leaves at most a
// few translations' waste (about a kilobyte), so this bounds it to some megabytes.
constexpr unsigned kWearLimit = 8192;

}  // namespace

void Machine::debuggerAttached(bool attached) {
  debuggerAttached_ = attached;
  platform->exceptionState().debuggerAttached(attached);
}

void Machine::renewIfWorn() {
  if (wear_ >= kWearLimit) {
    renewCore();
  }
}

void Machine::addWatchpoint(Watchpoint const& watchpoint) {
  memoryMap.addWatchpoint(watchpoint);
  ++wear_;
  renewIfWorn();
}

void Machine::removeWatchpoint(Watchpoint const& watchpoint) {
  memoryMap.removeWatchpoint(watchpoint);
  ++wear_;
  renewIfWorn();
}

void Machine::renewCore() {
  wear_ = 0;
  Core::Registers const registers = core.registers();
  std::set<uint32_t> const exits = core.exits();
  openCore();  // the core keeps its own record of code seen in RAM
  core.setRegisters(registers);
  core.setExits(exits);
  platform->coreStateChanged();  // floating-point access and the trap checks, for the fresh core
}

void Machine::systemReset() {
  // SYSRESETREQ: core and peripherals restart; RAM keeps its contents and time runs on.
  systemResetRequested_ = false;
  services.report(EventKind::Reset, "system reset requested through SCB.AIRCR");
  buildPlatform();
  services.clock.setFrequency(16000000);
  openCore();
  resetCore();
}

// ---------------------------------------------------------------------------------------------
// Snapshots

Snapshot Machine::save() const {
  Snapshot s = saveWithoutMemoryAndHistory();
  s.memory = memory.save();
  s.history = services.history.save();
  return s;
}

Snapshot Machine::saveWithoutMemoryAndHistory() const {
  Snapshot s;
  s.clock = services.clock;
  s.core = core.save();
  s.timing = timing.save();
  s.exceptions = exceptions.save();
  s.semihosting = semihosting.save();
  s.memoryMap = memoryMap.save();
  s.run = saveFields(trap, stall, initialSp, stallWatch_, stallStop_, trapCount_, lockedUp_, systemResetRequested_,
                     invalidEntry_);
  for (Peripheral const* p : platform->models()) {
    s.models.push_back(p->save());
  }
  return s;
}

void Machine::restore(Snapshot const& s) {
  if (s.models.size() != platform->models().size()) {
    throw StateError("the state has " + std::to_string(s.models.size()) + " peripheral models, the board " +
                     std::to_string(platform->models().size()));
  }
  services.clock = s.clock;
  if (!s.memory.empty()) {
    memory.restore(s.memory);
  }
  timing.restore(s.timing);
  exceptions.restore(s.exceptions);
  semihosting.restore(s.semihosting);
  memoryMap.restore(s.memoryMap);
  if (!s.history.empty()) {
    services.history.restore(s.history);
  }
  restoreFields(s.run, trap, stall, initialSp, stallWatch_, stallStop_, trapCount_, lockedUp_, systemResetRequested_,
                invalidEntry_);
  for (size_t i = 0; i < s.models.size(); ++i) {
    platform->models()[i]->restore(s.models[i]);
  }
  platform->modelsRestored();
  watchedInstruction_.reset();
  core.restore(s.core);
  platform->coreStateChanged();  // the core's FPU access and trap checks follow the restored SCB
}

// ---------------------------------------------------------------------------------------------
// Running

void Machine::slice(uint64_t deadline, uint64_t exactEnd, uint64_t instructionEnd) {
  SliceEnd end = core.slice(deadline, exactEnd, instructionEnd);
  handle(end);
  afterSlice(end);
}

void Machine::stepOverFlashStore(SliceEnd const& end) {
  uint32_t const address = end.flashStore->address;
  platform->storeIntoFlash();
  services.report(EventKind::FlashStore, "store of " + hex32(end.flashStoreValue) + " into flash at " +
                                             hex32(address) + " by the instruction at " + hex32(core.pc()) +
                                             ": nothing changed, FLASH.SR.PGSERR set",
                  "store into flash at " + hex32(address) + " by the instruction at " + hex32(core.pc()));
  if (!end.located) {
    exceptions.lockup("store into flash at " + hex32(address) + " from an instruction the board cannot step over");
    return;
  }
  completeWithoutAccess(end.located->access);  // the store completes without effect
}

void Machine::completeWithoutAccess(thumb::Access const& access) {
  if (access.writeback >= 0) {
    core.setReg(static_cast<Reg>(access.writeback), access.writebackValue);
  }
  core.jump(core.pc() + access.size);
  core.chargeOne();
}

void Machine::finishWatchedInstruction(LocatedAccess const& at) {
  if (at.access.store && at.access.length <= 4) {
    completeWithoutAccess(at.access);  // its one store is made
    return;
  }
  // A load has not written its register yet, a transfer of several words may be part-way: the
  // instruction runs again, its peripheral reads answered with what the hit's access read.
  memoryMap.replayingHit(true);
  stepOverExit(UINT64_MAX, services.clock.instructions + 1);
  memoryMap.replayingHit(false);
}

// What ended the slice, taken as the chip takes it: a fault, an exception return, a semihosting call.
void Machine::handle(SliceEnd const& end) {
  uint32_t const pc = core.pc();
  if (end.flashStore) {
    stepOverFlashStore(end);
    return;
  }
  if (end.error != UC_ERR_OK && !end.memoryFault) {
    if (end.error == UC_ERR_INSN_INVALID) {
      exceptions.raiseFault(exc::UsageFault, cfsr::UNDEFINSTR, std::nullopt, pc);
    } else {
      exceptions.lockup(std::string("emulator error: ") + uc_strerror(end.error));
    }
    return;
  }
  if (end.memoryFault) {
    MemoryFault const fault = *end.memoryFault;
    if (fault.fetch()) {
      exceptions.raiseFault(exc::BusFault, cfsr::IBUSERR, std::nullopt, fault.address);
    } else {
      exceptions.raiseFault(exc::BusFault, cfsr::PRECISERR | cfsr::BFARVALID,
                            fault.address, pc);
    }
    return;
  }
  if (!end.interrupt) {
    return;
  }
  CoreException const* row = coreException(*end.interrupt);
  if (!row) {
    exceptions.lockup("unexpected core exception " + std::to_string(*end.interrupt) + " at " + hex32(pc));
    return;
  }
  switch (row->action) {
    case CoreTrap::Fault:
      exceptions.raiseFault(row->exception, row->cfsrBits, std::nullopt, pc);
      break;
    case CoreTrap::Semihosting:
      if (!semihosting.serve()) {
        platform->exceptionState().recordHardFault(hfsr::DEBUGEVT);
        exceptions.raiseFault(row->exception, row->cfsrBits, std::nullopt, pc);
      }
      break;
    case CoreTrap::ExceptionReturn:
      if ((core.get(UC_ARM_REG_XPSR) & 0x1FF) == 0) {
        // Thread mode: a branch into the execute-never system region.
        exceptions.raiseFault(row->exception, row->cfsrBits, std::nullopt, pc);
      } else {
        exceptions.returnFrom(pc | 1u);
      }
      break;
  }
}

void Machine::stepOverExit(uint64_t deadline, uint64_t instructionEnd) {
  ++wear_;
  if (thumb::isSpin(memory.host(core.pc(), 2))) {
    core.spin(deadline, instructionEnd, 1);  // the loop of _exit or of a default handler
    return;
  }
  std::set<uint32_t> without = core.exits();
  without.erase(core.pc());
  std::set<uint32_t> const restore = core.exits();
  core.setExits(without);
  slice(UINT64_MAX, UINT64_MAX, services.clock.instructions + 1);
  core.setExits(restore);
}

// Runs until the core reaches `address` (an instruction of the block it stands at) or something
// stops it before.
SliceEnd Machine::stopBefore(uint32_t address) {
  ++wear_;
  std::set<uint32_t> const restore = core.exits();
  std::set<uint32_t> with = core.exits();
  with.insert(address);
  core.setExits(with);
  SliceEnd const end = core.slice(UINT64_MAX, UINT64_MAX);
  handle(end);
  core.setExits(restore);
  return end;
}

void Machine::afterSlice(SliceEnd const& end) {
  uint32_t const pc = core.pc();
  if (end.stop == SliceEnd::Stop::Straddle) {
    afterSlice(stopBefore(core.straddleAddress()));
  } else if (end.stop == SliceEnd::Stop::Nocp) {
    // Run up to the floating-point instruction, then fault on it as the core does without CP10/CP11.
    uint32_t const nocp = core.nocpAddress();
    if (nocp != pc) {
      stopBefore(nocp);
    }
    if (core.pc() == nocp && !platform->coreControls().fpAccess) {
      exceptions.raiseFault(exc::UsageFault, cfsr::NOCP, std::nullopt, core.pc());
    }
    core.clearNocp();
  } else if (end.stop == SliceEnd::Stop::TrapCheck) {
    uint32_t const at = core.trapCheckAddress();
    if (at != pc) {
      core.suspendTrapChecks(true);
      stopBefore(at);
      core.suspendTrapChecks(false);
    }
    if (core.pc() == at) {
      if (uint32_t const bits = core.usageTrap()) {
        exceptions.raiseFault(exc::UsageFault, bits, std::nullopt, at);
      } else {
        core.trapChecked(at);
      }
    }
  } else if (end.stop == SliceEnd::Stop::RamCode) {
    core.watchRamCode();
  } else if (end.stop == SliceEnd::Stop::None && (end.error != UC_ERR_OK || !end.interrupt) && !end.memoryFault &&
             !lockedUp_ && trapAddress(pc)) {
    trapAt(pc);  // arrived at AssertionFailure, __assert_func or _exit by executing
  }
}

RunResult Machine::run(RunLimit const& limit) {
  ++wear_;
  uint64_t const startInstructions = services.clock.instructions;
  uint64_t const trapsBefore = trapCount_;
  uint64_t const instructionEnd = limit.endInstruction.value_or(UINT64_MAX);
  conditionDue_ = limit.condition != nullptr;
  auto const result = [&](StopReason reason) {
    conditionDue_ = false;
    return RunResult{reason, services.clock.instructions - startInstructions, core.pc()};
  };
  std::set<uint32_t> wanted = breakpoints;
  for (uint32_t address : {assertionFailure_, assertFunc_, exitFunction_}) {
    if (address) {
      wanted.insert(address);
    }
  }
  if (limit.address) {
    wanted.insert(*limit.address);
  }
  core.setExits(wanted);
  bool started = false;
  // A run from a watch stop first completes the instruction of the access (unless the debugger
  // moved the PC): a step is that instruction, and a breakpoint right after it stops the run.
  if (auto const watched = std::exchange(watchedInstruction_, std::nullopt); watched && watched->pc == core.pc()) {
    finishWatchedInstruction(*watched);
    started = true;
  }
  for (;;) {
    if (started && betweenSlices) {
      betweenSlices();
    }
    renewIfWorn();
    platform->advanceTo(services.clock.cycles);
    if (systemResetRequested_) {
      systemReset();
    }
    if (platform->ccmClocked() == memoryMap.ccmGated()) {
      memoryMap.gateCcm(platform->ccmClocked());
    }
    if (std::exchange(invalidEntry_, false)) {
      exceptions.raiseFault(exc::UsageFault, cfsr::INVSTATE, std::nullopt, core.pc());
    }
    uint32_t const pc = core.pc();
    if (lockedUp_) return result(StopReason::Lockup);
    if (semihosting.exitStatus()) return result(StopReason::Exit);
    if (trapCount_ != trapsBefore) return result(StopReason::Trap);
    if (auto const watched = memoryMap.takeWatchStop()) {
      watchedInstruction_ = watched->at;
      return result(StopReason::Watchpoint);
    }
    if (std::exchange(stallStop_, false)) return result(StopReason::Stall);
    if (started) {
      if (limit.address && pc == *limit.address) return result(StopReason::Address);
      if (breakpoints.count(pc)) return result(StopReason::Breakpoint);
      if (limit.singleStep) return result(StopReason::Limit);
    }
    if (services.clock.stopped()) {
      services.clock.idle(limit.endTime.value_or(0));  // nothing runs: only the run's time passes
      return result(StopReason::Limit);
    }
    uint64_t endCycle = UINT64_MAX;
    if (limit.endCycle) {
      endCycle = *limit.endCycle;
    } else if (limit.endTime) {
      endCycle = services.clock.cycleAt(*limit.endTime);
    }
    uint64_t const now = services.clock.cycles;
    if (now >= endCycle || services.clock.instructions >= instructionEnd) {
      return result(StopReason::Limit);
    }
    started = true;
    if (!limit.interruptsMasked && exceptions.takePending()) {
      continue;
    }
    if (limit.condition && (*limit.condition)()) {
      return result(StopReason::Condition);
    }
    // A pending exception held back by PRIMASK, BASEPRI or FAULTMASK is watched for at every block.
    core.pollMask(!limit.interruptsMasked && exceptions.maskedPending());
    uint64_t target = std::min(platform->nextEvent(), endCycle);
    if (limit.condition) {
      target = std::min(target, now + limit.checkEvery);
    }
    uint64_t const deadline = std::max(target, now + 1);
    if (core.exits().count(pc)) {
      // Leave a breakpoint, trap entry or target address behind; one that stops the run again
      // stops it after a single turn of a "b ." there.
      bool const stopsAgain = breakpoints.count(pc) || (limit.address && *limit.address == pc);
      stepOverExit(stopsAgain ? now + 1 : deadline, instructionEnd);
      continue;
    }
    slice(deadline, endCycle, instructionEnd);  // the run's own limit is kept to the instruction
  }
}

}  // namespace vboard
