// The allocator's own checks: each reports through the C library's assertion handler with the
// file text, the function text and the expression text of the check that failed.

#include <gtest/gtest.h>

#include <functional>

#include "standard_assert_double.h"
#include "tlsf.h"
#include "tlsf_pool_view.h"

namespace {

// One way to make a check fire, with the function and expression text that the report has to
// carry. The name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct AssertCase {
  char const* name;
  // Damages a fresh 0x8000-byte pool, or misuses it, so that the check fires.
  std::function<void(PoolView const&, tlsf_pool)> provoke;
  char const* function;
  char const* expression;
};

uintptr_t HeaderOf(void* p) { return PoolView::HeaderOf(p); }

void PrintTo(AssertCase const& c, std::ostream* os) { *os << c.name; }

// Offsets hold for a 0x8000-byte pool: the first block's header lies at 3184, with its size word
// at 3188, next_free at 3192 and prev_free at 3196, and the sentinel's header lies at 32760. In a
// size word, bit 0 marks the block itself as free and bit 1 the block before it. The expected
// texts are compared exactly, so rewording a check or a signature in the allocator needs the same
// change here.
AssertCase const kCases[] = {
    {"ReleaseOfTheSentinel",
     [](PoolView const& v, tlsf_pool pool) { tlsf_free(pool, reinterpret_cast<void*>(v.At(32760 + 8))); },
     "block_header_t* block_next(const block_header_t*)", "!block_is_last(block)"},
    {"AlignmentThatIsNoPowerOfTwo", [](PoolView const&, tlsf_pool pool) { tlsf_memalign(pool, 3, 5); },
     "size_t align_up(size_t, size_t)", "0 == (align & (align - 1)) && \"must align to a power of two\""},
    {"ResizeToAnAlignmentThatIsNoPowerOfTwo",
     [](PoolView const&, tlsf_pool pool) { tlsf_realloc_aligned(pool, tlsf_malloc(pool, 100), 3, 100); },
     "void* align_ptr(const void*, size_t)", "0 == (align & (align - 1)) && \"must align to a power of two\""},
    {"ListHeadNull",
     [](PoolView const& v, tlsf_pool pool) {
       void* const a = tlsf_malloc(pool, 100);
       // This allocation puts a used block after a. Without it, a would merge with the free rest
       // of the pool when released and be filed in another list.
       tlsf_malloc(pool, 100);
       // A released block of 100 bytes goes to list (0, 25), since 100 / 4 = 25, so this is the
       // head that the release reads.
       v.SetWord(v.HeadAddress(0, 25), 0);
       tlsf_free(pool, a);
     },
     "void insert_free_block(pool_t*, block_header_t*, int, int)", "current && \"free list cannot have a null entry\""},
    {"PrevFreeNull",
     [](PoolView const& v, tlsf_pool pool) {
       v.SetWord(v.At(3184 + 12), 0);
       tlsf_malloc(pool, 100);
     },
     "void remove_free_block(pool_t*, block_header_t*, int, int)", "prev && \"prev_free field can not be null\""},
    {"NextFreeNull",
     [](PoolView const& v, tlsf_pool pool) {
       v.SetWord(v.At(3184 + 8), 0);
       tlsf_malloc(pool, 100);
     },
     "void remove_free_block(pool_t*, block_header_t*, int, int)", "next && \"next_free field can not be null\""},
    {"FirstLevelBitOverEmptySecondLevel",
     [](PoolView const& v, tlsf_pool pool) {
       // The pool's free block is in (8, 25), just below where the search begins, so the search
       // moves on to the next first level whose bit is set. That is 9, which has no second-level
       // bits.
       v.SetWord(v.At(16), v.FlBitmap() | 1u << 9);
       tlsf_malloc(pool, 29572);  // searched from (8, 26): finds first level 9 empty
     },
     "block_header_t* search_suitable_block(pool_t*, int*, int*)",
     "sl_map && \"internal error - second level bitmap is null\""},
    {"ListedBlockTooSmallForItsList",
     [](PoolView const& v, tlsf_pool pool) {
       // The block stays in list (8, 25) while its size word now says 100. The search for 1000
       // bytes picks it by its list, and the size comparison catches the mismatch.
       v.SetWord(PoolView::SizeWordAddress(v.At(3184)), 100 | 1);
       tlsf_malloc(pool, 1000);
     },
     "block_header_t* block_locate_free(pool_t*, size_t)", "block_size(block) >= size"},
    {"PrevFreeFlagWithoutBackPointer",
     [](PoolView const& v, tlsf_pool pool) {
       tlsf_malloc(pool, 100);
       void* const b = tlsf_malloc(pool, 100);
       tlsf_malloc(pool, 100);
       v.SetWord(PoolView::SizeWordAddress(HeaderOf(b)), v.SizeWord(HeaderOf(b)) | 2);
       // The size word now claims a free block in front, but the back pointer that should lead to
       // it is null.
       v.SetWord(HeaderOf(b), 0);
       tlsf_free(pool, b);
     },
     "block_header_t* block_merge_prev(pool_t*, block_header_t*)", "prev && \"prev physical block can't be null\""},
    {"PrevFreeFlagOverAUsedBlock",
     [](PoolView const& v, tlsf_pool pool) {
       void* const a = tlsf_malloc(pool, 100);
       void* const b = tlsf_malloc(pool, 100);
       tlsf_malloc(pool, 100);
       v.SetWord(PoolView::SizeWordAddress(HeaderOf(b)), v.SizeWord(HeaderOf(b)) | 2);
       // Here the back pointer does lead to a real block, but the free bit of a is clear.
       v.SetWord(HeaderOf(b), static_cast<uint32_t>(HeaderOf(a)));
       tlsf_free(pool, b);
     },
     "block_header_t* block_merge_prev(pool_t*, block_header_t*)",
     "block_is_free(prev) && \"prev block is not free though marked as such\""},
    {"ListedBlockMarkedUsed",
     [](PoolView const& v, tlsf_pool pool) {
       // 0x7384 is 29572 with the free bit clear. The size is still large enough for the request,
       // so the block gets as far as the trimming step.
       v.SetWord(PoolView::SizeWordAddress(v.At(3184)), 0x7384);
       tlsf_malloc(pool, 100);
     },
     "void block_trim_free(pool_t*, block_header_t*, size_t)", "block_is_free(block) && \"block must be free\""},
    {"ShrinkOfABlockMarkedFree",
     [](PoolView const& v, tlsf_pool pool) {
       void* const a = tlsf_malloc(pool, 100);
       tlsf_malloc(pool, 100);
       v.SetWord(PoolView::SizeWordAddress(HeaderOf(a)), v.SizeWord(HeaderOf(a)) | 1);
       tlsf_realloc(pool, a, 50);
     },
     "void block_trim_used(pool_t*, block_header_t*, size_t)", "!block_is_free(block) && \"block must be used\""},
};

class TlsfAssertTest : public ::testing::TestWithParam<AssertCase> {};

TEST_P(TlsfAssertTest, ReportsTheFailedCheck) {
  AssertCase const& c = GetParam();
  Region region(0x8000);
  PoolView const view(region.Data());
  tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
  // The assertion is expected to arrive as an exception, which leaves the allocator in the middle
  // of an operation. For that reason the pool is built anew for each case and not used again after
  // the catch.
  try {
    c.provoke(view, pool);
    FAIL() << "no assertion";
  } catch (StandardAssertFailed const& failure) {
    EXPECT_EQ(failure.file, "../startup/tlsf");
    EXPECT_GT(failure.line, 0);
    EXPECT_EQ(failure.function, c.function);
    EXPECT_EQ(failure.expression, c.expression);
  }
}

INSTANTIATE_TEST_SUITE_P(Checks, TlsfAssertTest, ::testing::ValuesIn(kCases),
                         [](::testing::TestParamInfo<AssertCase> const& info) { return info.param.name; });

}  // namespace
