/*
 * Performs exception entry and return for the emulated core, with stack frames in guest memory.
 * takePending and raiseFault decide by priority whether an exception is taken and end in enter;
 * returnFrom unwinds the frame that enter built. Pending and active states, priorities and fault
 * status are kept behind scs_, and a lower number is more urgent throughout. Fault entries,
 * handlers that only loop and lockups are reported through the trap callback.
 */
#include "exceptions.h"

#include <algorithm>
#include <utility>

#include "timing.h"

namespace vboard {

std::string exceptionName(unsigned exception) {
  switch (exception) {
    case 1: return "reset";
    case 2: return "NMI";
    case 3: return "hard fault";
    case 4: return "memory management fault";
    case 5: return "bus fault";
    case 6: return "usage fault";
    case 11: return "SVCall";
    case 12: return "debug monitor";
    case 14: return "PendSV";
    case 15: return "SysTick";
    // Interrupts start at exception 16, so exception 54 is interrupt 38.
    default: return "interrupt " + std::to_string(exception - 16);
  }
}

ExceptionModel::ExceptionModel(Core& core, GuestMemory& memory, std::function<void(Trap)> reportTrap,
                               std::function<std::optional<std::string>(uint32_t)> functionAt)
    : core_(core), memory_(memory), reportTrap_(std::move(reportTrap)), functionAt_(std::move(functionAt)) {}

void ExceptionModel::powerOn() {
  taken_.fill(0);
  entries_ = 0;
  tailChained_ = false;
}

int ExceptionModel::activePriority() const {
  // 256 is less urgent than any 8-bit priority, so with nothing active every pending exception can
  // preempt.
  int priority = 256;
  for (unsigned e = 1; e < exc::kCount; ++e) {
    if (scs_->active(e)) {
      priority = std::min(priority, scs_->priority(e));
    }
  }
  return priority;
}

int ExceptionModel::executionPriority() const {
  int priority = activePriority();
  // Only the upper four bits count: 0x5F acts as 0x50. A result of 0 means no masking, not
  // priority 0, hence the test below.
  uint32_t const basepri = core_.get(UC_ARM_REG_BASEPRI) & 0xF0;
  if (basepri) {
    priority = std::min(priority, scs_->groupPriority(basepri));
  }
  // PRIMASK raises the priority to 0, which still lets hard fault and NMI in; FAULTMASK raises it
  // to -1, which leaves only NMI.
  if (core_.get(UC_ARM_REG_PRIMASK) & 1) {
    priority = std::min(priority, 0);
  }
  if (core_.get(UC_ARM_REG_FAULTMASK) & 1) {
    priority = std::min(priority, -1);
  }
  return priority;
}

bool ExceptionModel::maskedPending() const {
  auto const next = scs_->highestPending();
  // Compared with the active handlers alone, so an exception held back by a mask register still
  // counts.
  return next && scs_->priority(*next) < activePriority();
}

bool ExceptionModel::maskLifted() const {
  auto const next = scs_->highestPending();
  // Equal priority does not preempt, so the comparison is strict. With nothing pending there is
  // nothing to hold back and the answer is true.
  return !next || executionPriority() > scs_->priority(*next);
}

bool ExceptionModel::takePending() {
  auto const next = scs_->highestPending();
  if (!next || scs_->priority(*next) >= executionPriority()) {
    return false;
  }
  enter(*next, core_.pc());
  return true;
}

void ExceptionModel::raiseFault(unsigned exception, uint32_t cfsrBits, std::optional<uint32_t> address,
                                uint32_t returnAddress) {
  // Recorded before the priority test, so a fault that escalates still shows its own cause.
  if (cfsrBits) {
    scs_->recordFault(cfsrBits, address);
  }
  int const current = executionPriority();
  bool const configurable = exception >= exc::MemManage && exception <= exc::UsageFault;
  // A fault that is disabled or cannot preempt becomes a hard fault: a usage fault of priority
  // 0x40 raised in a handler of priority 0x40 escalates. If the fault is already a hard fault, or
  // the current priority is negative, there is nothing left to escalate to and the core locks up.
  if ((configurable && !scs_->enabled(exception)) || scs_->priority(exception) >= current) {
    if (exception == exc::HardFault || current < 0) {
      lockup("fault (" + exceptionName(exception) + ") at " + hex32(returnAddress) +
             " while the core cannot take it (execution priority " + std::to_string(current) + ")");
      return;
    }
    scs_->recordHardFault(hfsr::FORCED);
    exception = exc::HardFault;
  }
  // Pended first, so enter finds the same state as when takePending calls it.
  scs_->pend(exception);
  enter(exception, returnAddress);
}

void ExceptionModel::enter(unsigned exception, uint32_t returnAddress) {
  if (ExecutionObserver* observer = core_.observer()) observer->exceptionEntered(exception, returnAddress);
  if (!std::exchange(tailChained_, false)) {
    core_.chargeException(ExceptionStep::Entry);  // a tail-chained entry was charged with the return
  }
  uint32_t const xpsr = core_.get(UC_ARM_REG_XPSR);
  uint32_t const control = core_.get(UC_ARM_REG_CONTROL);
  bool const thread = (xpsr & 0x1FF) == 0;
  bool const process = thread && (control & 2);
  bool const fpFrame = (control & 4) && scs_->fpAutoStacking();
  uint32_t const sp = core_.get(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  // 0x20 bytes hold the eight core words. The extended frame adds S0 to S15, FPSCR and one
  // reserved word: 0x20 + 0x40 + 4 + 4 = 0x68.
  uint32_t const frameSize = fpFrame ? 0x68 : 0x20;
  bool const realign = scs_->stackAlign8() && (sp & 4);
  // With sp at 0x20001004 a basic frame would start at 0x20000FE4; clearing bit 2 moves it to
  // 0x20000FE0. Bit 9 of the stacked xPSR remembers this, so that returnFrom can add the 4 bytes
  // back.
  uint32_t const frame = (sp - frameSize) & ~(realign ? 4u : 0u);
  uint32_t const words[8] = {core_.get(UC_ARM_REG_R0), core_.get(UC_ARM_REG_R1), core_.get(UC_ARM_REG_R2),
                             core_.get(UC_ARM_REG_R3), core_.get(UC_ARM_REG_R12), core_.get(UC_ARM_REG_LR),
                             returnAddress, (xpsr & ~(1u << 9)) | (realign ? 1u << 9 : 0)};
  bool stacked = true;
  for (unsigned i = 0; i < 8; ++i) {
    // The write stands before the &&, so the remaining words are still written after one fails.
    stacked = memory_.writeWord(frame + 4 * i, words[i]) && stacked;
  }
  if (fpFrame) {
    for (unsigned i = 0; i < 16; ++i) {
      stacked = memory_.writeWord(frame + 0x20 + 4 * i, core_.get(UC_ARM_REG_S0 + static_cast<int>(i))) && stacked;
    }
    stacked = memory_.writeWord(frame + 0x60, core_.get(UC_ARM_REG_FPSCR)) && stacked;
  }
  if (!stacked) {
    lockup("exception entry (" + exceptionName(exception) + ") cannot stack at " + hex32(frame));
    return;
  }
  // The stack pointer moves only once the whole frame is written; a failed entry has left the
  // registers alone.
  core_.set(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frame);
  core_.set(UC_ARM_REG_CONTROL, control & ~6u);  // handler: main stack, no floating-point context yet
  // The return code records what returnFrom must undo: thread code on the process stack without
  // floating point gives 0xFFFFFFFD, a basic frame from a handler 0xFFFFFFF1.
  core_.set(UC_ARM_REG_LR, 0xFFFFFFE1u | (fpFrame ? 0 : 0x10u) | (thread ? 8u : 0) | (process ? 4u : 0));
  // Keeps the condition, saturation and GE flags, drops the IT state, sets the Thumb bit and puts
  // the exception number in IPSR.
  core_.set(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u) | (1u << 24) | exception);
  uint32_t vector = 0;
  memory_.readWord(scs_->vectorTable() + 4 * exception, vector);
  core_.jump(vector);
  uint32_t const pc = core_.pc();
  // Done before the Thumb check at the end, so that a usage fault raised there is weighed against
  // this handler's priority.
  scs_->activate(exception);
  ++taken_[exception];
  ++entries_;
  bool const fault = exception >= exc::Nmi && exception <= exc::UsageFault;
  uint8_t const* first = memory_.host(pc, 2);
  bool const endless = first && first[0] == 0xFE && first[1] == 0xE7;  // "b .": a default handler
  if (fault || endless) {
    Trap t;
    t.kind = TrapKind::Exception;
    t.exception = exception;
    t.returnAddress = returnAddress;
    t.cfsr = scs_->cfsr();
    t.hfsr = scs_->hfsr();
    t.faultAddress = scs_->faultAddress();
    t.handler = functionAt_(pc).value_or(hex32(pc));
    t.description = t.handler + " entered: " + exceptionName(exception) + ", return address " + hex32(returnAddress);
    if (t.faultAddress) {
      t.description += ", fault address " + hex32(*t.faultAddress);
    }
    if (t.cfsr) {
      t.description += ", CFSR " + hex32(t.cfsr);
    }
    if (t.hfsr) {
      t.description += ", HFSR " + hex32(t.hfsr);
    }
    reportTrap_(std::move(t));
  }
  if ((vector & 1) == 0) {
    // EPSR.T is cleared: the handler's first instruction takes INVSTATE.
    raiseFault(exc::UsageFault, cfsr::INVSTATE, std::nullopt, pc);
  }
}

void ExceptionModel::returnFrom(uint32_t excReturn) {
  uint32_t const xpsr = core_.get(UC_ARM_REG_XPSR);
  unsigned const returning = xpsr & 0x1FF;
  bool const toThread = excReturn & 8;
  bool const process = excReturn & 4;
  bool const fpFrame = !(excReturn & 0x10);
  unsigned const kind = excReturn & 0xF;
  // Valid codes end in 1 (to a handler), 9 (to thread, main stack) or D (to thread, process
  // stack), with bits 31 to 5 all ones. Returning to thread also requires that no exception but
  // the returning one is active.
  if ((kind != 0x1 && kind != 0x9 && kind != 0xD) || (excReturn >> 5) != 0x7FFFFFF ||
      (toThread && scs_->activeCount() > 1)) {
    raiseFault(exc::UsageFault, cfsr::INVPC, std::nullopt, excReturn);
    return;
  }
  if (ExecutionObserver* observer = core_.observer()) observer->exceptionReturned();
  // Must come before the tail-chain test below, which needs the priority being returned to.
  scs_->deactivate(returning);
  uint32_t const frame = core_.get(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  uint32_t words[8] = {};
  bool ok = true;
  for (unsigned i = 0; i < 8; ++i) {
    ok = memory_.readWord(frame + 4 * i, words[i]) && ok;
  }
  std::array<uint32_t, 17> fp{};
  if (fpFrame) {
    for (unsigned i = 0; i < 17; ++i) {
      ok = memory_.readWord(frame + 0x20 + 4 * i, fp[i]) && ok;
    }
  }
  // No register has been restored yet, so a frame that is only partly readable is never half
  // applied.
  if (!ok) {
    lockup("exception return cannot unstack from " + hex32(frame));
    return;
  }
  static constexpr int kFrameRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                        UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (unsigned i = 0; i < 6; ++i) {
    core_.set(kFrameRegs[i], words[i]);
  }
  if (fpFrame) {
    for (unsigned i = 0; i < 16; ++i) {
      core_.set(UC_ARM_REG_S0 + static_cast<int>(i), fp[i]);
    }
    core_.set(UC_ARM_REG_FPSCR, fp[16]);
  }
  uint32_t const stackedXpsr = words[7];
  // Mirrors the entry: a basic frame whose bit 9 is set releases 0x24 bytes.
  uint32_t const size = (fpFrame ? 0x68 : 0x20) + ((stackedXpsr >> 9) & 1 ? 4 : 0);
  core_.set(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frame + size);
  core_.set(UC_ARM_REG_XPSR, stackedXpsr & ~(1u << 9));  // flags, IT state and the interrupted IPSR
  uint32_t const control = core_.get(UC_ARM_REG_CONTROL);
  core_.set(UC_ARM_REG_CONTROL, (control & ~6u) | (fpFrame ? 4u : 0) | (toThread && process ? 2u : 0));
  core_.jump(words[6]);
  // A pending exception that beats the priority returned to is tail-chained: the core goes from one
  // handler into the next without unstacking, return and entry together.
  auto const next = scs_->highestPending();
  // Remembered for the next enter, which then skips its own entry charge. The mask registers count
  // here, so a masked exception does not chain.
  tailChained_ = next && scs_->priority(*next) < executionPriority();
  core_.chargeException(tailChained_ ? ExceptionStep::TailChain : ExceptionStep::Return);
}

// Only reports and changes no registers, so callers return straight after it.
void ExceptionModel::lockup(std::string const& why) {
  Trap t;
  t.kind = TrapKind::Lockup;
  t.pc = core_.pc();
  t.description = "lockup: " + why;
  reportTrap_(std::move(t));
}

}  // namespace vboard
