#pragma once
// A fixed-capacity queue of N slots that holds at most N - 1 elements: one slot stays empty, so that
// _head == _tail means empty and needs no count. One writer and one reader in another context may use
// it without a lock: the indices are sig_atomic_t and Push stores the element before the index that
// makes it visible.

#include <csignal>
#include <cstdint>

#include "assertions.h"

template <typename T, int N>
class RingBuffer {
 public:
  enum : uint8_t { _size = N };

  // Empty; the slots are left as they are.
  // cppcheck-suppress uninitMemberVar ; a slot is written by Push before anything can read it
  RingBuffer() : _head(0), _tail(0) {}

  // Appends item if there is room; on a full buffer the item is dropped.
  // cppcheck-suppress passedByValue ; the element is taken by value, a copy made at the call
  void Push(T item) {
    sig_atomic_t const next = Next(_tail);
    if (next == _head) {
      return;
    }
    _buffer[_tail] = item;
    _tail = next;
  }

  bool Empty() const { return _head == _tail; }

  // The oldest element. Only on a buffer that is not empty.
  T Front() {
    REQUIRE(!Empty());
    return _buffer[_head];
  }

  // Drops the oldest element. Only on a buffer that is not empty.
  void Pop() {
    REQUIRE(!Empty());
    _head = Next(_head);
  }

 private:
  static_assert(N >= 2 && N <= 255, "a slot for one element besides the empty one; _size is one byte");

  DEFINE_THIS_FILE;

  static sig_atomic_t Next(sig_atomic_t index) { return index + 1 > _size - 1 ? 0 : index + 1; }

  T _buffer[N];
  sig_atomic_t _head;  // the oldest element, read next
  sig_atomic_t _tail;  // the slot the next element goes to
};
