/*
 * Keeps the chip's flash, SRAM and CCM RAM in byte vectors and turns guest addresses into pointers
 * into them. Word reads, string reads and the stack search all go through host(), so an address
 * outside these memories gives null or false. Contents are saved either whole or as a checkpoint
 * that shares unchanged pages with the one before. Flash carries a version number, which decides
 * whether it must be copied at all.
 */
#include "guest_memory.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

namespace vboard {

std::vector<MemoryBlock> const& GuestMemory::blocks() {
  static std::vector<MemoryBlock> const kBlocks = {
      {"flash", kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC},        // stores set FLASH_SR.PGSERR
      {"flash alias", 0x00000000, kFlashSize, UC_PROT_READ | UC_PROT_EXEC},  // boot from flash
      {"CCM RAM", kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE},         // data bus only: no fetch; gated
      {"SRAM", kSramBase, kSramSize, UC_PROT_ALL},
  };
  return kBlocks;
}

GuestMemory::GuestMemory() : flashImage_(kFlashSize, 0xFF) {}

// All three sizes are checked before the first copy, so a state that does not fit throws and
// leaves the memories as they were.
void GuestMemory::restore(SavedState const& saved) {
  std::vector<uint8_t> flash, sram, ccm;
  restoreFields(saved, flash, sram, ccm);
  if (flash.size() != flash_.size() || sram.size() != sram_.size() || ccm.size() != ccm_.size()) {
    throw StateError("the state's memories differ in size from the board's");
  }
  std::copy(flash.begin(), flash.end(), flash_.begin());
  // The restored bytes get a fresh number, so the next checkpoint copies flash instead of sharing
  // an older copy.
  flashProgrammed();
  std::copy(sram.begin(), sram.end(), sram_.begin());
  std::copy(ccm.begin(), ccm.end(), ccm_.begin());
}

uint64_t GuestMemory::savePages(Pages& pages, Pages const* previous) const {
  uint64_t taken = 0;
  // Equal versions stand for equal contents, so flash is shared without comparing its bytes.
  if (previous && previous->flashVersion == flashVersion_) {
    pages.flash = previous->flash;
  } else {
    pages.flash = std::make_shared<std::vector<uint8_t> const>(flash_);
    taken += flash_.size();
  }
  pages.flashVersion = flashVersion_;
  pages.ram.clear();
  for (std::vector<uint8_t> const* ram : {&sram_, &ccm_}) {
    for (size_t at = 0; at < ram->size(); at += kPageSize) {
      size_t const index = pages.ram.size();
      uint8_t const* bytes = ram->data() + at;
      // The page index runs on from SRAM into CCM, so `previous` must hold the same pages in the
      // same order. Whole pages are compared and copied, which needs both sizes to be multiples of
      // kPageSize.
      if (previous && std::memcmp(previous->ram[index]->data(), bytes, kPageSize) == 0) {
        pages.ram.push_back(previous->ram[index]);
        continue;
      }
      auto page = std::make_shared<Page>();
      std::memcpy(page->data(), bytes, kPageSize);
      pages.ram.push_back(std::move(page));
      taken += kPageSize;
    }
  }
  return taken;
}

// Flash takes back the checkpoint's number while flashVersions_ keeps counting. After going from
// version 3 back to 2, the next programming gives 4, so no number ever names two contents.
void GuestMemory::restorePages(Pages const& pages) {
  if (pages.flashVersion != flashVersion_) {
    std::copy(pages.flash->begin(), pages.flash->end(), flash_.begin());
    flashVersion_ = pages.flashVersion;
  }
  size_t index = 0;
  for (std::vector<uint8_t>* ram : {&sram_, &ccm_}) {
    for (size_t at = 0; at < ram->size(); at += kPageSize) {
      std::memcpy(ram->data() + at, pages.ram[index++]->data(), kPageSize);
    }
  }
}

void GuestMemory::powerOn() {
  flash_ = flashImage_;
  flashProgrammed();
  sram_.assign(kSramSize, 0);
  ccm_.assign(kCcmSize, 0);
  for (std::vector<uint8_t>* ram : {&sram_, &ccm_}) {
    for (size_t i = 0; i + 3 < ram->size(); i += 4) {
      std::memcpy(ram->data() + i, &kPaint, 4);
    }
  }
}

uint8_t* GuestMemory::host(uint32_t address, uint32_t length) {
  return const_cast<uint8_t*>(static_cast<GuestMemory const&>(*this).host(address, length));
}

uint8_t const* GuestMemory::host(uint32_t address, uint32_t length) const {
  auto const inside = [&](uint32_t base, uint32_t size) {
    // Written without address + length, which could wrap: 0xFFFFFFFE + 4 is 2 and would seem to
    // lie in the alias at 0.
    return address >= base && length <= size && address - base <= size - length;
  };
  if (inside(kFlashBase, kFlashSize)) return flash_.data() + (address - kFlashBase);
  if (inside(0, kFlashSize)) return flash_.data() + address;
  if (inside(kSramBase, kSramSize)) return sram_.data() + (address - kSramBase);
  if (inside(kCcmBase, kCcmSize)) return ccm_.data() + (address - kCcmBase);
  return nullptr;
}

bool GuestMemory::readWord(uint32_t address, uint32_t& word) const {
  if (uint8_t const* bytes = host(address, 4)) {
    std::memcpy(&word, bytes, 4);
    return true;
  }
  return false;
}

bool GuestMemory::writeWord(uint32_t address, uint32_t word) {
  // Flash lies below kCcmBase at both its addresses, so this keeps stores out of it; host()
  // refuses the gap between CCM and SRAM.
  if (address < kSramBase + kSramSize && address >= kCcmBase) {
    if (uint8_t* bytes = host(address, 4)) {
      std::memcpy(bytes, &word, 4);
      return true;
    }
  }
  return false;
}

// Goes byte by byte, so a string may end close to the end of a memory. An unmapped address ends
// the text just as a zero byte does.
std::string GuestMemory::cString(uint32_t address) const {
  std::string text;
  for (uint32_t i = 0; i < 1024; ++i) {
    uint8_t const* byte = host(address + i, 1);
    if (!byte || *byte == 0) {
      break;
    }
    text.push_back(static_cast<char>(*byte));
  }
  return text;
}

// The first changed word from the bottom is the deepest one used: with top 0x20001000 and that
// word at 0x20000F00 the result is 256 bytes. It is 0 when only paint is found.
uint32_t GuestMemory::depthBelow(uint32_t bottom, uint32_t top) const {
  for (uint32_t address = (bottom + 3) & ~3u; address + 4 <= top; address += 4) {
    uint32_t word = 0;
    if (readWord(address, word) && word != kPaint) {
      return top - address;
    }
  }
  return 0;
}

}  // namespace vboard
