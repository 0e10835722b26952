#pragma once
// Data watchpoint and trace unit (0xE0001000): the cycle counter.
//
// Modelled: CYCCNT counts the board's modelled core cycles while DEMCR.TRCENA and CTRL.CYCCNTENA
// are both set, and takes written values. Left out: the event counters (CPICNT, EXCCNT, SLEEPCNT,
// LSUCNT, FOLDCNT read 0), the comparators (stored, no effect), PC sampling, the trace outputs.

#include "peripheral.h"

namespace vboard {

class Dwt : public Peripheral {
 public:
  explicit Dwt(Services& services);
  void reset() override;
  void traceEnable(bool on);

 protected:
  uint32_t onRead(size_t index) override;
  uint32_t onPeek(size_t index) const override;
  void onWrite(size_t index, uint32_t value, uint32_t lanes) override;
  SavedState saveOwn() const override { return saveFields(trace_, counting_, base_, since_); }
  void restoreOwn(SavedState const& saved) override { restoreFields(saved, trace_, counting_, base_, since_); }

 private:
  uint32_t count() const;
  void setCounting(bool counting);
  bool trace_ = false;
  bool counting_ = false;
  uint32_t base_ = 0;
  uint64_t since_ = 0;
};

}  // namespace vboard
