// Allocation, release, coalescing, splitting, aligned allocation and resizing, seen in the pool's
// own lists and headers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "tlsf.h"
#include "tlsf_pool_view.h"

namespace {

// A fresh pool over a 0x8000-byte region: one free block of 29572 bytes in list (8, 25).
class TlsfPoolTest : public ::testing::Test {
 protected:
  // The members are built in declaration order, so the region exists before the view and the pool
  // are laid over it. Keep _region first if members are added or moved.
  TlsfPoolTest() : _region(0x8000), _view(_region.Data()), _pool(tlsf_create(_region.Data(), _region.Size())) {}

  // A failed allocation is recorded together with its size but does not end the test, so the
  // caller still receives the null pointer.
  void* Malloc(size_t size) {
    void* const p = tlsf_malloc(_pool, size);
    EXPECT_NE(p, nullptr) << size;
    return p;
  }

  // Checks that a pool is back in its initial state by comparing the free list, both bitmaps, the
  // block header and the end marker with their known values. Tests call it after their last
  // release: a block that failed to merge would show up as a second list entry or a smaller size.
  void ExpectFresh() {
    EXPECT_EQ(_view.NonEmptyLists(), (std::vector<std::pair<int, int>>{{8, 25}}));
    EXPECT_EQ(_view.List(8, 25), std::vector<uintptr_t>{_view.At(3184)});
    // 0x7385 is 29572 | 1. Bit 0 of the size word marks the block as free; bit 1, clear here,
    // would mean that the block before it is free.
    EXPECT_EQ(_view.SizeWord(_view.At(3184)), 0x7385u);
    // The bitmaps must agree with the lists: bit 8 is set for the first index and bit 25
    // (0x02000000) for the second.
    EXPECT_EQ(_view.FlBitmap(), 0x100u);
    EXPECT_EQ(_view.SlBitmap(8), 0x02000000u);
    // The end marker follows the free block at 3184 + 4 + 29572 = 32760. Its size is 0, and the
    // value 2 says that its predecessor is free, which is what makes its back pointer meaningful.
    EXPECT_EQ(_view.SizeWord(_view.At(32760)), 2u);
    EXPECT_EQ(_view.BackPointer(_view.At(32760)), _view.At(3184));
    EXPECT_EQ(tlsf_check_heap(_pool), 0);
  }

  static uintptr_t Header(void* p) { return PoolView::HeaderOf(p); }

  Region _region;
  PoolView _view;
  tlsf_pool _pool;
};

// The blocks allocated between and after a and b stay in use, so the two released blocks cannot
// merge and both land in list (0, 25), since 100 / 4 = 25. The next request of 100 takes the head,
// so the block released last is reused first.
TEST_F(TlsfPoolTest, ReleasedBlocksAreFiledAtTheHeadOfTheirList) {
  void* const a = Malloc(100);
  Malloc(100);
  void* const b = Malloc(100);
  Malloc(100);
  tlsf_free(_pool, a);
  tlsf_free(_pool, b);
  EXPECT_EQ(_view.List(0, 25), (std::vector<uintptr_t>{Header(b), Header(a)}));
  EXPECT_EQ(_view.PrevFree(Header(b)), _view.Base()) << "the head's prev_free is block_null";
  EXPECT_EQ(_view.PrevFree(Header(a)), Header(b));
  EXPECT_EQ(tlsf_malloc(_pool, 100), b);
  EXPECT_EQ(_view.List(0, 25), std::vector<uintptr_t>{Header(a)});
}

// A request of 1 byte is raised to the minimum block of 12. Size zero yields null, and null is
// accepted both by the size query and by the release.
TEST_F(TlsfPoolTest, SmallestAndEmptyRequests) {
  EXPECT_EQ(tlsf_block_size(Malloc(1)), 12u);
  EXPECT_EQ(tlsf_malloc(_pool, 0), nullptr);
  EXPECT_EQ(tlsf_block_size(nullptr), 0u);
  tlsf_free(_pool, nullptr);
  EXPECT_EQ(tlsf_check_heap(_pool), 0);
}

// Orders in which the hundred blocks are released.
enum class Order { kForward, kBackward, kShuffled, kOddsThenEvens };

// The names are indexed by the enumerator's value, so they must stay in the order in which Order
// declares them.
void PrintTo(Order order, std::ostream* os) {
  static char const* const kNames[] = {"forward", "backward", "shuffled", "odds then evens"};
  *os << kNames[static_cast<int>(order)];
}

class TlsfReleaseOrderTest : public TlsfPoolTest, public ::testing::WithParamInterface<Order> {};

// Each block of 100 takes 104 bytes with its header, which gives the expected addresses 3192,
// 3296, 3400 and so on. The release orders then exercise different merges: backward joins each
// block to the free rest behind it, while odds then evens first leaves isolated free blocks and
// then closes the gaps between them.
TEST_P(TlsfReleaseOrderTest, ReleasingEverythingRestoresTheFreshPool) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) {
    blocks.push_back(Malloc(100));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()), _view.At(3192 + 104 * static_cast<uintptr_t>(i)));
  }
  std::vector<size_t> order(blocks.size());
  std::iota(order.begin(), order.end(), 0);
  switch (GetParam()) {
    case Order::kForward: break;
    case Order::kBackward: std::reverse(order.begin(), order.end()); break;
    // The seed is fixed so that a failing shuffle can be repeated.
    case Order::kShuffled: std::shuffle(order.begin(), order.end(), std::mt19937(7)); break;
    case Order::kOddsThenEvens:
      // Both halves stay in ascending order, because the partition is stable.
      std::stable_partition(order.begin(), order.end(), [](size_t i) { return i % 2 == 1; });
      break;
  }
  // The heap is checked after every release, and the fatal assertion stops at the first one that
  // leaves it inconsistent.
  for (size_t i : order) {
    tlsf_free(_pool, blocks[i]);
    ASSERT_EQ(tlsf_check_heap(_pool), 0);
  }
  ExpectFresh();
}

INSTANTIATE_TEST_SUITE_P(Orders, TlsfReleaseOrderTest,
                         ::testing::Values(Order::kForward, Order::kBackward, Order::kShuffled, Order::kOddsThenEvens));

// Releasing b last makes it meet a free block on each side, so one release has to take both a and
// c out of list (0, 25) and file a single block in their place.
TEST_F(TlsfPoolTest, ReleaseCoalescesWithFreeNeighboursOnBothSides) {
  void* const a = Malloc(100);
  void* const b = Malloc(100);
  void* const c = Malloc(100);
  void* const d = Malloc(100);  // keeps c apart from the free rest of the pool
  tlsf_free(_pool, a);
  tlsf_free(_pool, c);
  tlsf_free(_pool, b);
  // 100 + 100 + 100 + two headers, in list (2, 6); d points back at the merged block.
  EXPECT_EQ(_view.SizeWord(Header(a)), 308u | 1);
  EXPECT_EQ(_view.List(2, 6), std::vector<uintptr_t>{Header(a)});
  EXPECT_TRUE(_view.List(0, 25).empty());
  EXPECT_EQ(_view.BackPointer(Header(d)), Header(a));
  // The 2 says that d's predecessor is free; d itself is still in use, so bit 0 is clear.
  EXPECT_EQ(_view.SizeWord(Header(d)), 100u | 2);
  tlsf_free(_pool, d);
  ExpectFresh();
}

struct SplitCase {
  // Size of the only free block in the pool before the request.
  size_t blockSize;
  size_t request;
  // Size the allocated block reports: the request after rounding and the 12-byte minimum, or the
  // whole block when it is not split.
  size_t allocated;
  size_t remainder;  // 0: not split
};

void PrintTo(SplitCase const& c, std::ostream* os) { *os << c.request << " from a block of " << c.blockSize; }

class TlsfSplitTest : public ::testing::TestWithParam<SplitCase> {};

// A split needs room for the allocated size plus 16 bytes, that is a 4-byte header and the 12-byte
// minimum. From 28 bytes, a request of 8 becomes 12 and leaves 28 - 12 - 4 = 12; from 24 bytes too
// little would be left, so the caller gets all 24.
TEST_P(TlsfSplitTest, SplitsOnlyWhenTheRemainderCanStandAsABlock) {
  SplitCase const c = GetParam();
  // The pool needs 3196 bytes besides the block: 3184 in front of it, 4 for its size word and 8
  // for the end marker. The same sum gives 32768 - 3196 = 29572 for the fresh pool above.
  Region region(c.blockSize + 3196);
  PoolView const view(region.Data());
  tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
  void* const p = tlsf_malloc(pool, c.request);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(p), view.At(3192));
  EXPECT_EQ(tlsf_block_size(p), c.allocated);
  if (c.remainder) {
    // The next header lies 4 + size bytes after the current one, because a block's back pointer
    // overlaps the last 4 payload bytes of the block before it.
    uintptr_t const rest = view.At(3184 + 4 + c.allocated);
    EXPECT_EQ(view.SizeWord(rest), c.remainder | 1);
    EXPECT_EQ(view.List(0, static_cast<int>(c.remainder / 4)), std::vector<uintptr_t>{rest});
  } else {
    EXPECT_TRUE(view.NonEmptyLists().empty());
  }
  EXPECT_EQ(tlsf_check_heap(pool), 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, TlsfSplitTest,
                         ::testing::Values(SplitCase{20, 8, 20, 0},    // 20 < 12 + 16
                                           SplitCase{24, 8, 24, 0},    //
                                           SplitCase{28, 8, 12, 12},   // the smallest split
                                           SplitCase{112, 100, 112, 0},   // 112 < 100 + 16
                                           SplitCase{116, 100, 100, 12}));

// Pools at every 4-aligned offset from a 64-byte boundary, so that the first payload meets each
// possible misalignment.
class TlsfMemalignTest : public ::testing::TestWithParam<uintptr_t> {
 protected:
  // Rounding up to the boundary costs at most 63 bytes and the offset at most 60, so the 128 spare
  // bytes keep the whole 0x8000-byte pool inside the region.
  TlsfMemalignTest() : _region(0x8000 + 128) {
    uintptr_t const base = (reinterpret_cast<uintptr_t>(_region.Data()) + 63) & ~uintptr_t{63};
    _mem = reinterpret_cast<void*>(base + GetParam());
    _pool = tlsf_create(_mem, 0x8000);
  }
  Region _region;
  void* _mem;
  tlsf_pool _pool;
};

// The first payload is at 3192, which is 56 modulo 64. Offset 8 therefore gives no gap, offset 56
// gives the smallest usable gap of 16 with a leading block of 12 bytes, and offset 60 would give
// 12, which is widened to 76.
TEST_P(TlsfMemalignTest, LeadingGapIsNoneOrAFreeBlockOfItsOwn) {
  PoolView const view(_mem);
  void* const p = tlsf_memalign(_pool, 64, 100);
  ASSERT_NE(p, nullptr);
  uintptr_t const address = reinterpret_cast<uintptr_t>(p);
  EXPECT_EQ(address % 64, 0u);
  EXPECT_EQ(tlsf_block_size(p), 100u);
  uintptr_t const gap = address - view.At(3192);
  if (gap != 0) {
    EXPECT_GE(gap, 16u);
    uintptr_t const lead = view.At(3184);
    EXPECT_EQ(view.SizeWord(lead), (gap - 4) | 1) << "leading block of gap - 4 bytes, free";
    EXPECT_EQ(view.List(0, static_cast<int>((gap - 4) / 4)), std::vector<uintptr_t>{lead});
    EXPECT_EQ(view.SizeWord(PoolView::HeaderOf(p)), 100u | 2);
  }
  EXPECT_EQ(tlsf_check_heap(_pool), 0);
  tlsf_free(_pool, p);
  // The release has to merge the leading gap, the block and the rest again, so that one free block
  // remains.
  EXPECT_EQ(view.NonEmptyLists(), (std::vector<std::pair<int, int>>{{8, 25}}));
}

INSTANTIATE_TEST_SUITE_P(Offsets, TlsfMemalignTest, ::testing::Range(uintptr_t{0}, uintptr_t{64}, uintptr_t{4}));

TEST(TlsfMemalign, GapTooSmallForABlockIsWidenedToTheNextAlignedAddress) {
  // A pool at a 64-byte boundary has its first payload 8 bytes below one (3192 = 49 * 64 + 56): a
  // gap of 8 cannot hold a free block, so the block starts at the boundary after that one.
  Region region(0x8000 + 64);
  void* const mem = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(region.Data()) + 63) & ~uintptr_t{63});
  tlsf_pool const pool = tlsf_create(mem, 0x8000);
  void* const p = tlsf_memalign(pool, 64, 100);
  // This is mem + 3264, and 3264 = 51 * 64. The gap of 72 leaves a leading block of 68 bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(mem) + 3192 + 8 + 64);
}

// Two equal pools receive the same requests without any release, so each step also depends on the
// earlier ones having left the same layout.
TEST(TlsfMemalign, AlignmentsUpToFourAndZeroBehaveAsMalloc) {
  for (size_t align : {size_t{0}, size_t{1}, size_t{2}, size_t{4}}) {
    Region plain(0x8000);
    Region aligned(0x8000);
    tlsf_pool const a = tlsf_create(plain.Data(), plain.Size());
    tlsf_pool const b = tlsf_create(aligned.Data(), aligned.Size());
    for (size_t size : {size_t{1}, size_t{100}, size_t{333}, size_t{29000}, size_t{0}}) {
      // The regions lie at different addresses, so offsets are compared; -1 stands for a null
      // result, such as that of size 0.
      auto const offset = [](void* p, Region& r) { return p ? static_cast<char*>(p) - static_cast<char*>(r.Data()) : -1; };
      EXPECT_EQ(offset(tlsf_memalign(b, align, size), aligned), offset(tlsf_malloc(a, size), plain))
          << "align " << align << " size " << size;
    }
  }
}

// Resizing, with a recognisable pattern in the block that is resized.
class TlsfReallocTest : public TlsfPoolTest {
 protected:
  void* Filled(size_t size) {
    void* const p = Malloc(size);
    std::memset(p, 0x5C, size);
    return p;
  }
  // Compares only the first size bytes, so a caller passes the smaller of the old and new sizes
  // after a resize.
  static bool Holds(void* p, size_t size) {
    std::vector<unsigned char> const expected(size, 0x5C);
    return std::memcmp(p, expected.data(), size) == 0;
  }
};

// The tail is 200 - 100 - 4 = 96 bytes and goes to list (0, 24). The block after it is in use,
// which keeps the tail from merging, and its flags must now report a free predecessor.
TEST_F(TlsfReallocTest, ShrinkingKeepsThePointerAndFilesTheTail) {
  void* const p = Filled(200);
  void* const next = Malloc(100);
  EXPECT_EQ(tlsf_realloc(_pool, p, 100), p);
  EXPECT_EQ(tlsf_block_size(p), 100u);
  uintptr_t const tail = Header(p) + 4 + 100;
  EXPECT_EQ(_view.SizeWord(tail), 96u | 1);
  EXPECT_EQ(_view.List(0, 24), std::vector<uintptr_t>{tail});
  EXPECT_EQ(_view.SizeWord(Header(next)), 100u | 2);
  EXPECT_TRUE(Holds(p, 100));
  EXPECT_EQ(tlsf_check_heap(_pool), 0);
}

// With nothing allocated behind p, the 96-byte tail joins the rest: 96 + 4 + 29368 = 29468, which
// is 29572 - 104.
TEST_F(TlsfReallocTest, ShrinkingMergesTheTailWithAFreeSuccessor) {
  void* const p = Filled(200);
  EXPECT_EQ(tlsf_realloc(_pool, p, 100), p);
  uintptr_t const tail = Header(p) + 4 + 100;
  EXPECT_EQ(_view.SizeWord(tail), (29572u - 104) | 1);
  EXPECT_EQ(_view.NonEmptyLists().size(), 1u);
  tlsf_free(_pool, p);
  ExpectFresh();
}

TEST_F(TlsfReallocTest, GrowingIntoAFreeSuccessorKeepsThePointer) {
  void* const p = Filled(100);
  void* const q = Malloc(100);
  // Keeps q from merging with the rest of the pool, so exactly 100 + 4 + 100 = 204 bytes are
  // within p's reach.
  Malloc(100);
  tlsf_free(_pool, q);
  EXPECT_EQ(tlsf_realloc(_pool, p, 150), p);
  EXPECT_EQ(tlsf_block_size(p), 152u);
  EXPECT_TRUE(Holds(p, 100));
  // What is left of the 204 bytes: 204 - 152 - 4.
  uintptr_t const tail = Header(p) + 4 + 152;
  EXPECT_EQ(_view.List(0, 12), std::vector<uintptr_t>{tail});
  EXPECT_EQ(tlsf_check_heap(_pool), 0);
}

// A request of 204 uses up p, q and the header between them, so no tail is filed and r's
// predecessor flag must be cleared.
TEST_F(TlsfReallocTest, GrowingIntoTheWholeFreeSuccessorLeavesNoTail) {
  void* const p = Filled(100);
  void* const q = Malloc(100);
  void* const r = Malloc(100);
  tlsf_free(_pool, q);
  EXPECT_EQ(tlsf_realloc(_pool, p, 204), p);
  EXPECT_EQ(tlsf_block_size(p), 204u);
  EXPECT_EQ(_view.SizeWord(Header(r)), 100u) << "r's predecessor is used again";
  EXPECT_TRUE(_view.List(0, 25).empty());
  EXPECT_EQ(tlsf_check_heap(_pool), 0);
}

TEST_F(TlsfReallocTest, GrowingPastAUsedSuccessorMovesAndCopies) {
  void* const p = Filled(100);
  Malloc(100);
  void* const moved = tlsf_realloc(_pool, p, 300);
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, p);
  EXPECT_TRUE(Holds(moved, 100));
  EXPECT_EQ(_view.List(0, 25), std::vector<uintptr_t>{Header(p)}) << "the old block is free";
  EXPECT_EQ(tlsf_check_heap(_pool), 0);
}

// Going from 100 to 60 bytes would otherwise be a shrink in place; the alignment is what calls for
// a move. Only the 60 bytes that fit the new size are compared.
TEST_F(TlsfReallocTest, MisalignedBlockMovesToTheAlignmentAskedFor) {
  void* const p = Filled(100);  // at mem + 3192
  void* const moved = tlsf_realloc_aligned(_pool, p, 4096, 60);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(moved) % 4096, 0u);
  EXPECT_TRUE(Holds(moved, 60));
  EXPECT_EQ(tlsf_check_heap(_pool), 0);
}

TEST_F(TlsfReallocTest, SizeZeroReleases) {
  void* const p = Filled(100);
  EXPECT_EQ(tlsf_realloc(_pool, p, 0), nullptr);
  ExpectFresh();
}

TEST_F(TlsfReallocTest, NullPointerAllocates) {
  void* const p = tlsf_realloc(_pool, nullptr, 100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p), _view.At(3192));
  EXPECT_EQ(tlsf_block_size(p), 100u);
  EXPECT_EQ(tlsf_realloc(_pool, nullptr, 0), nullptr);
}

// 30000 exceeds the 29572 bytes of the whole pool, and rounding 0xFFFFFFFF up to a multiple of 4
// in 32 bits would wrap to 0. After a null result the caller still owns the old block, so its
// size, contents and used state must be unchanged.
TEST_F(TlsfReallocTest, RequestThatCannotBeServedLeavesTheBlockAsItWas) {
  void* const p = Filled(100);
  for (size_t size : {size_t{0x40000000}, size_t{0xFFFFFFFF}, size_t{30000}}) {
    EXPECT_EQ(tlsf_realloc(_pool, p, size), nullptr) << size;
    EXPECT_EQ(tlsf_block_size(p), 100u);
    EXPECT_TRUE(Holds(p, 100));
    EXPECT_EQ(_view.SizeWord(Header(p)), 100u) << "still used";
  }
  EXPECT_EQ(tlsf_check_heap(_pool), 0);
}

// An allocation is made first so that the snapshot covers a pool in use. Comparing the whole
// region shows that destroying the pool writes nothing to it.
TEST(TlsfDestroy, LeavesThePoolAsItWas) {
  Region region(0x8000);
  tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
  tlsf_malloc(pool, 100);
  std::vector<unsigned char> before(0x8000);
  std::memcpy(before.data(), region.Data(), before.size());
  tlsf_destroy(pool);
  EXPECT_EQ(std::memcmp(before.data(), region.Data(), before.size()), 0);
}

}  // namespace
