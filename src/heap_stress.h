#pragma once
// Heap stress thread, the second of the main loop's threads.
//
// On alternate calls it allocates and releases one hundred 100-byte arrays on the free store, and
// checks the free store, trapping if it is damaged. Its whole state is the resume point: 35 after an
// allocation pass, 39 after a check. A pass releases all it allocated, in allocation order, before it
// yields, so the pointer array need not outlive the call. The result of new[] is not tested: a null
// is stored and released again, which does nothing.
//
// The resume points are the lines of the two YIELDs and the trap names the line of the ASSERT: keep
// them on lines 35, 39 and 37. The check's file text is "../src/heap_stress".

#include "assertions.h"
#include "continuation.h"
#include "new.h"

class HeapStressThread : public Continuation {
 public:
  HeapStressThread() {}

  bool Run(bool unUsed) override {
    static_cast<void>(unUsed);
    char* ptr[kArrays];  // 400 bytes of stack, used within one pass

    BEGIN();
    for (;;) {
      for (int i = 0; i < kArrays; ++i) {
        ptr[i] = new char[kArrayBytes];
      }
      for (int i = 0; i < kArrays; ++i) {
        delete[] ptr[i];
      }

      // Everything is released: the heap is one free block again. The check waits for the next call.
      YIELD();

      ASSERT(!FreeStore.Damaged());

      YIELD();
    }
    END();
  }

 private:
  DEFINE_THIS_FILE;
  static constexpr int kArrays = 100;
  static constexpr int kArrayBytes = 100;
};
