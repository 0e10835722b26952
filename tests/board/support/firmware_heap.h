#pragma once
// The firmware's free store as a debugger reads it: a TLSF pool over 32 KB of core-coupled RAM with
// its control structure at the start, the first block's size word at offset 3188 and the sentinel's
// at the end of the region. Between two passes of the heap stress thread the pool is one free block.

#include <cstdint>

#include "board.h"

namespace firmware_heap {

constexpr uint32_t kRegion = 0x10000000;
constexpr uint32_t kRegionSize = 0x8000;
constexpr uint32_t kOverhead = 3196;                     // control structure and the two size words
constexpr uint32_t kFirstSizeWord = kRegion + 3188;
constexpr uint32_t kSentinelSizeWord = kRegion + kRegionSize - 4;
constexpr uint32_t kFreeBit = 1u << 0;
constexpr uint32_t kPrevFreeBit = 1u << 1;

// One free block spanning the pool, then the sentinel (size 0, used, its predecessor free).
inline bool IsOneFreeBlock(vboard::Board const& board) {
  return board.read32(kFirstSizeWord) == ((kRegionSize - kOverhead) | kFreeBit) &&
         board.read32(kSentinelSizeWord) == kPrevFreeBit;
}

}  // namespace firmware_heap
