// The stray store image, forward: the heap check traps, and a write watchpoint on the damaged size
// word, set from reset, sees the heap's own writes and then the SysTick handler's stray store, the
// last write before the trap. A debugger going back from the trap to the last write lands there.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "images.h"

using namespace vboard;

namespace {

std::string const kSource = std::string(SOURCE_DIR) + "/tests/board/images/stray_store.cpp";
constexpr uint32_t kFrameBytes = 36 * 4;
constexpr uint32_t kPrevFreeBit = 1u << 1;
constexpr unsigned kStrayRun = 37;  // the handler's run that finds the frame full

unsigned sourceLineOf(std::string const& text) {
  std::ifstream source(kSource);
  std::string line;
  for (unsigned number = 1; std::getline(source, line); ++number) {
    if (line.find(text) != std::string::npos) {
      return number;
    }
  }
  ADD_FAILURE() << kSource << " has no line with " << text;
  return 0;
}

bool endsWith(std::string const& text, std::string const& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// One stop of the watchpoint: the store, the value it wrote and what the program stood at then.
struct Write {
  uint32_t instruction = 0;
  uint32_t value = 0;
  CodeLocation location;
  unsigned handlerRuns = 0;
  unsigned exception = 0;  // IPSR
};

}  // namespace

TEST(StrayStore, TheHeapCheckTrapsAndTheLastWriteOfTheDamagedWordIsTheHandlersStore) {
  // To the trap, as a debugger continues to it, and the damaged word from the frame's pointer.
  Board first;
  first.load(imagePath("stray_store"));
  ASSERT_EQ(first.runFor(milliseconds(100)).reason, StopReason::Trap);
  uint64_t const trapInstructions = first.instructions();
  Trap const trap = *first.lastTrap();
  EXPECT_EQ(trap.kind, TrapKind::AssertFunc);
  EXPECT_EQ(trap.file, "../startup/tlsf");
  EXPECT_EQ(trap.function, "void integrity_walker(void*, size_t, int, void*)");
  EXPECT_NE(trap.expression.find("prev status incorrect"), std::string::npos) << trap.expression;
  uint32_t const runs = symbolOf(first, "g_runs");
  EXPECT_EQ(first.read32(runs), kStrayRun) << "the check after the stray store's tick traps";
  uint32_t const damaged = first.read32(symbolOf(first, "g_frame")) - 4;
  EXPECT_EQ(first.read32(damaged), kFrameBytes) << "the frame's length over its block's size word";

  // From reset again, every write of that word until the run stops for something else.
  Board board;
  board.load(imagePath("stray_store"));
  board.addWatchpoint(Watchpoint{damaged, 4, false, true});
  std::vector<Write> writes;
  constexpr size_t kWritesBound = 32;  // far more than the heap makes: a runaway ends the loop
  RunResult result = board.runFor(milliseconds(100));
  while (result.reason == StopReason::Watchpoint && writes.size() < kWritesBound) {
    WatchpointHit const hit = *board.lastWatchpointHit();
    ASSERT_EQ(hit.address, damaged);
    writes.push_back({hit.instruction, hit.value, board.codeLocation(hit.instruction), board.read32(runs),
                      board.reg(Reg::XPSR) & 0x1FF});
    result = board.runFor(milliseconds(100));
  }
  ASSERT_EQ(result.reason, StopReason::Trap) << "after " << writes.size() << " writes";
  EXPECT_EQ(board.instructions(), trapInstructions) << "the watched run traps where the first did";
  ASSERT_GE(writes.size(), 2u);

  // Before the handler ever ran, only the allocator wrote the word: last of all the flag that says
  // the block before it (the released scratch block) is free.
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    Write const& w = writes[i];
    EXPECT_TRUE(endsWith(w.location.file, "startup/tlsf.cpp")) << i << ": " << w.location.text();
    EXPECT_EQ(w.handlerRuns, 0u) << i << ": " << w.location.text();
    EXPECT_EQ(w.exception, 0u) << i << ": " << w.location.text();
  }
  EXPECT_EQ(writes[writes.size() - 2].value, kFrameBytes | kPrevFreeBit);

  // The last one, in the handler's 37th run at the stray store's line, clears that flag.
  Write const& stray = writes.back();
  EXPECT_EQ(stray.location.function, "SysTick_Handler");
  EXPECT_TRUE(endsWith(stray.location.file, "tests/board/images/stray_store.cpp")) << stray.location.file;
  EXPECT_EQ(stray.location.line, sourceLineOf("g_frame[-1] = "));
  EXPECT_EQ(stray.value, kFrameBytes);
  EXPECT_EQ(stray.handlerRuns, kStrayRun);
  EXPECT_EQ(stray.exception, 15u) << "SysTick's exception";
}
