// Waits for ever at the reset clock: a still chip for tests that drive registers as a debugger does.

int main() {
  for (;;) {
  }
}
