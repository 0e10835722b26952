/*
 * Models the cycle counter without ticking it: the count is a base, plus the board cycles since a
 * mark while counting is on. Whenever an enable changes or the counter is written, the base is
 * brought up to date and the mark moved to the present.
 */
#include "dwt.h"

#include "stm32f4_map.h"

namespace vboard {

namespace {
namespace chip = stm32f4::dwt;
enum Offset : uint32_t {
  CTRL = chip::CTRL - chip::kBase,
  CYCCNT = chip::CYCCNT - chip::kBase,
  CPICNT = chip::CPICNT - chip::kBase,
  EXCCNT = chip::EXCCNT - chip::kBase,
  SLEEPCNT = chip::SLEEPCNT - chip::kBase,
  LSUCNT = chip::LSUCNT - chip::kBase,
  FOLDCNT = chip::FOLDCNT - chip::kBase,
  LAR = chip::LAR - chip::kBase,
  LSR = chip::LSR - chip::kBase,
  COMP0 = chip::COMP0 - chip::kBase,
  MASK0 = chip::MASK0 - chip::kBase,
  FUNCTION0 = chip::FUNCTION0 - chip::kBase
};
constexpr unsigned kComparators = 4;

std::vector<RegisterRow> dwtRegisters() {
  std::vector<RegisterRow> r = {
      {CTRL, "CTRL", 0x40000000, 0x00001FFF},  // four comparators
      {CYCCNT, "CYCCNT", 0, 0},
      {CPICNT, "CPICNT", 0, 0}, {EXCCNT, "EXCCNT", 0, 0}, {SLEEPCNT, "SLEEPCNT", 0, 0},
      {LSUCNT, "LSUCNT", 0, 0}, {FOLDCNT, "FOLDCNT", 0, 0},
      {LAR, "LAR", 0, 0}, {LSR, "LSR", 0, 0},
  };
  for (unsigned i = 0; i < kComparators; ++i) {
    std::string const n = std::to_string(i);
    uint32_t const step = chip::kComparatorStride * i;
    r.push_back({COMP0 + step, "COMP" + n, 0, 0xFFFFFFFF});
    r.push_back({MASK0 + step, "MASK" + n, 0, 0x1F});
    r.push_back({FUNCTION0 + step, "FUNCTION" + n, 0, 0x000FFFFF});
  }
  return r;
}
}  // namespace

Dwt::Dwt(Services& services) : Peripheral(services, "DWT", chip::kBase, 0x1000, dwtRegisters()) {}

void Dwt::reset() {
  Peripheral::reset();
  trace_ = counting_ = false;
  base_ = 0;
  since_ = 0;
}

uint32_t Dwt::count() const {
  // The difference is cut to 32 bits, so the counter wraps like the register. With base_ 100,
  // since_ 1000 and the clock at 1250 it reads 350.
  return counting_ ? base_ + static_cast<uint32_t>(services_.clock.cycles - since_) : base_;
}

void Dwt::setCounting(bool counting) {
  // count() has to run first: it needs the old since_ and counting_ to keep the cycles gathered so
  // far.
  base_ = count();
  since_ = services_.clock.cycles;
  counting_ = counting;
}

void Dwt::traceEnable(bool on) {
  trace_ = on;
  // CTRL keeps its enable bit while tracing is off, so counting resumes here without another write
  // to CTRL.
  setCounting(trace_ && (value(*indexOf(CTRL)) & 1));
}

uint32_t Dwt::onRead(size_t index) { return onPeek(index); }

uint32_t Dwt::onPeek(size_t index) const { return registerAt(index).offset == CYCCNT ? count() : value(index); }

void Dwt::onWrite(size_t index, uint32_t newValue, uint32_t lanes) {
  uint32_t const offset = registerAt(index).offset;
  if (offset == CYCCNT) {
    // Unwritten lanes keep the live count: at 0x11223344, writing 0 with lanes 0x0000FFFF leaves
    // 0x11220000.
    base_ = (count() & ~lanes) | (newValue & lanes);
    since_ = services_.clock.cycles;
    return;
  }
  if (offset >= COMP0 && offset < COMP0 + chip::kComparatorStride * kComparators) {
    warnOnce("DWT comparators are not modelled");
  }
  store(index, newValue, lanes);
  if (offset == CTRL) {
    // Read back after the store, so a write that misses the lowest lane keeps the enable bit as it
    // was.
    setCounting(trace_ && (value(index) & 1));
  }
}

}  // namespace vboard
