#pragma once
// Backup SRAM (0x40024000, 4 KB): plain memory behind RCC_AHB1ENR.BKPSRAMEN. While the clock is off
// it reads 0 and ignores writes. Left out: the backup regulator and retention in standby.

#include "peripheral.h"

namespace vboard {

class BackupSram : public Peripheral {
 public:
  explicit BackupSram(Services& services);

  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, unsigned size, uint32_t value) override;
  uint32_t peek(uint32_t offset) const override;

 protected:
  SavedState saveOwn() const override { return saveFields(bytes_); }
  void restoreOwn(SavedState const& saved) override { restoreFields(saved, bytes_); }

 private:
  uint32_t load(uint32_t offset, unsigned size) const;

  std::vector<uint8_t> bytes_;
};

}  // namespace vboard
