// Heap walk and integrity check, with the allocator's assertions enabled as in the firmware.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "standard_assert_double.h"
#include "tlsf.h"
#include "tlsf_corruptions.h"
#include "tlsf_pool_view.h"

namespace {

struct Visit {
  uintptr_t ptr;
  size_t size;
  int used;
  bool operator==(Visit const& other) const { return ptr == other.ptr && size == other.size && used == other.used; }
};

// Collects the visited blocks in the order of the walk. The callback captures nothing and reaches
// the vector through the user pointer, so the vector has to outlive the walk.
std::vector<Visit> Walk(tlsf_pool pool) {
  std::vector<Visit> visits;
  tlsf_walk_heap(
      pool,
      [](void* ptr, size_t size, int used, void* user) {
        static_cast<std::vector<Visit>*>(user)->push_back({reinterpret_cast<uintptr_t>(ptr), size, used});
      },
      &visits);
  return visits;
}

TEST(TlsfWalk, FreshPoolIsOneFreeBlock) {
  Region region(0x8000);
  tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
  uintptr_t const mem = reinterpret_cast<uintptr_t>(region.Data());
  // The payload starts 8 bytes after the block's header at 3184. The sentinel, with its size of 0,
  // must not show up as a visit.
  EXPECT_EQ(Walk(pool), (std::vector<Visit>{{mem + 3192, 29572, 0}}));
  EXPECT_EQ(tlsf_check_heap(pool), 0);
  tlsf_walk_heap(pool, nullptr, nullptr);  // the default walker: nothing to see, nothing changed
  EXPECT_EQ(Walk(pool), (std::vector<Visit>{{mem + 3192, 29572, 0}}));
}

TEST(TlsfWalk, VisitsBlocksInAddressOrderWithTheirPayloadSizes) {
  Region region(0x8000);
  tlsf_pool const pool = tlsf_create(region.Data(), region.Size());
  uintptr_t const a = reinterpret_cast<uintptr_t>(tlsf_malloc(pool, 100));
  uintptr_t const b = reinterpret_cast<uintptr_t>(tlsf_malloc(pool, 13));
  // A block takes its payload plus a 4-byte size word: 104 bytes for a, and 20 for b, whose 13
  // bytes were rounded up to 16. That leaves 29448 bytes in the free block.
  EXPECT_EQ(Walk(pool), (std::vector<Visit>{{a, 100, 1}, {b, 16, 1}, {b + 20, 29572 - 104 - 20, 0}}));
  EXPECT_EQ(tlsf_check_heap(pool), 0);
}

class TlsfCheckTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(TlsfCheckTest, StopsAtTheFirstFailedCheck) {
  Corruption const& c = GetParam();
  DamagedPool const damaged;
  // Without this, a pool that was broken from the start could pass for one that the corruption
  // broke.
  ASSERT_EQ(tlsf_check_heap(damaged.Pool()), 0) << "sound before the damage";
  c.apply(damaged);
  try {
    // Damage has to surface as an assertion. A normal return fails the test, even if the result is
    // not 0.
    tlsf_check_heap(damaged.Pool());
    FAIL() << "no assertion";
  } catch (StandardAssertFailed const& failure) {
    EXPECT_EQ(failure.file, "../startup/tlsf");
    EXPECT_EQ(failure.function, c.function);
    EXPECT_EQ(failure.expression, c.expression);
  }
}

INSTANTIATE_TEST_SUITE_P(Corruptions, TlsfCheckTest, ::testing::ValuesIn(kCorruptions),
                         [](::testing::TestParamInfo<Corruption> const& info) { return info.param.name; });

}  // namespace
