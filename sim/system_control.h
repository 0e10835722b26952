#pragma once
// The core's system control space (0xE000E000-0xE000EFFF): SysTick, NVIC, SCB with CPACR, the core
// debug block's DEMCR and the FPU's control registers; and the exception state the board's core
// model takes and returns exceptions by.
//
// Modelled: SysTick (CSR with COUNTFLAG, RVR, CVR cleared by any write, CALIB; counting HCLK/8 with
// CLKSOURCE 0, HCLK with 1; exception 15 at each count to 0 with TICKINT); NVIC enable, pending and
// active bits and priorities for the 82 device interrupts, STIR; priority bytes keep bits 7..4;
// AIRCR takes writes only with the 0x05FA key (PRIGROUP, SYSRESETREQ) and reads 0xFA05 in bits
// 31..16; CPUID reads Cortex-M4 r0p1; ICSR, SHCSR, CFSR, HFSR, BFAR, MMFAR with their fault bits;
// CCR resets with STKALIGN; CPACR gates the FPU; FPCCR resets with ASPEN and LSPEN.
// Left out: the MPU (its TYPE register reads 0: no regions), sleep modes of SCR, VECTRESET,
// debug halting (DHCSR), lazy stacking (an FP frame is stacked in full at entry).

#include <bitset>
#include <functional>

#include "fault_flags.h"
#include "peripheral.h"
#include "signals.h"

namespace vboard {

class SystemControl : public Peripheral {
 public:
  explicit SystemControl(Services& services);
  void reset() override;

  // Exception state.
  void pend(unsigned exception) { pending_.set(exception); }
  bool pending(unsigned exception) const { return pending_.test(exception); }
  void activate(unsigned exception) { pending_.reset(exception); active_.set(exception); }
  void deactivate(unsigned exception) { active_.reset(exception); }
  bool active(unsigned exception) const { return active_.test(exception); }
  size_t activeCount() const { return active_.count(); }
  // Group priority used for preemption: -3 reset, -2 NMI, -1 hard fault, else the priority byte's
  // group bits under PRIGROUP.
  int priority(unsigned exception) const;
  int groupPriority(uint32_t byte) const;
  bool enabled(unsigned exception) const;
  // The pending, enabled exception with the highest priority (lowest number wins ties).
  std::optional<unsigned> highestPending() const;
  void recordFault(uint32_t cfsrBits, std::optional<uint32_t> address);
  void recordHardFault(uint32_t hfsrBits);
  uint32_t cfsr() const;
  uint32_t hfsr() const;
  std::optional<uint32_t> faultAddress() const;

  uint32_t vectorTable() const;
  bool stackAlign8() const;
  bool unalignedTrap() const;   // CCR.UNALIGN_TRP
  bool divideByZeroTrap() const;  // CCR.DIV_0_TRP
  bool fpAccess() const;      // CPACR grants CP10 and CP11
  bool fpAutoStacking() const;  // FPCCR.ASPEN
  bool traceEnabled() const;  // DEMCR.TRCENA
  // While a debugger is connected DHCSR shows debug enabled, and to the debugger the core halted.
  void debuggerAttached(bool attached) { debugger_ = attached; }

  // SysTick is the block's own time: the next event is the cycle of the next count to 0, and
  // advancing handles every count to 0 up to the cycle.
  bool keepsTime() const override { return true; }
  uint64_t nextEvent() const override { return nextUnderflow_; }
  void advanceTo(uint64_t cycle) override { advanceSysTick(cycle); }
  uint32_t sysTickPeriodCycles() const;   // 0 when not counting

  // After a write that may change what the core must do next (an exception pended or enabled, a
  // priority, CPACR, the tick); on SYSRESETREQ; when DEMCR.TRCENA changes.
  Signal<> changed;
  Signal<> systemResetRequested;
  Signal<bool> traceEnableChanged;
  // IPSR of the core, for ICSR.VECTACTIVE.
  void currentException(std::function<unsigned()> ipsr) { ipsr_ = std::move(ipsr); }

 protected:
  uint32_t onRead(size_t index) override;
  uint32_t onPeek(size_t index) const override;
  void onWrite(size_t index, uint32_t value, uint32_t lanes) override;
  SavedState saveOwn() const override {
    return saveFields(pending_, active_, tickBase_, tickBaseValue_, tickFrozen_, countFlag_, nextUnderflow_);
  }
  void restoreOwn(SavedState const& saved) override {
    restoreFields(saved, pending_, active_, tickBase_, tickBaseValue_, tickFrozen_, countFlag_, nextUnderflow_);
  }

 private:
  uint32_t word(uint32_t offset) const { return value(*indexOf(offset)); }
  uint32_t derived(size_t index) const;
  uint32_t sysTickValue(uint64_t cycle) const;
  void rebaseSysTick(uint64_t cycle, uint32_t currentValue);
  unsigned sysTickDivider() const { return (word(0x010) & 4) ? 1 : 8; }
  void advanceSysTick(uint64_t cycle);

  std::bitset<exc::kCount> pending_, active_;
  uint64_t tickBase_ = 0;        // cycle at which the counter held tickBaseValue_
  uint32_t tickBaseValue_ = 0;
  uint32_t tickFrozen_ = 0;      // the counter while disabled
  bool countFlag_ = false;
  bool debugger_ = false;
  uint64_t nextUnderflow_ = UINT64_MAX;
  std::function<unsigned()> ipsr_;
};

}  // namespace vboard
