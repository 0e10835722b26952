// RingBuffer's indices and slots, read and preset through its layout (N slots, then _head, _tail).
#include "ringbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "assertion_double.h"

namespace {

using Log = RingBuffer<int, 32>;

// Mirrors the buffer's memory, so that tests can see and set the indices without going through
// Push and Pop.
struct Layout {
  int slot[32];
  sig_atomic_t head;
  sig_atomic_t tail;
};
// Copying the bytes both ways is valid only while these hold.
static_assert(sizeof(Log) == sizeof(Layout) && std::is_trivially_copyable<Log>::value, "slots, then indices");
static_assert(sizeof(Log::_size) == 1 && Log::_size == 32, "one-byte size");

Layout LayoutOf(Log const& log) {
  Layout layout;
  std::memcpy(&layout, &log, sizeof layout);
  return layout;
}

// A buffer at the given indices, its slots marked -1.
Log At(sig_atomic_t head, sig_atomic_t tail) {
  // -1 marks untouched slots, since the tests push only values of 0 or more into such a buffer.
  Layout layout;
  for (int& slot : layout.slot) {
    slot = -1;
  }
  layout.head = head;
  layout.tail = tail;
  Log log;
  std::memcpy(static_cast<void*>(&log), &layout, sizeof layout);
  return log;
}

TEST(RingBufferTest, NewBufferIsEmptyAndOnePushAdvancesTheTail) {
  Log log;
  EXPECT_TRUE(log.Empty());
  log.Push(7);
  Layout const layout = LayoutOf(log);
  EXPECT_EQ(layout.head, 0);
  EXPECT_EQ(layout.tail, 1);
  EXPECT_EQ(layout.slot[0], 7);
  EXPECT_FALSE(log.Empty());
}

struct PushCase {
  char const* name;
  sig_atomic_t head;
  sig_atomic_t tail;
  int pushes;
  sig_atomic_t tailAfter;
  int firstSlot;  // where the first push lands, -1 if it is dropped
  int stored;     // how many of the pushes were kept
};

TEST(RingBufferTest, PushesFillWrapAndDrop) {
  // The tail is the next slot to write, and a push is dropped when advancing it would reach the
  // head. One slot therefore stays free and 32 slots hold 31 elements. In the last case ten pushes
  // from tail 31 with head 5 land in slots 31, 0, 1, 2 and 3; the tail stops at 4 and five are
  // lost.
  PushCase const cases[] = {
      {"fills slots 0 to 30", 0, 0, 31, 31, 0, 31},
      {"32nd push into a full buffer is dropped", 0, 31, 1, 31, -1, 0},
      {"stores into slot 31 and wraps", 5, 31, 1, 0, 31, 1},
      {"after the wrap fills slots 0 to 3", 5, 0, 4, 4, 0, 4},
      {"full one behind the head", 5, 4, 1, 4, -1, 0},
      {"stops one short of the head", 5, 31, 10, 4, 31, 5},
  };
  for (auto const& c : cases) {
    Log log = At(c.head, c.tail);
    for (int i = 0; i < c.pushes; ++i) {
      log.Push(100 + i);
    }
    Layout const layout = LayoutOf(log);
    EXPECT_EQ(layout.head, c.head) << c.name;
    EXPECT_EQ(layout.tail, c.tailAfter) << c.name;
    int stored = 0;
    for (int slot : layout.slot) {
      stored += slot >= 100 ? 1 : 0;
    }
    EXPECT_EQ(stored, c.stored) << c.name;
    if (c.firstSlot >= 0) {
      EXPECT_EQ(layout.slot[c.firstSlot], 100) << c.name;
    }
  }
}

TEST(RingBufferTest, FrontAndPopGiveTheElementsInOrderAcrossTheWrap) {
  // The five values go to slots 30, 31, 0, 1 and 2, so the pops leave the head at 3.
  Log log = At(30, 30);
  for (int i = 0; i < 5; ++i) {
    log.Push(i);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(log.Empty());
    EXPECT_EQ(log.Front(), i);
    log.Pop();
  }
  EXPECT_TRUE(log.Empty());
  EXPECT_EQ(LayoutOf(log).head, 3);
}

TEST(RingBufferTest, FrontAndPopOfAnEmptyBufferTrap) {
  Log log;
  EXPECT_THROW(log.Front(), AssertionFailed);
  // Caught by hand, because EXPECT_THROW gives no access to the file named by the failure.
  try {
    log.Pop();
    ADD_FAILURE() << "Pop of an empty buffer returned";
  } catch (AssertionFailed const& failure) {
    EXPECT_EQ(failure.file, "../inc/ringbuffer");
  }
  // The check in Pop comes before the head moves.
  EXPECT_EQ(LayoutOf(log).head, 0);
}

}  // namespace
