// A failed standard assert: newlib-nano's __assert_func formats its message on stderr (the
// firmware's _write discards it, _sbrk gives no memory) and calls abort, which ends in _exit(1).

#include <cassert>

#include "image.h"

volatile int g_answer = 41;

int main() {
  assert(g_answer == 42);
  return 0;
}
