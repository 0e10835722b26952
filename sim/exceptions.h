#pragma once
// The Cortex-M4 exception model: priorities and masks, entry (stacking, the vector, EXC_RETURN),
// return (unstacking), escalation of a fault the core cannot take to hard fault, and lockup.
// The pending and active state and the fault status registers are the system control block's.

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "core.h"
#include "guest_memory.h"
#include "saved_state.h"
#include "system_control.h"
#include "types.h"

namespace vboard {

std::string exceptionName(unsigned exception);  // "hard fault", "SysTick", "interrupt 3"

class ExceptionModel {
 public:
  // `reportTrap` records a trap (an entry into a fault or default handler, a lockup); `functionAt`
  // names the function that starts at an address, if any.
  ExceptionModel(Core& core, GuestMemory& memory, std::function<void(Trap)> reportTrap,
                 std::function<std::optional<std::string>(uint32_t)> functionAt);

  // The system control block of the current power cycle (it is rebuilt at every reset).
  void attach(SystemControl& scs) { scs_ = &scs; }
  void powerOn();

  int activePriority() const;
  int executionPriority() const;
  // A pending exception held back by PRIMASK, BASEPRI or FAULTMASK.
  bool maskedPending() const;
  // Whether the masks no longer hold back the highest pending exception (or none is pending).
  bool maskLifted() const;

  // Enters the highest pending exception if its priority beats the execution priority.
  bool takePending();
  // A synchronous fault of the instruction at `returnAddress`; escalates or locks up as the core does.
  void raiseFault(unsigned exception, uint32_t cfsrBits, std::optional<uint32_t> address, uint32_t returnAddress);
  void enter(unsigned exception, uint32_t returnAddress);
  void returnFrom(uint32_t excReturn);
  void lockup(std::string const& why);

  uint64_t taken(unsigned exception) const { return exception < taken_.size() ? taken_[exception] : 0; }
  uint64_t entries() const { return entries_; }  // exceptions taken since power-on
  SavedState save() const { return saveFields(taken_, entries_, tailChained_); }
  void restore(SavedState const& saved) { restoreFields(saved, taken_, entries_, tailChained_); }

 private:
  Core& core_;
  GuestMemory& memory_;
  SystemControl* scs_ = nullptr;
  std::function<void(Trap)> reportTrap_;
  std::function<std::optional<std::string>(uint32_t)> functionAt_;
  std::array<uint64_t, exc::kCount> taken_{};
  uint64_t entries_ = 0;
  bool tailChained_ = false;  // the last return already paid for the entry that follows it
};

}  // namespace vboard
