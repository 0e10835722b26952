// Two-level segregated fit allocator.
//
// A pool is one region: the control structure pool_t at its start, then blocks end to end, each a
// 4-byte size word in front of its payload, and a sentinel block of size 0 at the end. Free blocks sit
// in 24 x 32 doubly linked lists, one per size class (fl, sl); two levels of bitmaps record which lists
// hold blocks, so a search is a few bit scans and never walks a list. The byte layout is part of the
// format (blocks are found by address arithmetic): sizeof(pool_t) is 3188 and the first block's header
// starts at offset 3184, its unused back pointer overlapping the last list head.
//
// Every operation here is file-local and small enough to be expanded into the public operations, so
// that tlsf_malloc and tlsf_free each compile to one straight function without calls (the two merges
// are forced inline: the compiler would otherwise call block_merge_next from tlsf_free).

#include "tlsf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tlsfbits.h"

// The allocator's checks end in the C library's assertion handler, as assert() would, but name this
// file the way the firmware's other assertion texts do, and each function by the text given with
// TLSF_FUNCTION: the compiler's own function text would show typedef names such as tlsf_pool. The
// handler reports and does not return; NDEBUG removes the checks as it removes assert().
extern "C" [[noreturn]] void __assert_func(const char* file, int line, const char* function, const char* expression);

#define TLSF_FUNCTION(text) [[maybe_unused]] static constexpr char const tlsf_function[] = text

#ifdef NDEBUG
#define tlsf_assert(expr) static_cast<void>(sizeof(expr))
#else
#define tlsf_assert(expr) \
  (__builtin_expect(!!(expr), 1) ? static_cast<void>(0) : __assert_func("../startup/tlsf", __LINE__, tlsf_function, #expr))
#endif

namespace {

enum tlsf_public {
  // log2 of the number of second-level lists per first-level class.
  SL_INDEX_COUNT_LOG2 = 5,
};

enum tlsf_private {
  // Every block size and every payload address is a multiple of 4.
  ALIGN_SIZE_LOG2 = 2,
  ALIGN_SIZE = (1 << ALIGN_SIZE_LOG2),
  // Block sizes stay below 2^30.
  FL_INDEX_MAX = 30,
  SL_INDEX_COUNT = (1 << SL_INDEX_COUNT_LOG2),
  // First level 0 holds all sizes below 2^7, in classes one alignment step wide.
  FL_INDEX_SHIFT = (SL_INDEX_COUNT_LOG2 + ALIGN_SIZE_LOG2),
  FL_INDEX_COUNT = (FL_INDEX_MAX - FL_INDEX_SHIFT + 1),
  SMALL_BLOCK_SIZE = (1 << FL_INDEX_SHIFT),
};

static_assert(SMALL_BLOCK_SIZE / SL_INDEX_COUNT == ALIGN_SIZE, "each small class is one alignment step wide");

typedef ptrdiff_t tlsfptr_t;

// Header of every block. prev_phys_block is meaningful only while the block before is free (it is
// the last word of that block's payload); next_free and prev_free exist only while this block is free
// (they are the first two words of its payload).
struct block_header_t {
  block_header_t* prev_phys_block;
  // Payload size in bits 31..2; bit 0: this block is free; bit 1: the block before is free.
  size_t size;
  block_header_t* next_free;
  block_header_t* prev_free;
};

const size_t block_header_free_bit = 1 << 0;
const size_t block_header_prev_free_bit = 1 << 1;
// A used block costs its size word beyond its payload.
const size_t block_header_overhead = sizeof(size_t);
const size_t block_start_offset = offsetof(block_header_t, size) + sizeof(size_t);
// A free block's payload holds its two list links and the next block's back pointer.
const size_t block_size_min = sizeof(block_header_t) - sizeof(block_header_t*);  // NOLINT(bugprone-sizeof-expression): the header less one link, by definition
const size_t block_size_max = static_cast<size_t>(1) << FL_INDEX_MAX;

// The control structure at the start of a pool.
struct pool_t {
  // Head of every empty list and end of every list; only its next_free and prev_free are written.
  block_header_t block_null;
  // Bit i set exactly when sl_bitmap[i] is non-zero.
  unsigned int fl_bitmap;
  // Bit j of sl_bitmap[i] set exactly when list (i, j) holds a block.
  unsigned int sl_bitmap[FL_INDEX_COUNT];
  block_header_t* blocks[FL_INDEX_COUNT][SL_INDEX_COUNT];
};

static_assert(sizeof(block_header_t) == 16 && block_start_offset == 8 && block_size_min == 12, "block header layout");
static_assert(offsetof(pool_t, fl_bitmap) == 16 && offsetof(pool_t, sl_bitmap) == 20 && offsetof(pool_t, blocks) == 116,
              "pool layout");
static_assert(sizeof(pool_t) == 3188, "pool control structure layout");

// Integrity walk state: whether the block visited last was free, and minus the failed checks so far.
struct integrity_t {
  int prev_status;
  int status;
};

inline size_t tlsf_min(size_t a, size_t b) { return a < b ? a : b; }
inline size_t tlsf_max(size_t a, size_t b) { return a > b ? a : b; }

inline size_t block_size(const block_header_t* block) {
  return block->size & ~(block_header_free_bit | block_header_prev_free_bit);
}

inline void block_set_size(block_header_t* block, size_t size) {
  const size_t oldsize = block->size;
  block->size = size | (oldsize & (block_header_free_bit | block_header_prev_free_bit));
}

inline bool block_is_last(const block_header_t* block) { return block_size(block) == 0; }

inline bool block_is_free(const block_header_t* block) { return (block->size & block_header_free_bit) != 0; }
inline void block_set_free(block_header_t* block) { block->size |= block_header_free_bit; }
inline void block_set_used(block_header_t* block) { block->size &= ~block_header_free_bit; }

inline bool block_is_prev_free(const block_header_t* block) { return (block->size & block_header_prev_free_bit) != 0; }
inline void block_set_prev_free(block_header_t* block) { block->size |= block_header_prev_free_bit; }
inline void block_set_prev_used(block_header_t* block) { block->size &= ~block_header_prev_free_bit; }

inline block_header_t* block_from_ptr(const void* ptr) {
  return reinterpret_cast<block_header_t*>(const_cast<char*>(static_cast<const char*>(ptr)) - block_start_offset);
}

inline void* block_to_ptr(const block_header_t* block) {
  return const_cast<char*>(reinterpret_cast<const char*>(block)) + block_start_offset;
}

inline block_header_t* offset_to_block(const void* ptr, size_t size) {
  return reinterpret_cast<block_header_t*>(const_cast<char*>(static_cast<const char*>(ptr)) + size);
}

inline block_header_t* block_prev(const block_header_t* block) { return block->prev_phys_block; }

inline block_header_t* block_next(const block_header_t* block) {
  TLSF_FUNCTION("block_header_t* block_next(const block_header_t*)");
  tlsf_assert(!block_is_last(block));
  return offset_to_block(block_to_ptr(block), block_size(block) - block_header_overhead);
}

inline block_header_t* block_link_next(block_header_t* block) {
  block_header_t* next = block_next(block);
  next->prev_phys_block = block;
  return next;
}

// The two flags lie in different words; setting this block's first spares the compiler a reload of
// its size word, which the store to next's might otherwise have changed.
inline void block_mark_as_free(block_header_t* block) {
  block_header_t* next = block_link_next(block);
  block_set_free(block);
  block_set_prev_free(next);
}

inline void block_mark_as_used(block_header_t* block) {
  block_header_t* next = block_next(block);
  block_set_prev_used(next);
  block_set_used(block);
}

inline size_t align_up(size_t x, size_t align) {
  TLSF_FUNCTION("size_t align_up(size_t, size_t)");
  tlsf_assert(0 == (align & (align - 1)) && "must align to a power of two");
  return (x + (align - 1)) & ~(align - 1);
}

inline size_t align_down(size_t x, size_t align) {
  TLSF_FUNCTION("size_t align_down(size_t, size_t)");
  tlsf_assert(0 == (align & (align - 1)) && "must align to a power of two");
  return x & ~(align - 1);
}

inline void* align_ptr(const void* ptr, size_t align) {
  TLSF_FUNCTION("void* align_ptr(const void*, size_t)");
  const size_t aligned = (reinterpret_cast<tlsfptr_t>(ptr) + (align - 1)) & (0 - align);
  tlsf_assert(0 == (align & (align - 1)) && "must align to a power of two");
  return reinterpret_cast<void*>(aligned);
}

// An alignment of 0 asks for nothing beyond the allocator's own.
inline size_t effective_alignment(size_t align) { return align == 0 ? static_cast<size_t>(ALIGN_SIZE) : align; }

// The block size that serves a request: rounded up to align and to the minimum; 0 when the request
// cannot be served.
inline size_t adjust_request_size(size_t size, size_t align) {
  size_t adjust = 0;
  if (size && size < block_size_max) {
    const size_t aligned = align_up(size, align);
    adjust = tlsf_max(aligned, block_size_min);
  }
  return adjust;
}

// The class of a block of this size.
inline void mapping_insert(size_t size, int* fli, int* sli) {
  int fl;
  int sl;
  if (size < SMALL_BLOCK_SIZE) {
    fl = 0;
    sl = static_cast<int>(size >> ALIGN_SIZE_LOG2);
  } else {
    fl = tlsf_fls_sizet(size);
    sl = static_cast<int>(size >> (fl - SL_INDEX_COUNT_LOG2)) ^ (1 << SL_INDEX_COUNT_LOG2);
    fl -= (FL_INDEX_SHIFT - 1);
  }
  *fli = fl;
  *sli = sl;
}

// The class at which a search for this size starts: rounded up so that every block of the class is
// at least as large as the request.
inline void mapping_search(size_t size, int* fli, int* sli) {
  if (size >= (1 << SL_INDEX_COUNT_LOG2)) {
    const size_t round = (static_cast<size_t>(1) << (tlsf_fls_sizet(size) - SL_INDEX_COUNT_LOG2)) - 1;
    size += round;
  }
  mapping_insert(size, fli, sli);
}

// Head of the lowest non-empty list at or above the class in *fli, *sli, which it updates; null if none.
inline block_header_t* search_suitable_block(pool_t* pool, int* fli, int* sli) {
  TLSF_FUNCTION("block_header_t* search_suitable_block(pool_t*, int*, int*)");
  int fl = *fli;
  int sl = *sli;
  if (fl >= FL_INDEX_COUNT) {
    return nullptr;
  }

  // First the lists of this first level at or above sl.
  unsigned int sl_map = pool->sl_bitmap[fl] & (~0U << sl);
  if (!sl_map) {
    // Then the lowest first level above fl.
    const unsigned int fl_map = pool->fl_bitmap & (~0U << (fl + 1));
    if (!fl_map) {
      return nullptr;
    }
    fl = tlsf_ffs(fl_map);
    *fli = fl;
    sl_map = pool->sl_bitmap[fl];
  }
  tlsf_assert(sl_map && "internal error - second level bitmap is null");
  sl = tlsf_ffs(sl_map);
  *sli = sl;
  return pool->blocks[fl][sl];
}

inline void remove_free_block(pool_t* pool, block_header_t* block, int fl, int sl) {
  TLSF_FUNCTION("void remove_free_block(pool_t*, block_header_t*, int, int)");
  block_header_t* prev = block->prev_free;
  block_header_t* next = block->next_free;
  tlsf_assert(prev && "prev_free field can not be null");
  tlsf_assert(next && "next_free field can not be null");
  next->prev_free = prev;
  prev->next_free = next;

  if (pool->blocks[fl][sl] == block) {
    pool->blocks[fl][sl] = next;
    if (next == &pool->block_null) {
      pool->sl_bitmap[fl] &= ~(1U << sl);
      if (!pool->sl_bitmap[fl]) {
        pool->fl_bitmap &= ~(1U << fl);
      }
    }
  }
}

inline void insert_free_block(pool_t* pool, block_header_t* block, int fl, int sl) {
  TLSF_FUNCTION("void insert_free_block(pool_t*, block_header_t*, int, int)");
  block_header_t* current = pool->blocks[fl][sl];
  tlsf_assert(current && "free list cannot have a null entry");
  block->next_free = current;
  block->prev_free = &pool->block_null;
  current->prev_free = block;

  tlsf_assert(block_to_ptr(block) == align_ptr(block_to_ptr(block), ALIGN_SIZE) && "block not aligned properly");
  pool->blocks[fl][sl] = block;
  pool->fl_bitmap |= (1U << fl);
  pool->sl_bitmap[fl] |= (1U << sl);
}

inline void block_remove(pool_t* pool, block_header_t* block) {
  int fl;
  int sl;
  mapping_insert(block_size(block), &fl, &sl);
  remove_free_block(pool, block, fl, sl);
}

inline void block_insert(pool_t* pool, block_header_t* block) {
  int fl;
  int sl;
  mapping_insert(block_size(block), &fl, &sl);
  insert_free_block(pool, block, fl, sl);
}

// A remainder can stand as a block of its own.
inline bool block_can_split(const block_header_t* block, size_t size) {
  return block_size(block) >= sizeof(block_header_t) + size;
}

// Cuts the block after a payload of size bytes; returns the free remainder, whose prev-free flag the
// caller sets.
inline block_header_t* block_split(block_header_t* block, size_t size) {
  TLSF_FUNCTION("block_header_t* block_split(block_header_t*, size_t)");
  block_header_t* remaining = offset_to_block(block_to_ptr(block), size - block_header_overhead);
  const size_t remain_size = block_size(block) - (size + block_header_overhead);

  tlsf_assert(block_to_ptr(remaining) == align_ptr(block_to_ptr(remaining), ALIGN_SIZE) &&
              "remaining block not aligned properly");
  tlsf_assert(block_size(block) == remain_size + size + block_header_overhead);
  // The block's own size word first, while the compiler still holds it: remaining lies at least 16
  // bytes further on, so the order of the two stores changes nothing else.
  block_set_size(block, size);
  block_set_size(remaining, remain_size);
  tlsf_assert(block_size(remaining) >= block_size_min && "block split with invalid size");

  block_mark_as_free(remaining);
  return remaining;
}

// Makes block part of the block physically before it.
inline block_header_t* block_absorb(block_header_t* prev, block_header_t* block) {
  TLSF_FUNCTION("block_header_t* block_absorb(block_header_t*, block_header_t*)");
  tlsf_assert(!block_is_last(prev) && "previous block can't be last!");
  prev->size += block_size(block) + block_header_overhead;
  block_link_next(prev);
  return prev;
}

__attribute__((always_inline)) inline block_header_t* block_merge_prev(pool_t* pool, block_header_t* block) {
  TLSF_FUNCTION("block_header_t* block_merge_prev(pool_t*, block_header_t*)");
  if (block_is_prev_free(block)) {
    block_header_t* prev = block_prev(block);
    tlsf_assert(prev && "prev physical block can't be null");
    tlsf_assert(block_is_free(prev) && "prev block is not free though marked as such");
    block_remove(pool, prev);
    block = block_absorb(prev, block);
  }
  return block;
}

__attribute__((always_inline)) inline block_header_t* block_merge_next(pool_t* pool, block_header_t* block) {
  TLSF_FUNCTION("block_header_t* block_merge_next(pool_t*, block_header_t*)");
  block_header_t* next = block_next(block);
  tlsf_assert(next && "next physical block can't be null");
  if (block_is_free(next)) {
    tlsf_assert(!block_is_last(block) && "previous block can't be last!");
    block_remove(pool, next);
    block = block_absorb(block, next);
  }
  return block;
}

// Files the tail of a free block (already out of its list) beyond size bytes, if it can stand alone.
inline void block_trim_free(pool_t* pool, block_header_t* block, size_t size) {
  TLSF_FUNCTION("void block_trim_free(pool_t*, block_header_t*, size_t)");
  tlsf_assert(block_is_free(block) && "block must be free");
  if (block_can_split(block, size)) {
    block_header_t* remaining_block = block_split(block, size);
    block_link_next(block);
    block_set_prev_free(remaining_block);
    block_insert(pool, remaining_block);
  }
}

// Files the tail of a used block beyond size bytes, merged with a free successor, if it can stand alone.
inline void block_trim_used(pool_t* pool, block_header_t* block, size_t size) {
  TLSF_FUNCTION("void block_trim_used(pool_t*, block_header_t*, size_t)");
  tlsf_assert(!block_is_free(block) && "block must be used");
  if (block_can_split(block, size)) {
    block_header_t* remaining_block = block_split(block, size);
    block_set_prev_used(remaining_block);
    remaining_block = block_merge_next(pool, remaining_block);
    block_insert(pool, remaining_block);
  }
}

// Files a leading gap of size bytes (header included) of a free block as a free block of its own;
// returns the block that starts behind the gap.
inline block_header_t* block_trim_free_leading(pool_t* pool, block_header_t* block, size_t size) {
  block_header_t* remaining_block = block;
  if (block_can_split(block, size)) {
    remaining_block = block_split(block, size - block_header_overhead);
    block_set_prev_free(remaining_block);
    block_link_next(block);
    block_insert(pool, block);
  }
  return remaining_block;
}

// Takes a free block of at least size bytes out of its list; null if none.
inline block_header_t* block_locate_free(pool_t* pool, size_t size) {
  TLSF_FUNCTION("block_header_t* block_locate_free(pool_t*, size_t)");
  int fl = 0;
  int sl = 0;
  block_header_t* block = nullptr;
  if (size) {
    mapping_search(size, &fl, &sl);
    block = search_suitable_block(pool, &fl, &sl);
  }
  if (block) {
    tlsf_assert(block_size(block) >= size);
    remove_free_block(pool, block, fl, sl);
  }
  return block;
}

inline void* block_prepare_used(pool_t* pool, block_header_t* block, size_t size) {
  void* p = nullptr;
  if (block) {
    block_trim_free(pool, block, size);
    block_mark_as_used(block);
    p = block_to_ptr(block);
  }
  return p;
}

// Empties every list.
void pool_construct(pool_t* pool) {
  pool->block_null.next_free = &pool->block_null;
  pool->block_null.prev_free = &pool->block_null;
  pool->fl_bitmap = 0;
  for (int i = 0; i < FL_INDEX_COUNT; ++i) {
    pool->sl_bitmap[i] = 0;
    for (int j = 0; j < SL_INDEX_COUNT; ++j) {
      pool->blocks[i][j] = &pool->block_null;
    }
  }
}

// The first block's header, behind the control structure.
inline block_header_t* first_block(tlsf_pool pool) { return offset_to_block(pool, sizeof(pool_t) - block_header_overhead); }

void default_walker(void*, size_t, int, void*) {}

// Each check is asserted; with assertions disabled a failed check counts in status instead.
#define tlsf_insist(x)   \
  {                      \
    tlsf_assert(x);      \
    if (!(x)) {          \
      status--;          \
    }                    \
  }

void integrity_walker(void* ptr, size_t size, int used, void* user) {
  TLSF_FUNCTION("void integrity_walker(void*, size_t, int, void*)");
  block_header_t* block = block_from_ptr(ptr);
  integrity_t* integ = static_cast<integrity_t*>(user);
  const int this_prev_status = block_is_prev_free(block) ? 1 : 0;
  const int this_status = block_is_free(block) ? 1 : 0;
  const size_t this_block_size = block_size(block);
  static_cast<void>(used);

  int status = 0;
  tlsf_insist(integ->prev_status == this_prev_status && "prev status incorrect");
  tlsf_insist(size == this_block_size && "block size incorrect");

  integ->prev_status = this_status;
  integ->status += status;
}

}  // namespace

tlsf_pool tlsf_create(void* mem, size_t bytes) {
  // A region shorter than the overhead wraps to a huge size and fails the range test.
  const size_t pool_bytes = align_down(bytes - tlsf_overhead(), ALIGN_SIZE);
  if (pool_bytes < block_size_min || pool_bytes >= block_size_max) {
    return nullptr;
  }

  pool_t* pool = static_cast<pool_t*>(mem);
  pool_construct(pool);

  // One free block over the whole payload; no block lies before it.
  block_header_t* block = first_block(mem);
  block_set_size(block, pool_bytes);
  block_set_free(block);
  block_set_prev_used(block);
  block_insert(pool, block);

  // The sentinel: size 0, used, behind a free block.
  block_header_t* next = block_link_next(block);
  block_set_size(next, 0);
  block_set_used(next);
  block_set_prev_free(next);

  return mem;
}

void tlsf_destroy(tlsf_pool) {}

void* tlsf_malloc(tlsf_pool tlsf, size_t size) {
  pool_t* pool = static_cast<pool_t*>(tlsf);
  const size_t adjust = adjust_request_size(size, ALIGN_SIZE);
  block_header_t* block = block_locate_free(pool, adjust);
  return block_prepare_used(pool, block, adjust);
}

void* tlsf_memalign(tlsf_pool tlsf, size_t align, size_t size) {
  TLSF_FUNCTION("void* tlsf_memalign(void*, size_t, size_t)");
  pool_t* pool = static_cast<pool_t*>(tlsf);
  align = effective_alignment(align);
  const size_t adjust = adjust_request_size(size, ALIGN_SIZE);
  if (!adjust) {
    return nullptr;
  }

  // Room for the request, the worst misalignment and a leading gap that can stand as a free block.
  const size_t gap_minimum = sizeof(block_header_t);
  const size_t size_with_gap = adjust_request_size(adjust + align + gap_minimum, align);
  const size_t aligned_size = (align > ALIGN_SIZE) ? size_with_gap : adjust;

  block_header_t* block = block_locate_free(pool, aligned_size);
  if (block) {
    void* ptr = block_to_ptr(block);
    void* aligned = align_ptr(ptr, align);
    size_t gap = reinterpret_cast<uintptr_t>(aligned) - reinterpret_cast<uintptr_t>(ptr);

    // A gap too small to hold a free block is widened to the next aligned address that leaves one.
    if (gap && gap < gap_minimum) {
      const size_t gap_remain = gap_minimum - gap;
      const size_t offset = tlsf_max(gap_remain, align);
      const void* next_aligned = static_cast<char*>(aligned) + offset;
      aligned = align_ptr(next_aligned, align);
      gap = reinterpret_cast<uintptr_t>(aligned) - reinterpret_cast<uintptr_t>(ptr);
    }

    if (gap) {
      tlsf_assert(gap >= gap_minimum && "gap size too small");
      block = block_trim_free_leading(pool, block, gap);
    }
  }

  return block_prepare_used(pool, block, adjust);
}

void tlsf_free(tlsf_pool tlsf, void* ptr) {
  if (ptr) {
    pool_t* pool = static_cast<pool_t*>(tlsf);
    block_header_t* block = block_from_ptr(ptr);
    block_mark_as_free(block);
    block = block_merge_prev(pool, block);
    block = block_merge_next(pool, block);
    block_insert(pool, block);
  }
}

void* tlsf_realloc(tlsf_pool tlsf, void* ptr, size_t size) { return tlsf_realloc_aligned(tlsf, ptr, ALIGN_SIZE, size); }

void* tlsf_realloc_aligned(tlsf_pool tlsf, void* ptr, size_t align, size_t size) {
  pool_t* pool = static_cast<pool_t*>(tlsf);
  align = effective_alignment(align);

  if (ptr && size == 0) {
    tlsf_free(tlsf, ptr);
    return nullptr;
  }
  if (!ptr) {
    return tlsf_memalign(tlsf, align, size);
  }

  block_header_t* block = block_from_ptr(ptr);
  block_header_t* next = block_next(block);
  const size_t cursize = block_size(block);
  const size_t combined = cursize + block_size(next) + block_header_overhead;
  const size_t adjust = adjust_request_size(size, ALIGN_SIZE);
  if (!adjust) {
    return nullptr;
  }

  // Move when the block cannot grow into a free successor, or does not sit at the alignment asked for.
  if ((adjust > cursize && (!block_is_free(next) || adjust > combined)) || align_ptr(ptr, align) != ptr) {
    void* p = tlsf_memalign(tlsf, align, size);
    if (p) {
      std::memcpy(p, ptr, tlsf_min(cursize, size));
      tlsf_free(tlsf, ptr);
    }
    return p;
  }

  if (adjust > cursize) {
    block_merge_next(pool, block);
    block_mark_as_used(block);
  }
  block_trim_used(pool, block, adjust);
  return ptr;
}

size_t tlsf_block_size(void* ptr) {
  size_t size = 0;
  if (ptr) {
    size = block_size(block_from_ptr(ptr));
  }
  return size;
}

// The control structure plus the size words of the first block and of the sentinel.
size_t tlsf_overhead() { return sizeof(pool_t) + 2 * block_header_overhead; }

void tlsf_walk_heap(tlsf_pool pool, tlsf_walker walker, void* user) {
  tlsf_walker heap_walker = walker ? walker : default_walker;
  block_header_t* block = first_block(pool);
  while (block && !block_is_last(block)) {
    heap_walker(block_to_ptr(block), block_size(block), !block_is_free(block), user);
    block = block_next(block);
  }
}

int tlsf_check_heap(tlsf_pool tlsf) {
  TLSF_FUNCTION("int tlsf_check_heap(void*)");
  pool_t* pool = static_cast<pool_t*>(tlsf);

  // Physical order: flags and sizes of every block against its predecessor.
  integrity_t integ = {0, 0};
  tlsf_walk_heap(tlsf, integrity_walker, &integ);
  int status = integ.status;

  // Every list against the bitmaps, and every member against its neighbours and its class.
  for (int i = 0; i < FL_INDEX_COUNT; ++i) {
    for (int j = 0; j < SL_INDEX_COUNT; ++j) {
      const unsigned int fl_map = pool->fl_bitmap & (1U << i);
      const unsigned int sl_list = pool->sl_bitmap[i];
      const unsigned int sl_map = sl_list & (1U << j);
      const block_header_t* block = pool->blocks[i][j];

      if (!fl_map) {
        tlsf_insist(!sl_map && "second-level map must be null");
      }
      if (!sl_map) {
        tlsf_insist(block == &pool->block_null && "block list must be null");
        continue;
      }

      tlsf_insist(block != &pool->block_null && "block should not be null");
      while (block != &pool->block_null) {
        int fli;
        int sli;
        tlsf_insist(block_is_free(block) && "block should be free");
        tlsf_insist(!block_is_prev_free(block) && "blocks should have coalesced");
        tlsf_insist(!block_is_free(block_next(block)) && "blocks should have coalesced");
        tlsf_insist(block_is_prev_free(block_next(block)) && "block should be free");
        tlsf_insist(block_size(block) >= block_size_min && "block not minimum size");

        mapping_insert(block_size(block), &fli, &sli);
        tlsf_insist(fli == i && sli == j && "block size indexed in wrong list");
        block = block->next_free;
      }
    }
  }
  return status;
}
