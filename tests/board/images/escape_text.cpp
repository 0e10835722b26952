// An assertion whose file text holds terminal escape codes and a newline: the timeline must show
// them escaped.

#include "image.h"

__attribute__((noipa)) void AssertionFailure(char const*, unsigned) {
  for (;;) {
  }
}

int main() {
  AssertionFailure(
      "\x1b[2J\x1b[31mred\n\x9b"
      "2J",
      7);
  return 0;
}
