#include "dwt.h"

#include "stm32f4_map.h"

namespace vboard {

namespace {
enum Offset : uint32_t { CTRL = 0x000, CYCCNT = 0x004, CPICNT = 0x008, EXCCNT = 0x00C, SLEEPCNT = 0x010,
                         LSUCNT = 0x014, FOLDCNT = 0x018, LAR = 0xFB0, LSR = 0xFB4 };

std::vector<RegisterRow> dwtRegisters() {
  std::vector<RegisterRow> r = {
      {CTRL, "CTRL", 0x40000000, 0x00001FFF},  // four comparators
      {CYCCNT, "CYCCNT", 0, 0},
      {CPICNT, "CPICNT", 0, 0}, {EXCCNT, "EXCCNT", 0, 0}, {SLEEPCNT, "SLEEPCNT", 0, 0},
      {LSUCNT, "LSUCNT", 0, 0}, {FOLDCNT, "FOLDCNT", 0, 0},
      {LAR, "LAR", 0, 0}, {LSR, "LSR", 0, 0},
  };
  for (unsigned i = 0; i < 4; ++i) {
    std::string const n = std::to_string(i);
    r.push_back({0x20 + 16 * i, "COMP" + n, 0, 0xFFFFFFFF});
    r.push_back({0x24 + 16 * i, "MASK" + n, 0, 0x1F});
    r.push_back({0x28 + 16 * i, "FUNCTION" + n, 0, 0x000FFFFF});
  }
  return r;
}
}  // namespace

Dwt::Dwt(Services& services) : Peripheral(services, "DWT", stm32f4::dwt::kBase, 0x1000, dwtRegisters()) {}

void Dwt::reset() {
  Peripheral::reset();
  trace_ = counting_ = false;
  base_ = 0;
  since_ = 0;
}

uint32_t Dwt::count() const {
  return counting_ ? base_ + static_cast<uint32_t>(services_.clock.cycles - since_) : base_;
}

void Dwt::setCounting(bool counting) {
  base_ = count();
  since_ = services_.clock.cycles;
  counting_ = counting;
}

void Dwt::traceEnable(bool on) {
  trace_ = on;
  setCounting(trace_ && (value(*indexOf(CTRL)) & 1));
}

uint32_t Dwt::onRead(size_t index) { return onPeek(index); }

uint32_t Dwt::onPeek(size_t index) const { return registerAt(index).offset == CYCCNT ? count() : value(index); }

void Dwt::onWrite(size_t index, uint32_t newValue, uint32_t lanes) {
  uint32_t const offset = registerAt(index).offset;
  if (offset == CYCCNT) {
    base_ = (count() & ~lanes) | (newValue & lanes);
    since_ = services_.clock.cycles;
    return;
  }
  if (offset >= 0x20 && offset < 0x60) {
    warnOnce("DWT comparators are not modelled");
  }
  store(index, newValue, lanes);
  if (offset == CTRL) {
    setCounting(trace_ && (value(index) & 1));
  }
}

}  // namespace vboard
