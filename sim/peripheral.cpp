/*
 * Stores a model's registers and carries each access to the model's hooks. An access finds its
 * register through a per-word index, then passes the clock gate and, for a write, the reset check,
 * before onRead, onPeek or onWrite sees it. Stuck bits are laid over the result last, so a model
 * cannot override them. busClock() and raise() need attach() first; until then no gate is set and
 * the block counts as clocked.
 */
#include "peripheral.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

namespace vboard {

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string formatFrequency(uint32_t hz) {
  char text[32];
  if (hz % 1000000 == 0) {
    std::snprintf(text, sizeof text, "%u MHz", hz / 1000000);
  } else {
    // Three decimals give kHz resolution: 32768 Hz prints as "0.033 MHz".
    std::snprintf(text, sizeof text, "%.3f MHz", hz / 1e6);
  }
  return text;
}

char const* clockSourceName(ClockSource source) {
  // Indexed by the enumerator's value, so the names must stay in the order of ClockSource.
  static char const* const kNames[] = {"HSI", "HSE", "PLL"};
  return kNames[static_cast<unsigned>(source)];
}

// A millisecond is 10^9 ps and the remainder is cut, not rounded, to nanoseconds: 1234567890 ps
// gives "1.234567 ms".
std::string formatTime(Picoseconds time) {
  char text[40];
  std::snprintf(text, sizeof text, "%llu.%06llu ms", static_cast<unsigned long long>(time / 1000000000ull),
                static_cast<unsigned long long>(time % 1000000000ull / 1000ull));
  return text;
}

Peripheral::Peripheral(Services& services, std::string name, uint32_t base, uint32_t size,
                       std::vector<RegisterRow> registers)
    : services_(services), name_(std::move(name)), base_(base), size_(size), rows_(std::move(registers)),
      values_(rows_.size()), indexByWord_(size / 4, -1), stuckMask_(rows_.size()), stuckLevel_(rows_.size()) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    assert(rows_[i].offset % 4 == 0 && rows_[i].offset < size);
    // Each word of the block has a slot: offset 0x0C lands in slot 3. If two rows shared an
    // offset, the later one would win.
    indexByWord_[rows_[i].offset / 4] = static_cast<int>(i);
  }
  Peripheral::reset();
}

// Keeps a pointer to the row, so the row must outlive the model. Without a clock controller the
// gate stays empty, which keeps clocked() and heldInReset() from following a null pointer.
void Peripheral::attach(ModelRow const& row, ClockControl const* clocks, std::function<void(unsigned)> raise) {
  row_ = &row;
  clocks_ = clocks;
  gate_ = clocks ? row.rcc : std::nullopt;
  raise_ = std::move(raise);
}

void Peripheral::resetLine() {
  // The qualified call restores the table's values only and skips a model's override of reset();
  // update() is still virtual.
  Peripheral::reset();
  update();
}

uint32_t Peripheral::busClock() const {
  ClockTree const tree = clockTree();
  switch (bus()) {
    case Bus::Apb1: return tree.pclk1;
    case Bus::Apb2: return tree.pclk2;
    default: return tree.hclk;
  }
}

void Peripheral::reset() {
  for (size_t i = 0; i < rows_.size(); ++i) {
    values_[i] = rows_[i].reset;
  }
}

std::optional<size_t> Peripheral::indexOf(uint32_t offset) const {
  // The range check comes first because it guards the index. Any byte of a word finds its
  // register: offset 6 looks in slot 1.
  if (offset >= size_ || indexByWord_[offset / 4] < 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(indexByWord_[offset / 4]);
}

std::string Peripheral::fullName(size_t index) const {
  return name_.empty() ? rows_[index].name : name_ + "." + rows_[index].name;
}

std::string Peripheral::bitName(uint32_t offset, unsigned bit) const {
  if (auto const index = indexOf(offset)) {
    for (BitName const& b : rows_[*index].bits) {
      if (b.bit == bit) {
        return b.name;
      }
    }
  }
  return {};
}

std::string Peripheral::registerName(uint32_t offset) const {
  auto index = indexOf(offset);
  return index ? fullName(*index) : std::string();
}

bool Peripheral::stick(std::string const& reg, unsigned bit, bool level) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    RegisterRow const& row = rows_[i];
    // Without an explicit mask, writable 0x0F and reset 0x80 give 0x8F: bit 7 can be stuck, bit 6
    // cannot.
    uint32_t const implemented = row.implemented ? row.implemented
                                 : row.writable  ? row.writable | row.reset
                                                  : 0xFFFFFFFF;
    if (fullName(i) == reg && bit < 32 && ((implemented >> bit) & 1)) {
      stuckMask_[i] |= 1u << bit;
      // Clears the old level first, so sticking the same bit again replaces it. A level bit is set
      // only where the mask bit is, which applyStuck() relies on.
      stuckLevel_[i] = (stuckLevel_[i] & ~(1u << bit)) | (static_cast<uint32_t>(level) << bit);
      values_[i] = applyStuck(i, values_[i]);
      return true;
    }
  }
  return false;
}

uint32_t Peripheral::applyStuck(size_t index, uint32_t word) const {
  return (word & ~stuckMask_[index]) | stuckLevel_[index];
}

void Peripheral::store(size_t index, uint32_t value, uint32_t lanes) {
  // A byte write with lanes 0xFF00 to a register with writable 0x0FFF changes bits 8 to 11 only.
  uint32_t const mask = lanes & rows_[index].writable;
  values_[index] = (values_[index] & ~mask) | (value & mask);
}

void Peripheral::warnOnce(std::string const& text) {
  // The text itself is the key, so a message with a changing number in it is reported again for
  // each number.
  if (std::find(warned_.begin(), warned_.end(), text) == warned_.end()) {
    warned_.push_back(text);
    services_.report(EventKind::Warning, text);
  }
}

static uint32_t laneMask(uint32_t offset, unsigned size) {
  // A full word is handled apart because shifting a 32-bit value by 32 is undefined. A halfword at
  // offset 2 gives 0xFFFF0000.
  uint32_t const bytes = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  return bytes << (8 * (offset & 3));
}

uint32_t Peripheral::read(uint32_t offset, unsigned size) {
  auto index = indexOf(offset);
  if (!index) {
    // Holes are remembered by word in a list shared with write(), so a read and a later write of
    // the same hole give one report.
    if (std::find(reportedOffsets_.begin(), reportedOffsets_.end(), offset & ~3u) == reportedOffsets_.end()) {
      reportedOffsets_.push_back(offset & ~3u);
      services_.report(EventKind::BoardError, "read of " + hex32(base_ + offset) + (name_.empty() ? "" : " in " + name_) + ": no register there");
    }
    return 0;
  }
  // Returns before onRead(), so a read of an unclocked block has none of the model's side effects.
  if (!clocked()) {
    return 0;
  }
  uint32_t const word = applyStuck(*index, onRead(*index));
  return (word & laneMask(offset, size)) >> (8 * (offset & 3));
}

uint32_t Peripheral::peek(uint32_t offset) const {
  auto index = indexOf(offset);
  if (!index || !clocked()) {
    return 0;
  }
  return applyStuck(*index, onPeek(*index));
}

void Peripheral::write(uint32_t offset, unsigned size, uint32_t value) {
  auto index = indexOf(offset);
  if (!index) {
    if (std::find(reportedOffsets_.begin(), reportedOffsets_.end(), offset & ~3u) == reportedOffsets_.end()) {
      reportedOffsets_.push_back(offset & ~3u);
      services_.report(EventKind::BoardError, "write of " + hex32(base_ + offset) + (name_.empty() ? "" : " in " + name_) + ": no register there");
    }
    return;
  }
  if (!clocked()) {
    if (!unclockedWarned_) {
      unclockedWarned_ = true;
      services_.report(EventKind::Warning, "write to " + registerName(offset) + " while the " + name_ +
                                               " clock is off: ignored");
    }
    return;
  }
  if (heldInReset()) {
    return;
  }
  // Moves the value to its lane: byte 0xAB at offset 1 reaches onWrite() as 0xAB00 with lanes
  // 0xFF00.
  uint32_t const shifted = value << (8 * (offset & 3));
  onWrite(*index, shifted, laneMask(offset, size));
  // Must come after onWrite() and before update(), so that state derived from the registers sees
  // the stuck bits.
  values_[*index] = applyStuck(*index, values_[*index]);
  update();
}

}  // namespace vboard
