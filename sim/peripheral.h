#pragma once
// Base of the peripheral models. A model is a block of registers at a base address, each register
// described by one row of a table (offset, name, reset value, writable bits). Program accesses go
// through read() and write(): a model adds behaviour by overriding onRead (derived bits), onWrite
// (side effects) and update (recompute derived state after a write). Byte and halfword accesses
// reach the containing word with a lane mask, as the bus delivers them.
//
// An access to an offset without a register is a firmware error and is reported once per offset.
// The block's platform row says where its clock comes from: while its clock-enable bit in RCC is
// clear it reads 0 and ignores writes, and while its reset bit is set it keeps its reset values.
//
// A model with time of its own (a counter) tells the run loop the cycle of its next event and is
// advanced to a cycle (the time seam); it raises its interrupts through the lines of its row.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "row.h"
#include "saved_state.h"
#include "services.h"

namespace vboard {

struct BitName {
  unsigned bit;
  char const* name;
};

struct RegisterRow {
  uint32_t offset;
  std::string name;
  uint32_t reset;
  uint32_t writable;
  std::vector<BitName> bits = {};  // the named bits a diagnosis may point at (status and ready flags)
  // The bits the register has, where the writable bits and the reset value do not tell them all
  // (read-only status bits); 0: the writable bits and the reset value, or all 32 bits in a register
  // the program cannot write.
  uint32_t implemented = 0;
};

class Peripheral {
 public:
  Peripheral(Services& services, std::string name, uint32_t base, uint32_t size, std::vector<RegisterRow> registers);
  virtual ~Peripheral() = default;
  Peripheral(Peripheral const&) = delete;
  Peripheral& operator=(Peripheral const&) = delete;

  std::string const& name() const { return name_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }

  virtual void reset();
  // The platform gives the model its row, the clock controller its gate is read from (none for the
  // clock controller itself) and the way to raise its row's interrupts.
  void attach(ModelRow const& row, ClockControl const* clocks, std::function<void(unsigned)> raise);
  Bus bus() const { return row_ ? row_->bus : Bus::CorePrivate; }
  std::optional<RccLine> rccLine() const { return row_ ? row_->rcc : std::nullopt; }
  // RCC asserted the block's reset bit (default: back to the reset values, derived state updated).
  virtual void resetLine();
  // The clock tree changed (the model's bus clock may have).
  virtual void clockTreeChanged() {}

  // The model's whole state (registers, what it reported once, its own fields), for a snapshot.
  SavedState save() const { return saveFields(values_, reportedOffsets_, warned_, unclockedWarned_, saveOwn()); }
  void restore(SavedState const& saved) {
    SavedState own;
    restoreFields(saved, values_, reportedOffsets_, warned_, unclockedWarned_, own);
    if (values_.size() != rows_.size()) {
      throw StateError(name_ + ": the state holds " + std::to_string(values_.size()) + " registers, the model " +
                       std::to_string(rows_.size()));
    }
    restoreOwn(own);
  }

  // The time seam. A model that keeps time says so once; the run loop then asks it for the cycle of
  // its next event (UINT64_MAX: none) and advances it to the current cycle between slices.
  virtual bool keepsTime() const { return false; }
  virtual uint64_t nextEvent() const { return UINT64_MAX; }
  virtual void advanceTo(uint64_t /*cycle*/) {}

  // Program accesses: `size` is 1, 2 or 4 bytes, `offset` from the base.
  virtual uint32_t read(uint32_t offset, unsigned size);
  virtual void write(uint32_t offset, unsigned size, uint32_t value);
  // Debugger view of a word: what a read would return, without side effects.
  virtual uint32_t peek(uint32_t offset) const;

  // "RCC.CR" for an offset inside a register, empty if there is none. A block without a name of its
  // own (the system control space) names its registers in full ("SYSTICK.CSR").
  std::string registerName(uint32_t offset) const;
  // "HSERDY" for bit 17 of RCC.CR; empty for a bit without a name in the register table.
  std::string bitName(uint32_t offset, unsigned bit) const;
  // Holds `bit` of the named register ("RCC.CR") at `level`; false if the register has no such bit.
  bool stick(std::string const& reg, unsigned bit, bool level);

 protected:
  bool clocked() const { return !gate_ || clocks_->enabled(*gate_); }
  bool heldInReset() const { return gate_ && clocks_->inReset(*gate_); }
  // The clock tree, and the frequency of the block's own bus (HCLK for the AHB and the core's own).
  ClockTree clockTree() const { return clocks_->tree(); }
  uint32_t busClock() const;
  // Pends the row's interrupt number `line` in the NVIC.
  void raise(unsigned line = 0) const { raise_(row_->interrupts.at(line)); }
  // The word the program reads (default: the stored value).
  virtual uint32_t onRead(size_t index) { return values_[index]; }
  // Side-effect-free view of onRead for the debugger (default: the stored value).
  virtual uint32_t onPeek(size_t index) const { return values_[index]; }
  // A program write of `value` into the byte lanes `lanes` (default: store the writable bits).
  virtual void onWrite(size_t index, uint32_t value, uint32_t lanes) { store(index, value, lanes); }
  virtual void update() {}
  // The fields of a model beyond its registers (default: none).
  virtual SavedState saveOwn() const { return {}; }
  virtual void restoreOwn(SavedState const& /*saved*/) {}

  void store(size_t index, uint32_t value, uint32_t lanes);
  uint32_t& value(size_t index) { return values_[index]; }
  uint32_t value(size_t index) const { return values_[index]; }
  RegisterRow const& registerAt(size_t index) const { return rows_[index]; }
  std::optional<size_t> indexOf(uint32_t offset) const;
  void warnOnce(std::string const& text);

  Services& services_;

 private:
  uint32_t applyStuck(size_t index, uint32_t word) const;
  std::string fullName(size_t index) const;

  ModelRow const* row_ = nullptr;
  ClockControl const* clocks_ = nullptr;
  std::optional<RccLine> gate_;
  std::function<void(unsigned)> raise_;
  std::string name_;
  uint32_t base_;
  uint32_t size_;
  std::vector<RegisterRow> rows_;
  std::vector<uint32_t> values_;
  std::vector<int> indexByWord_;  // word offset -> register index, -1 for none
  std::vector<uint32_t> stuckMask_, stuckLevel_;
  std::vector<uint32_t> reportedOffsets_;
  std::vector<std::string> warned_;
  bool unclockedWarned_ = false;
};

}  // namespace vboard
