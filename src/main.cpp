#include "assertions.h"
#include "threads.h"

void AssertionFailure(char const* file, unsigned line) {
  // Counts the turns of the trap, so that a debugger sees it is live. Lies in .bss: 0 at reset.
  static volatile int i;
  for (;;) {
    // Keeps file and line live in registers for the debugger; nothing reads them.
    __asm volatile("" : : "r"(file), "r"(line));
    i = i + 1;
  }
}

// The threads live on main's stack for ever; each Run advances its thread to its next wait point.
int main() {
  RunThreads([] {});
}
