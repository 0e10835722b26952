// Source coverage with a known answer (tests/board/coverage_test.cpp): `never_called` never runs,
// and the branch in `classify` is only ever taken one way (a call to a function of its own in each arm keeps it a
// branch).

#include "image.h"

extern "C" {

__attribute__((noinline)) void large() { image::print("large\n"); }
__attribute__((noinline)) void small() { image::print("small\n"); }

__attribute__((noinline)) void never_called(uint32_t value) {
  if (value & 1) {
    large();
  } else {
    small();
  }
  image::print("never\n");
}

__attribute__((noinline)) void classify(uint32_t value) {
  if (value > 5) {
    large();
  } else {
    small();
  }
  image::print("classified\n");
}
}

int main() {
  uint32_t const stackTop = *reinterpret_cast<uint32_t volatile const*>(0x08000000);
  if (stackTop == 0) {
    never_called(stackTop);
  }
  classify(stackTop >> 28 | 8);  // 10: large
  return 0;
}
