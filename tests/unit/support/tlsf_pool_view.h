#pragma once
// Reads and patches a TLSF pool by its fixed byte layout, the way a debugger would see it:
// pool_t at the region's start (block_null at 0, fl_bitmap at 16, sl_bitmap[24] at 20,
// blocks[24][32] at 116), block headers of four words (back pointer, size word, next_free,
// prev_free), the first header at offset 3184.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class PoolView {
 public:
  static constexpr uintptr_t kFirstHeader = 3184;
  static constexpr uintptr_t kFirstPayload = 3192;

  explicit PoolView(void* mem) : _base(reinterpret_cast<uintptr_t>(mem)) {}

  uintptr_t Base() const { return _base; }
  uintptr_t At(uintptr_t offset) const { return _base + offset; }

  // Any 4-byte word of the region, by address.
  uint32_t Word(uintptr_t address) const {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<void const*>(address), sizeof(value));
    return value;
  }
  void SetWord(uintptr_t address, uint32_t value) const {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(value));
  }

  uint32_t FlBitmap() const { return Word(At(16)); }
  uint32_t SlBitmap(int fl) const { return Word(SlBitmapAddress(fl)); }
  uintptr_t SlBitmapAddress(int fl) const { return At(20 + 4 * static_cast<uintptr_t>(fl)); }
  // Head of list (fl, sl): a header address, or Base() (block_null) for an empty list.
  uintptr_t Head(int fl, int sl) const { return Word(HeadAddress(fl, sl)); }
  uintptr_t HeadAddress(int fl, int sl) const { return At(116 + 4 * static_cast<uintptr_t>(32 * fl + sl)); }

  // Fields of the block whose header starts at the given address.
  static uintptr_t SizeWordAddress(uintptr_t header) { return header + 4; }
  uint32_t SizeWord(uintptr_t header) const { return Word(SizeWordAddress(header)); }
  uintptr_t BackPointer(uintptr_t header) const { return Word(header); }
  uintptr_t NextFree(uintptr_t header) const { return Word(header + 8); }
  uintptr_t PrevFree(uintptr_t header) const { return Word(header + 12); }

  static uintptr_t HeaderOf(void* payload) { return reinterpret_cast<uintptr_t>(payload) - 8; }

  // Members of list (fl, sl) from the head along next_free.
  std::vector<uintptr_t> List(int fl, int sl) const {
    std::vector<uintptr_t> members;
    for (uintptr_t block = Head(fl, sl); block != _base && members.size() < 1000; block = NextFree(block)) {
      members.push_back(block);
    }
    return members;
  }

  // Heads of all lists that are not empty, as (fl, sl) pairs.
  std::vector<std::pair<int, int>> NonEmptyLists() const {
    std::vector<std::pair<int, int>> lists;
    for (int fl = 0; fl < 24; ++fl) {
      for (int sl = 0; sl < 32; ++sl) {
        if (Head(fl, sl) != _base) {
          lists.emplace_back(fl, sl);
        }
      }
    }
    return lists;
  }

 private:
  uintptr_t _base;
};

// A 4-aligned region of the given size on the host heap, filled with a pattern rather than zeros.
class Region {
 public:
  explicit Region(size_t bytes) : _words((bytes + 3) / 4, 0xA5A5A5A5u), _bytes(bytes) {}
  void* Data() { return _words.data(); }
  size_t Size() const { return _bytes; }

 private:
  std::vector<uint32_t> _words;
  size_t _bytes;
};
