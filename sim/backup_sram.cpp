/*
 * Keeps the backup RAM as a byte array accessed in little-endian order; read() and peek() share
 * load(), so both see the same clock gate.
 */
#include "backup_sram.h"

#include "stm32f4_map.h"

namespace vboard {

namespace {
constexpr uint32_t kSize = stm32f4::memory::BKPSRAM_SIZE;
}

BackupSram::BackupSram(Services& services)
    : Peripheral(services, "BKPSRAM", stm32f4::memory::BKPSRAM, kSize, {}), bytes_(kSize, 0) {}

uint32_t BackupSram::read(uint32_t offset, unsigned size) { return load(offset, size); }

uint32_t BackupSram::load(uint32_t offset, unsigned size) const {
  if (!clocked()) {
    return 0;
  }
  uint32_t word = 0;
  // Bytes past the end are left out and stay 0: four bytes read at offset 0xFFE fill only the low
  // half of the word.
  for (unsigned i = 0; i < size && offset + i < kSize; ++i) {
    word |= static_cast<uint32_t>(bytes_[offset + i]) << (8 * i);
  }
  return word;
}

uint32_t BackupSram::peek(uint32_t offset) const {
  return load(offset & ~3u, 4);
}

void BackupSram::write(uint32_t offset, unsigned size, uint32_t value) {
  if (!clocked()) {
    warnOnce("write to the backup SRAM while its clock is off: ignored");
    return;
  }
  for (unsigned i = 0; i < size && offset + i < kSize; ++i) {
    bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace vboard
