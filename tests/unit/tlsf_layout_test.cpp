// The in-pool format of the allocator, byte for byte, and the size classes and request sizes as
// they show in it.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>

#include "tlsf.h"
#include "tlsf_pool_view.h"

namespace {

// The control data takes 3188 bytes: 116 up to the table of list heads, then 24 * 32 * 4 = 3072
// for the table. The first block's header starts at 3184, so its back pointer shares a word with
// the last list head. That works because no block precedes the first one, and its previous-free
// bit stays clear.
TEST(TlsfLayout, PoolOf0x8000BytesHoldsOneFreeBlockAndTheSentinel) {
  Region region(0x8000);
  PoolView const pool(region.Data());
  ASSERT_EQ(tlsf_create(region.Data(), region.Size()), region.Data());

  struct Expected {
    char const* what;
    uintptr_t offset;
    uint32_t value;
  };
  uint32_t const first = static_cast<uint32_t>(pool.At(3184));
  // Empty links point to block_null at the start of the pool, not to address 0.
  uint32_t const null = static_cast<uint32_t>(pool.Base());
  // The bitmaps follow from the size 29572. Its highest set bit is 14, and 14 - 6 gives first
  // level 8, so fl_bitmap is 1 << 8. Then 29572 >> 9 = 57, and 57 - 32 gives second level 25, so
  // sl_bitmap[8] is 1 << 25.
  Expected const words[] = {
      {"block_null.next_free", 8, null},
      {"block_null.prev_free (written when the first block is filed)", 12, first},
      {"fl_bitmap", 16, 0x100},
      {"sl_bitmap[8]", 20 + 4 * 8, 0x02000000},
      {"blocks[8][25]", 116 + 4 * (32 * 8 + 25), first},
      {"first block: size word (29572, free)", 3188, 0x7385},
      {"first block: next_free", 3192, null},
      {"first block: prev_free", 3196, null},
      {"sentinel: back pointer", 32760, first},
      {"sentinel: size word (0, used, previous free)", 32764, 2},
  };
  for (Expected const& e : words) {
    EXPECT_EQ(pool.Word(pool.At(e.offset)), e.value) << e.what;
  }
  for (int fl = 0; fl < 24; ++fl) {
    if (fl != 8) {
      EXPECT_EQ(pool.SlBitmap(fl), 0u) << "sl_bitmap[" << fl << "]";
    }
  }
  EXPECT_EQ(pool.NonEmptyLists(), (std::vector<std::pair<int, int>>{{8, 25}}));
  // The 3188 bytes of control data plus two size words of 4 bytes, for the first block and the
  // sentinel.
  EXPECT_EQ(tlsf_overhead(), 3196u);
}

TEST(TlsfLayout, AllocationsFollowEachOtherFromTheFirstPayload) {
  Region region(0x8000);
  tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
  uintptr_t const mem = reinterpret_cast<uintptr_t>(region.Data());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(tlsf_malloc(pool, 100)), mem + 3192);
  // The second payload follows the first one's 100 bytes and its own 4-byte size word: 3192 + 100
  // + 4 = 3296.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(tlsf_malloc(pool, 100)), mem + 3296);
}

struct CreateCase {
  size_t bytes;
  bool created;
  uint32_t firstSizeWord;
};

void PrintTo(CreateCase const& c, std::ostream* os) { *os << c.bytes << " bytes"; }

class TlsfCreateTest : public ::testing::TestWithParam<CreateCase> {};

// What remains after 3196 bytes of overhead is rounded down to a multiple of 4 and must come to at
// least 12. A region of 3207 bytes leaves 11, which becomes 8 and is refused; 3211 leaves 15,
// which becomes 12.
TEST_P(TlsfCreateTest, NeedsRoomForTheSmallestBlock) {
  CreateCase const c = GetParam();
  Region region(4096);
  PoolView const pool(region.Data());
  tlsf_pool const handle = tlsf_create(region.Data(), c.bytes);
  if (!c.created) {
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(pool.Word(pool.At(16)), 0xA5A5A5A5u) << "a refused region stays untouched";
    return;
  }
  ASSERT_EQ(handle, region.Data());
  EXPECT_EQ(pool.SizeWord(pool.At(3184)), c.firstSizeWord);
  // The mask removes the flag bits from the size. The sentinel's header begins in the last word of
  // the payload before it: for 12 bytes that is 3192 + 12 - 4 = 3200, or 3188 + 12.
  uintptr_t const sentinel = pool.At(3188 + (c.firstSizeWord & ~3u));
  EXPECT_EQ(pool.SizeWord(sentinel), 2u);
  EXPECT_EQ(tlsf_check_heap(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(RegionSizes, TlsfCreateTest,
                         ::testing::Values(CreateCase{0, false, 0}, CreateCase{3195, false, 0},
                                           CreateCase{3196, false, 0}, CreateCase{3207, false, 0},
                                           CreateCase{3208, true, 12 | 1}, CreateCase{3211, true, 12 | 1},
                                           CreateCase{3212, true, 16 | 1}));

TEST(TlsfCreate, RefusesAPayloadOf2To30BytesWithoutTouchingTheRegion) {
  // Nothing is mapped at this address: a write would crash the test.
  void* const unmapped = reinterpret_cast<void*>(0x1000);
  // The payload is exactly 0x40000000 bytes here, 4 more than the largest one accepted.
  EXPECT_EQ(tlsf_create(unmapped, 0x40000000u + 3196), nullptr);
  EXPECT_EQ(tlsf_create(unmapped, 0xFFFFFFFFu), nullptr);
}

// A pool whose one free block has exactly the given size: bytes = size + overhead.
struct SingleBlockPool {
  explicit SingleBlockPool(size_t blockSize)
      : region(blockSize + 3196), view(region.Data()), pool(tlsf_create(region.Data(), region.Size())) {}
  // Members are initialised in the order of declaration, so region has to stay first: view and
  // pool are both built on its memory.
  Region region;
  PoolView view;
  tlsf_pool pool;
};

struct ClassCase {
  size_t size;
  int fl;
  int sl;
};

void PrintTo(ClassCase const& c, std::ostream* os) { *os << c.size << " bytes"; }

class TlsfClassTest : public ::testing::TestWithParam<ClassCase> {};

// Sizes below 128 map to (0, size / 4). From 128 up, the first level is the highest set bit less
// 6, and the second level is the five bits below that one. For 260 the highest bit is 8, giving
// first level 2, and 260 >> 3 = 32 gives second level 0, so 256 and 260 share a list.
TEST_P(TlsfClassTest, FreeBlockIsFiledInTheListOfItsSizeClass) {
  ClassCase const c = GetParam();
  SingleBlockPool p(c.size);
  ASSERT_NE(p.pool, nullptr);
  EXPECT_EQ(p.view.Head(c.fl, c.sl), p.view.At(3184));
  EXPECT_EQ(p.view.FlBitmap(), 1u << c.fl);
  EXPECT_EQ(p.view.SlBitmap(c.fl), 1u << c.sl);
  EXPECT_EQ(p.view.NonEmptyLists().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TlsfClassTest,
                         ::testing::Values(ClassCase{12, 0, 3}, ClassCase{100, 0, 25}, ClassCase{124, 0, 31},
                                           ClassCase{128, 1, 0}, ClassCase{252, 1, 31}, ClassCase{256, 2, 0},
                                           ClassCase{260, 2, 0}, ClassCase{512, 3, 0}, ClassCase{29572, 8, 25},
                                           ClassCase{16384, 8, 0}, ClassCase{32764, 8, 31}));

// The search starts at a class all of whose blocks are large enough: a lone block in a lower
// class than the search's is not found, even when it would be large enough itself.
struct SearchCase {
  size_t blockSize;
  size_t request;
  bool found;
};

void PrintTo(SearchCase const& c, std::ostream* os) { *os << c.request << " from a block of " << c.blockSize; }

class TlsfSearchTest : public ::testing::TestWithParam<SearchCase> {};

// From 128 bytes up, a request is raised by the class width less 1 before it is mapped. 260 + 7 =
// 267 falls in (2, 1) and misses a block of 260 in (2, 0), while 256 + 7 = 263 stays in (2, 0).
TEST_P(TlsfSearchTest, FindsOnlyBlocksFromTheRoundedClassUp) {
  SearchCase const c = GetParam();
  SingleBlockPool p(c.blockSize);
  ASSERT_NE(p.pool, nullptr);
  void* const block = tlsf_malloc(p.pool, c.request);
  EXPECT_EQ(block != nullptr, c.found);
  EXPECT_EQ(tlsf_check_heap(p.pool), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, TlsfSearchTest,
                         ::testing::Values(SearchCase{100, 100, true},      // search class (0, 25)
                                           SearchCase{256, 256, true},      // (2, 0)
                                           SearchCase{260, 260, false},     // (2, 1), the block is in (2, 0)
                                           SearchCase{264, 260, true},      // block in (2, 1)
                                           SearchCase{29572, 29572, false}, // (8, 26), the block is in (8, 25)
                                           SearchCase{29696, 29572, true},  // block in (8, 26)
                                           SearchCase{29572, 29184, true},  // 29184 + 511 stays in (8, 25)
                                           SearchCase{29572, 29185, false}));

TEST(TlsfSearch, RequestsBeyondTheLastFirstLevelFindNothing) {
  SingleBlockPool p(0x8000);
  // The class width at 0x3F000004 is 0x1000000, so rounding adds 0xFFFFFF and gives 0x40000003.
  // That would be first level 24, one past the last, so the search must not index the table with
  // it.
  for (size_t size : {size_t{0x3F000004}, size_t{0x3FFFFFFF}, size_t{0x40000000}, size_t{0xFFFFFFFF}}) {
    EXPECT_EQ(tlsf_malloc(p.pool, size), nullptr) << std::hex << size;
    EXPECT_EQ(tlsf_memalign(p.pool, 64, size), nullptr) << std::hex << size;
  }
  EXPECT_EQ(tlsf_check_heap(p.pool), 0);
}

// A region of about 1 GB that costs only the pages the pool touches.
// Asked for at 0x50000000, a hint: under qemu-user, which reports a 32-bit kernel, AddressSanitizer
// covers addresses only up to 0xBFFFFFFF, and a gigabyte placed where the emulator likes lands above.
class SparseRegion {
 public:
  explicit SparseRegion(size_t bytes)
      : _bytes(bytes),
        _base(mmap(reinterpret_cast<void*>(0x50000000), bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  ~SparseRegion() {
    // A failed mmap returns MAP_FAILED, not null, and then there is nothing to unmap.
    if (_base != MAP_FAILED) {
      munmap(_base, _bytes);
    }
  }
  // A copy would unmap the same range a second time.
  SparseRegion(SparseRegion const&) = delete;
  SparseRegion& operator=(SparseRegion const&) = delete;
  void* Data() const { return _base; }
  size_t Size() const { return _bytes; }

 private:
  size_t _bytes;
  void* _base;
};

TEST(TlsfLastClass, BlocksJustBelow2To30AreFiledInTheLastListAndServeOnlyRequestsThatMapThere) {
  // These are the smallest size in the last list and the largest multiple of 4 below 2^30.
  for (size_t blockSize : {size_t{0x3F000000}, size_t{0x3FFFFFFC}}) {
    // Declared inside the loop so that one mapping is released before the next is asked for at the
    // same address.
    SparseRegion region(blockSize + 3196);
    ASSERT_NE(region.Data(), MAP_FAILED) << "no room for a 1 GB mapping";
    PoolView const view(region.Data());
    tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
    ASSERT_NE(pool, nullptr) << std::hex << blockSize;
    // The head of list (23, 31) is the word at 116 + 4 * 767 = 3184, which is also where the first
    // block's header begins. The block's address is thus stored in its own back pointer field, and
    // the allocator must not overwrite it there.
    EXPECT_EQ(view.Head(23, 31), view.At(3184)) << std::hex << blockSize;
    EXPECT_EQ(view.FlBitmap(), 1u << 23);
    EXPECT_EQ(view.SlBitmap(23), 1u << 31);
    // 0x3F000004 rounds up past the last first level, however large the free block.
    EXPECT_EQ(tlsf_malloc(pool, 0x3F000004), nullptr) << std::hex << blockSize;
    // 0x3F000000 is searched from (23, 31).
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tlsf_malloc(pool, 0x3F000000)), view.At(3192)) << std::hex << blockSize;
  }
}

struct RequestCase {
  size_t request;
  size_t blockSize;  // 0: no block
};

void PrintTo(RequestCase const& c, std::ostream* os) { *os << c.request << " bytes"; }

class TlsfRequestSizeTest : public ::testing::TestWithParam<RequestCase> {};

// The minimum of 12 bytes is what a free block stores in its payload: next_free, prev_free and, in
// the last word, the back pointer of the block that follows.
TEST_P(TlsfRequestSizeTest, RoundsUpToFourAndToTwelve) {
  RequestCase const c = GetParam();
  Region region(0x8000);
  tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
  void* const block = tlsf_malloc(pool, c.request);
  // Refused requests pass null here, and the expected size for them is 0.
  EXPECT_EQ(tlsf_block_size(block), c.blockSize);
  EXPECT_EQ(block == nullptr, c.blockSize == 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, TlsfRequestSizeTest,
                         ::testing::Values(RequestCase{0, 0}, RequestCase{1, 12}, RequestCase{12, 12},
                                           RequestCase{13, 16}, RequestCase{100, 100}, RequestCase{101, 104},
                                           RequestCase{0x3FFFFFFF, 0}, RequestCase{0x40000000, 0}));

TEST(TlsfRequestSize, EmptyRequestIsRefusedBeforeAnyAlignmentIsChecked) {
  Region region(0x8000);
  tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
  // 3 is no power of two, but a request of 0 bytes is refused before the alignment is used.
  EXPECT_EQ(tlsf_memalign(pool, 3, 0), nullptr);
  // A null block makes this a new request, so the size of 0 has to be refused on this path as
  // well.
  EXPECT_EQ(tlsf_realloc_aligned(pool, nullptr, 3, 0), nullptr);
  EXPECT_EQ(tlsf_check_heap(pool), 0);
}

}  // namespace
