#pragma once
// The region every allocator of the benchmark gets: the firmware heap's 32 KB of core-coupled RAM.

#include <cstddef>
#include <cstdint>

namespace bench {
constexpr uintptr_t kRegionStart = 0x10000000;
constexpr size_t kRegionSize = 0x8000;
}  // namespace bench
