// The allocator built with its assertions compiled out (NDEBUG): the integrity check runs every
// check and reports minus the number that failed, and the heap stress thread's own check traps.

#include <gtest/gtest.h>

#include "assertion_double.h"
#include "free_store_double.h"
#include "hardware.h"
#include "stress_thread_probe.h"
#include "tlsf.h"
#include "tlsf_corruptions.h"
#include "tlsf_pool_view.h"

namespace {

class TlsfCheckWithoutAssertionsTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(TlsfCheckWithoutAssertionsTest, CountsEveryFailedCheck) {
  Corruption const& c = GetParam();
  DamagedPool const damaged;
  ASSERT_EQ(tlsf_check_heap(damaged.Pool()), 0) << "sound before the damage";
  c.apply(damaged);
  EXPECT_EQ(tlsf_check_heap(damaged.Pool()), c.failedChecks);
}

INSTANTIATE_TEST_SUITE_P(Corruptions, TlsfCheckWithoutAssertionsTest, ::testing::ValuesIn(kCorruptions),
                         [](::testing::TestParamInfo<Corruption> const& info) { return info.param.name; });

TEST(HeapStressWithoutAssertions, DamagedHeapTrapsAtTheThreadsCheck) {
  MappedWindow ccm(windows::kCoreCoupledRam, windows::kCoreCoupledRamSize);
  FreeStore = Heap(reinterpret_cast<void*>(0x10000000), 0x8000);
  FreeStoreRouting routing;
  StressThreadProbe thrasher;
  EXPECT_TRUE(thrasher.Run(false));
  EXPECT_TRUE(thrasher.Run(false));  // a sound heap passes
  EXPECT_TRUE(thrasher.Run(false));

  PoolView const view(reinterpret_cast<void*>(0x10000000));
  view.SetWord(view.SlBitmapAddress(3), 1u << 5);
  try {
    thrasher.Run(false);
    FAIL() << "no trap";
  } catch (AssertionFailed const& failure) {
    EXPECT_EQ(failure.file, "../src/heap_stress");
    EXPECT_EQ(failure.line, 37u);
  }
  FreeStore = Heap(nullptr, 0);
}

}  // namespace
