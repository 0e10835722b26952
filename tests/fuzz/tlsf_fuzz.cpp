// libFuzzer target for the TLSF allocator: decodes its input into a pool size and a sequence of
// malloc, memalign, realloc, realloc_aligned and free calls, and keeps a shadow model of the live
// blocks. After every call it runs tlsf_check_heap and checks that the live blocks lie inside the
// pool, do not overlap, are aligned and as large as asked, and hold what was written into them; a
// failed allocation must be one that no free block could have served. Any finding aborts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tlsf.h"

// The allocator's assertions: a failed one is a finding.
extern "C" [[noreturn]] void __assert_func(const char* file, int line, const char* function, const char* expression) {
  std::fprintf(stderr, "%s:%d: %s: assertion \"%s\" failed\n", file, line, function, expression);
  std::abort();
}

namespace {

constexpr size_t kOverhead = 3196;
constexpr size_t kFirstPayload = 3192;  // offset of the first block's payload in the region
constexpr size_t kMaxLive = 200;

[[noreturn]] void Finding(char const* what, uintptr_t detail) {
  std::fprintf(stderr, "finding: %s (%#lx)\n", what, static_cast<unsigned long>(detail));
  std::abort();
}

void Check(bool ok, char const* what, uintptr_t detail = 0) {
  if (!ok) {
    Finding(what, detail);
  }
}

class Input {
 public:
  Input(uint8_t const* data, size_t size) : _data(data), _size(size) {}
  bool Empty() const { return _size == 0; }
  uint8_t Byte() {
    if (_size == 0) {
      return 0;
    }
    --_size;
    return *_data++;
  }
  uint16_t Half() { return static_cast<uint16_t>(Byte() | Byte() << 8); }

  // Mostly small sizes, some medium and large ones, and the edges of the size range.
  size_t Size() {
    static constexpr size_t kEdges[] = {0,     1,     11,         12,         13,         127,        128,
                                        29184, 29185, 0x3F000000, 0x3F000004, 0x3FFFFFFF, 0x40000000, 0xFFFFFFFF};
    uint8_t const b = Byte();
    switch (b >> 6) {
      case 0: return b & 63;
      case 1: return Half() % 600;
      case 2: return Half();
      default: return kEdges[b % (sizeof(kEdges) / sizeof(kEdges[0]))];
    }
  }

  // Powers of two from 1 to 4096, and 0 (no alignment asked for).
  size_t Alignment() {
    uint8_t const b = Byte() % 14;
    return b == 13 ? 0 : static_cast<size_t>(1) << b;
  }

 private:
  uint8_t const* _data;
  size_t _size;
};

// Reference class mapping, written independently of the allocator: first level, second level.
struct Class {
  int fl;
  int sl;
  bool operator<(Class const& other) const { return fl < other.fl || (fl == other.fl && sl < other.sl); }
};

int HighestBit(size_t x) {
  int bit = -1;
  while (x) {
    x >>= 1;
    ++bit;
  }
  return bit;
}

Class ClassOf(size_t size) {
  if (size < 128) {
    return {0, static_cast<int>(size / 4)};
  }
  int const f = HighestBit(size);
  return {f - 6, static_cast<int>((size >> (f - 5)) & 31)};
}

// A search for size bytes starts at the first class whose blocks are all at least that large.
Class SearchClassOf(size_t size) {
  if (size >= 32) {
    size += (static_cast<size_t>(1) << (HighestBit(size) - 5)) - 1;
  }
  return ClassOf(size);
}

size_t Adjusted(size_t size) {
  if (size == 0 || size >= 0x40000000) {
    return 0;
  }
  return std::max<size_t>((size + 3) & ~static_cast<size_t>(3), 12);
}

struct Live {
  unsigned char* ptr;
  size_t size;  // as asked for
  unsigned char tag;
};

struct Block {
  uintptr_t ptr;
  size_t size;
  int used;
};

class Model {
 public:
  Model(tlsf_pool pool, unsigned char* mem, size_t bytes)
      : _pool(pool), _begin(reinterpret_cast<uintptr_t>(mem) + kFirstPayload),
        _poolBytes((bytes - kOverhead) & ~static_cast<size_t>(3)) {}

  std::vector<Live>& LiveBlocks() { return _live; }

  void Fill(Live const& live) { std::memset(live.ptr, live.tag, live.size); }

  void CheckContents(Live const& live, size_t size) const {
    for (size_t i = 0; i < size; ++i) {
      Check(live.ptr[i] == live.tag, "contents changed", reinterpret_cast<uintptr_t>(live.ptr + i));
    }
  }

  // A fresh allocation of size bytes at the given alignment.
  void CheckAllocation(void* p, size_t size, size_t align) const {
    uintptr_t const address = reinterpret_cast<uintptr_t>(p);
    Check(address % 4 == 0, "payload not 4-aligned", address);
    Check(align == 0 || address % align == 0, "payload not aligned as asked", address);
    Check(tlsf_block_size(p) >= size, "block smaller than asked", address);
  }

  // A null from malloc(size) is right only when no free block lies in a class at or above the
  // class where the search starts.
  void CheckRefusal(size_t size) const {
    size_t const adjust = Adjusted(size);
    if (adjust == 0) {
      return;
    }
    Class const start = SearchClassOf(adjust);
    for (Block const& block : Walk()) {
      Check(block.used || ClassOf(block.size) < start, "refused although a free block fits", block.ptr);
    }
  }

  void CheckPool() {
    Check(tlsf_check_heap(_pool) == 0, "integrity check failed");

    std::vector<Block> const blocks = Walk();
    size_t tiled = 0;
    std::vector<uintptr_t> used;
    for (Block const& block : blocks) {
      tiled += block.size + 4;
      if (block.used) {
        used.push_back(block.ptr);
      }
    }
    Check(tiled == _poolBytes + 4, "blocks do not tile the pool", tiled);

    std::vector<uintptr_t> live;
    for (Live const& l : _live) {
      live.push_back(reinterpret_cast<uintptr_t>(l.ptr));
    }
    std::sort(live.begin(), live.end());
    Check(live == used, "used blocks differ from the live allocations", used.size());

    for (size_t i = 0; i < live.size(); ++i) {
      size_t const size = tlsf_block_size(reinterpret_cast<void*>(live[i]));
      Check(live[i] >= _begin && live[i] + size <= _begin + _poolBytes, "block outside the pool", live[i]);
      Check(i + 1 == live.size() || live[i] + size + 4 <= live[i + 1], "blocks overlap", live[i]);
    }
  }

  void CheckAllContents() const {
    for (Live const& live : _live) {
      CheckContents(live, live.size);
    }
  }

 private:
  std::vector<Block> Walk() const {
    std::vector<Block> blocks;
    tlsf_walk_heap(
        _pool,
        [](void* ptr, size_t size, int used, void* user) {
          static_cast<std::vector<Block>*>(user)->push_back({reinterpret_cast<uintptr_t>(ptr), size, used});
        },
        &blocks);
    return blocks;
  }

  tlsf_pool _pool;
  uintptr_t _begin;
  size_t _poolBytes;
  std::vector<Live> _live;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Input input(data, size);
  // Regions from below the overhead to 64 KB, at an address that is 4-aligned, sometimes not 8-aligned.
  size_t const offset = (input.Byte() & 1) * 4;
  size_t const bytes = 3180 + input.Half();
  std::vector<unsigned char> region(bytes + offset);
  unsigned char* const mem = region.data() + offset;

  tlsf_pool const pool = tlsf_create(mem, bytes);
  Check((pool != nullptr) == (bytes >= 3208), "create result", bytes);
  if (!pool) {
    return 0;
  }
  Check(pool == mem, "handle is not the region", reinterpret_cast<uintptr_t>(pool));

  Model model(pool, mem, bytes);
  std::vector<Live>& live = model.LiveBlocks();
  unsigned char tag = 0;
  model.CheckPool();

  while (!input.Empty()) {
    uint8_t const op = input.Byte() % 5;
    if ((op == 0 || op == 1) && live.size() < kMaxLive) {
      size_t const request = input.Size();
      size_t const align = op == 1 ? input.Alignment() : 4;
      void* const p = op == 0 ? tlsf_malloc(pool, request) : tlsf_memalign(pool, align, request);
      if (p) {
        Check(request != 0, "allocation of 0 bytes");
        model.CheckAllocation(p, request, align);
        live.push_back({static_cast<unsigned char*>(p), request, ++tag});
        model.Fill(live.back());
      } else if (op == 0 || align <= 4) {
        model.CheckRefusal(request);
      }
    } else if ((op == 2 || op == 3) && !live.empty()) {
      size_t const index = input.Byte() % live.size();
      size_t const request = input.Size();
      size_t const align = op == 3 ? input.Alignment() : 4;
      Live const old = live[index];
      model.CheckContents(old, old.size);
      void* const p = op == 2 ? tlsf_realloc(pool, old.ptr, request) : tlsf_realloc_aligned(pool, old.ptr, align, request);
      if (request == 0) {
        Check(p == nullptr, "realloc to 0 bytes returned a block");
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
      } else if (p) {
        model.CheckAllocation(p, request, align);
        Live const moved{static_cast<unsigned char*>(p), request, old.tag};
        model.CheckContents(moved, std::min(old.size, request));
        live[index] = moved;
        model.Fill(moved);
      } else {
        model.CheckContents(old, old.size);
      }
    } else if (op == 4 && !live.empty()) {
      size_t const index = input.Byte() % live.size();
      model.CheckContents(live[index], live[index].size);
      tlsf_free(pool, live[index].ptr);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (op == 0 || op == 1) {
      tlsf_free(pool, nullptr);
    }
    model.CheckPool();
  }

  // Releasing everything coalesces the pool back into its one free block.
  model.CheckAllContents();
  for (Live const& l : live) {
    tlsf_free(pool, l.ptr);
  }
  live.clear();
  model.CheckPool();
  size_t blocks = 0;
  tlsf_walk_heap(
      pool, [](void*, size_t, int, void* user) { ++*static_cast<size_t*>(user); }, &blocks);
  Check(blocks == 1, "pool not whole again after releasing everything", blocks);
  return 0;
}
