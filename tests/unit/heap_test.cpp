// The heap object over a pool, and the free store over core-coupled RAM at 0x10000000 with the
// heap stress thread that exercises it.

#include "heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "free_store_double.h"
#include "hardware.h"
#include "standard_assert_double.h"
#include "stress_thread_probe.h"
#include "tlsf_pool_view.h"

namespace {

TEST(HeapWithoutPool, AllocatesNothingAndIgnoresReleases) {
  // Two sizes that give no pool: 100 bytes cannot hold the 3196 bytes of overhead, and the other
  // size still leaves 0x40000000 bytes once the overhead is taken off.
  Region tooSmall(100);
  // Nothing is mapped at 0x1000: the heap must not touch it.
  for (Heap heap : {Heap(tooSmall.Data(), tooSmall.Size()), Heap(reinterpret_cast<void*>(0x1000), 0x40000000u + 3196)}) {
    EXPECT_EQ(heap.Allocate(16), nullptr);
    EXPECT_EQ(heap.AllocateAligned(64, 16), nullptr);
    EXPECT_EQ(heap.AllocateN(2, 8), nullptr);
    EXPECT_EQ(heap.AllocateNAligned(64, 2, 8), nullptr);
    EXPECT_EQ(heap.Reallocate(nullptr, 16), nullptr);
    EXPECT_EQ(heap.ReallocateAligned(nullptr, 64, 16), nullptr);
    unsigned char foreign[16] = {};
    // Points into the middle of the buffer so that there are bytes in front of it, where a block's
    // header would lie. A release that wrote there or behind the pointer would change the zeros.
    heap.Release(foreign + 8);
    EXPECT_EQ(std::vector<unsigned char>(foreign, foreign + 16), std::vector<unsigned char>(16, 0));
    EXPECT_FALSE(heap.Damaged());
    EXPECT_EQ(heap.Overhead(), 3196u);
  }
}

class HeapTest : public ::testing::Test {
 protected:
  HeapTest() : _region(0x8000), _heap(_region.Data(), _region.Size()) {}
  // Must stay ahead of _heap, whose constructor is given this memory.
  Region _region;
  Heap _heap;
};

TEST_F(HeapTest, ForwardsToItsPool) {
  void* const p = _heap.Allocate(100);
  // The first block starts at offset 3184 and its size word takes the four bytes before the
  // payload, which puts the payload at 3192.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p), reinterpret_cast<uintptr_t>(_region.Data()) + 3192);
  EXPECT_EQ(_heap.BlockSize(p), 100u);
  EXPECT_EQ(_heap.BlockSize(nullptr), 0u);
  EXPECT_EQ(_heap.Allocate(0), nullptr);
  EXPECT_FALSE(_heap.Damaged());

  void* const aligned = _heap.AllocateAligned(256, 10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 256, 0u);
  void* const array = _heap.AllocateN(10, 12);
  EXPECT_GE(_heap.BlockSize(array), 120u);
  void* const alignedArray = _heap.AllocateNAligned(128, 3, 40);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(alignedArray) % 128, 0u);
  EXPECT_GE(_heap.BlockSize(alignedArray), 120u);

  std::memset(p, 0x3C, 100);
  void* const grown = _heap.Reallocate(p, 400);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, std::vector<unsigned char>(100, 0x3C).data(), 100), 0);
  // Shrinking from 400 to 50 bytes while moving to a stricter alignment: just the first 50 bytes
  // of the pattern have to survive.
  void* const realigned = _heap.ReallocateAligned(grown, 1024, 50);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(realigned) % 1024, 0u);
  EXPECT_EQ(std::memcmp(realigned, std::vector<unsigned char>(50, 0x3C).data(), 50), 0);
  EXPECT_FALSE(_heap.Damaged());

  // p and grown are missing on purpose. The reallocations took them over, and releasing them again
  // would be a double release.
  for (void* block : {aligned, array, alignedArray, realigned}) {
    _heap.Release(block);
  }
  _heap.Release(nullptr);
  PoolView const view(_region.Data());
  // 0x8000 - 3196 = 29572 = 0x7384, and bit 0 marks the block as free. Any block not merged back
  // would leave a smaller number.
  EXPECT_EQ(view.SizeWord(view.At(3184)), 0x7385u) << "one free block again";
}

TEST_F(HeapTest, ElementCountThatOverflowsGivesNull) {
  // 0x40000001 * 4 wraps to 4 in 32 bits.
  EXPECT_EQ(_heap.AllocateN(0x40000001u, 4), nullptr);
  // The same product with the factors swapped, so the large one is now the element size.
  EXPECT_EQ(_heap.AllocateNAligned(64, 4, 0x40000001u), nullptr);
  EXPECT_EQ(_heap.AllocateN(0, 4), nullptr);
}

constexpr uintptr_t kFreeStoreBase = 0x10000000;

// Core-coupled RAM mapped where the chip has it, and the free store built over its first 32 KB as
// at start-up.
class FreeStoreTest : public ::testing::Test {
 protected:
  // The window has to be mapped and cleared before the heap is built, because the heap puts its
  // control structure at the start of this memory. Clearing afterwards would wipe it out.
  FreeStoreTest() : _ccm(windows::kCoreCoupledRam, windows::kCoreCoupledRamSize), _view(reinterpret_cast<void*>(kFreeStoreBase)) {
    _ccm.Clear();
    FreeStore = Heap(reinterpret_cast<void*>(kFreeStoreBase), 0x8000);
  }
  // FreeStore is global and outlives the fixture. This body runs before _ccm is destroyed, so the
  // heap no longer refers to the window when the window goes.
  ~FreeStoreTest() override { FreeStore = Heap(nullptr, 0); }

  // The one free block of a free store with nothing allocated.
  void ExpectWhole() const {
    // The size is 0x8000 - 3196 = 29572 (0x7384) plus the free bit. Sizes from 16384 to 32767 are
    // split into 32 lists 512 bytes apart, and (29572 - 16384) / 512 = 25.8 selects list 25.
    EXPECT_EQ(_view.SizeWord(0x10000C70), 0x7385u);
    EXPECT_EQ(_view.Head(8, 25), 0x10000C70u);
    EXPECT_EQ(_view.NonEmptyLists().size(), 1u);
    // Size 0 with bit 1 set: the sentinel is in use and the block before it is free.
    EXPECT_EQ(_view.SizeWord(0x10007FF8), 2u) << "the sentinel's size word is the region's last word";
    EXPECT_FALSE(FreeStore.Damaged());
  }

  static std::vector<uintptr_t> ExpectedArrays() {
    std::vector<uintptr_t> addresses;
    for (uintptr_t k = 0; k < 100; ++k) {
      // A step is 100 bytes of payload and the four-byte size word of the next block, starting at
      // the first payload address.
      addresses.push_back(0x10000C78 + 104 * k);
    }
    return addresses;
  }

  MappedWindow _ccm;
  PoolView _view;
};

TEST_F(FreeStoreTest, StartsAsOneFreeBlockBehindTheControlStructure) { ExpectWhole(); }

TEST_F(FreeStoreTest, ArraysFollowEachOtherAndCoalesceWhenReleased) {
  FreeStoreRouting routing;
  std::vector<char*> arrays;
  for (int k = 0; k < 100; ++k) {
    arrays.push_back(new char[100]);
  }
  EXPECT_EQ(routing.Allocations(), ExpectedArrays());
  // Front to back, an array joins the free space before it, and the last one also joins the unused
  // tail. ExpectWhole fails if any of these merges is missed.
  for (char* array : arrays) {
    delete[] array;
  }
  ExpectWhole();
}

TEST_F(FreeStoreTest, LargestAllocationIsOneClassBelowTheFreeBlock) {
  // 29184 is 16384 + 25 * 512, the lower bound of the free block's list. A search rounds the
  // request up to a list whose blocks all fit, so one byte more starts at list 26, which is empty,
  // although 29572 bytes are free.
  void* const largest = FreeStore.Allocate(29184);
  ASSERT_NE(largest, nullptr);
  // What is left: 29572 - 29184 - 4.
  EXPECT_EQ(_view.SizeWord(0x10000C70 + 4 + 29184), 384u | 1);
  FreeStore.Release(largest);
  EXPECT_EQ(FreeStore.Allocate(29185), nullptr) << "searched from the class above the only free block";
  ExpectWhole();
}

TEST_F(FreeStoreTest, EmptyArrayIsNullAndReleasingItIsHarmless) {
  FreeStoreRouting routing;
  char* const empty = new char[0];
  EXPECT_EQ(empty, nullptr);
  delete[] empty;
  // One byte over the largest request. This new reports failure by a null pointer, not by an
  // exception.
  char* const tooLarge = new char[29185];
  EXPECT_EQ(tooLarge, nullptr);
  ExpectWhole();
}

// One round takes two calls of Run: the first allocates and releases all arrays and returns at
// resume point 35, the second touches no array and returns at 39. The log is cleared before each
// call so that the addresses belong to that call alone.
TEST_F(FreeStoreTest, StressThreadAlternatesAllocationPassesAndChecks) {
  FreeStoreRouting routing;
  StressThreadProbe thrasher;
  for (int pass = 0; pass < 3; ++pass) {
    routing.ClearLog();
    EXPECT_TRUE(thrasher.Run(false));
    EXPECT_EQ(thrasher.ResumePoint(), 35);
    EXPECT_EQ(routing.Allocations(), ExpectedArrays()) << "pass " << pass;
    EXPECT_EQ(routing.Releases(), ExpectedArrays()) << "released in allocation order";
    ExpectWhole();

    routing.ClearLog();
    EXPECT_TRUE(thrasher.Run(false));
    EXPECT_EQ(thrasher.ResumePoint(), 39);
    EXPECT_TRUE(routing.Allocations().empty());
    ExpectWhole();
  }
}

TEST_F(FreeStoreTest, StoppedStressThreadLeavesTheHeapAlone) {
  FreeStoreRouting routing;
  StressThreadProbe thrasher;
  thrasher.Run(false);
  thrasher.Stop();
  routing.ClearLog();
  // Comparing all 32 KB also catches a write that would leave the pool's structure valid.
  std::vector<unsigned char> before(0x8000);
  std::memcpy(before.data(), reinterpret_cast<void*>(kFreeStoreBase), before.size());
  for (int call = 0; call < 3; ++call) {
    EXPECT_FALSE(thrasher.Run(false));
  }
  EXPECT_FALSE(thrasher.IsRunning());
  EXPECT_TRUE(routing.Allocations().empty());
  EXPECT_EQ(std::memcmp(before.data(), reinterpret_cast<void*>(kFreeStoreBase), before.size()), 0);
}

TEST_F(FreeStoreTest, DamagedHeapStopsTheStressThreadInsideTheIntegrityCheck) {
  FreeStoreRouting routing;
  StressThreadProbe thrasher;
  // Brings the thread to the point before its check, so the damage made next is met by the
  // following call.
  thrasher.Run(false);
  _view.SetWord(_view.SlBitmapAddress(3), 1u << 5);  // a second-level bit without its first-level bit
  try {
    thrasher.Run(false);
    // Reached when no assertion fired. The assertion double throws, which leaves Run at the
    // failing check and lets the test look at it.
    FAIL() << "no assertion";
  } catch (StandardAssertFailed const& failure) {
    // The names show that the allocator's own check stopped the thread, before its result could be
    // returned.
    EXPECT_EQ(failure.function, "int tlsf_check_heap(void*)");
    EXPECT_EQ(failure.expression, "!sl_map && \"second-level map must be null\"");
  }
}

}  // namespace
