#pragma once
// A fixed-capacity queue of N slots that holds at most N - 1 elements: one slot stays empty, so that
// _head == _tail means empty and needs no count. One writer and one reader in another context (an
// interrupt handler, on this single core) may use it without a lock: each index is written by one
// side only, as one sig_atomic_t store, and read by the other as one load. Every index access is
// volatile, and a compiler fence keeps the slot's contents on the right side of the index that hands
// it over: Push stores the element before the index that makes it visible, Pop advances the index
// only after the element has been read.

#include <atomic>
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
    sig_atomic_t const tail = Load(_tail);
    sig_atomic_t const next = Next(tail);
    if (next == Load(_head)) {
      return;
    }
    _buffer[tail] = item;
    std::atomic_signal_fence(std::memory_order_release);
    Store(_tail, next);
  }

  bool Empty() const { return Load(_head) == Load(_tail); }

  // The oldest element. Only on a buffer that is not empty.
  T Front() {
    REQUIRE(!Empty());
    std::atomic_signal_fence(std::memory_order_acquire);
    return _buffer[Load(_head)];
  }

  // Drops the oldest element. Only on a buffer that is not empty.
  void Pop() {
    REQUIRE(!Empty());
    sig_atomic_t const next = Next(Load(_head));
    std::atomic_signal_fence(std::memory_order_release);
    Store(_head, next);
  }

 private:
  static_assert(N >= 2 && N <= 255, "a slot for one element besides the empty one; _size is one byte");

  DEFINE_THIS_FILE;

  static sig_atomic_t Next(sig_atomic_t index) { return index + 1 > _size - 1 ? 0 : index + 1; }
  static sig_atomic_t Load(sig_atomic_t const& index) { return *static_cast<sig_atomic_t const volatile*>(&index); }
  static void Store(sig_atomic_t& index, sig_atomic_t value) { *static_cast<sig_atomic_t volatile*>(&index) = value; }

  T _buffer[N];
  sig_atomic_t _head;  // the oldest element, read next
  sig_atomic_t _tail;  // the slot the next element goes to
};
