// Loads and stores that miss QEMU's TLB though their page is plain memory: the CPU workload's literal
// pools and its data lie at the same offsets of flash and SRAM, so their pages take one TLB entry in
// turn. The board makes those accesses itself while nothing watches memory, and leaves them to
// Unicorn, which calls the debugger's hooks, while a watchpoint is set.

#include <gtest/gtest.h>

#include "fast_paths.h"
#include "guest_memory.h"
#include "images.h"

using namespace vboard;

TEST(FastPaths, TlbMissesOfPlainMemoryAreMadeDirectlyUnlessMemoryIsWatched) {
  Board board;
  board.load(imagePath("cpu_workload"));
  ASSERT_EQ(board.runUntil(symbolOf(board, "cpu_bench::Run(unsigned long)"), seconds(1)).reason,
            StopReason::Address);
  uint64_t const before = fastpath::directAccesses();
  ASSERT_EQ(board.runInstructions(1'000'000).reason, StopReason::Limit);
  EXPECT_GT(fastpath::directAccesses(), before + 1000);

  // A word nothing writes: the run goes on as before, every access through Unicorn.
  Watchpoint const unused{kSramBase + kSramSize - 4, 4, true, true};
  board.addWatchpoint(unused);
  uint64_t const watched = fastpath::directAccesses();
  ASSERT_EQ(board.runInstructions(1'000'000).reason, StopReason::Limit);
  EXPECT_EQ(fastpath::directAccesses(), watched);

  board.removeWatchpoint(unused);
  ASSERT_EQ(board.runInstructions(1'000'000).reason, StopReason::Limit);
  EXPECT_GT(fastpath::directAccesses(), watched + 1000);
}
