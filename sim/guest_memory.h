#pragma once
// The chip's memories as host buffers: flash (also at its boot alias 0), CCM RAM and SRAM. The core
// maps them into the emulator; the other parts read and write them here, as the bus would.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "saved_state.h"
#include "stm32f4_map.h"

namespace vboard {

struct MemoryBlock {
  char const* name;
  uint32_t base;
  uint32_t size;
  uint32_t protection;  // Unicorn protection flags
};

constexpr uint32_t kFlashBase = stm32f4::memory::FLASH, kFlashSize = stm32f4::memory::FLASH_SIZE;
constexpr uint32_t kCcmBase = stm32f4::memory::CCMDATARAM, kCcmSize = stm32f4::memory::CCMDATARAM_SIZE;
constexpr uint32_t kSramBase = stm32f4::memory::SRAM1, kSramSize = stm32f4::memory::SRAM_SIZE;

// Unused RAM holds this word from reset, so that the stack's deepest extent can be read back.
constexpr uint32_t kPaint = 0xDEADBEEF;

class GuestMemory {
 public:
  // The memory blocks of the map, in the order blocks() lists them. Peripherals add their own blocks;
  // everything else is unmapped and a bus fault.
  static std::vector<MemoryBlock> const& blocks();

  GuestMemory();

  // Power-on: flash holds the programmed image, RAM the paint, then the image's RAM segments.
  void powerOn();
  // The image a probe programmed; `powerOn` copies it into flash.
  std::vector<uint8_t>& flashImage() { return flashImage_; }

  // The host bytes of [address, address + length) when they lie in one memory; null otherwise.
  uint8_t* host(uint32_t address, uint32_t length);
  uint8_t const* host(uint32_t address, uint32_t length) const;
  uint8_t* hostOf(MemoryBlock const& block) { return host(block.base, block.size); }

  bool readWord(uint32_t address, uint32_t& word) const;
  // Stores into RAM only (flash is not writable by the program).
  bool writeWord(uint32_t address, uint32_t word);
  std::string cString(uint32_t address) const;  // at most 1 KB

  // The contents of flash and RAM, for a snapshot; restoring copies them into the buffers the core
  // has mapped.
  SavedState save() const { return saveFields(flash_, sram_, ccm_); }
  void restore(SavedState const& saved);

  // Flash and RAM for a checkpoint: RAM in pages, each shared with the checkpoint before while it is
  // unchanged, and flash whole, shared while a probe has not programmed it.
  static constexpr uint32_t kPageSize = 1024;
  using Page = std::array<uint8_t, kPageSize>;
  struct Pages {
    std::shared_ptr<std::vector<uint8_t> const> flash;
    uint64_t flashVersion = 0;
    std::vector<std::shared_ptr<Page const>> ram;  // SRAM, then CCM
  };
  // Returns the bytes it took that `previous` did not hold already.
  uint64_t savePages(Pages& pages, Pages const* previous) const;
  void restorePages(Pages const& pages);
  // A probe programmed flash (flash itself is not writable by the program).
  void flashProgrammed() { flashVersion_ = ++flashVersions_; }

  // Words below `top` that differ from the paint, searched upwards from `bottom`.
  uint32_t depthBelow(uint32_t bottom, uint32_t top) const;

 private:
  std::vector<uint8_t> flash_, flashImage_, sram_, ccm_;
  // Which contents flash_ holds: every change gives a number not given before.
  uint64_t flashVersion_ = 0, flashVersions_ = 0;
};

}  // namespace vboard
