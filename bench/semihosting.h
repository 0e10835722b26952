#pragma once
// ARM semihosting (BKPT 0xAB) for the benchmark images: text to the debugger's console and the
// end of the run. A debug probe or the virtual board serves the calls; without one the core halts.

#include <cstdint>

namespace semihosting {

// Writes a NUL-terminated string (SYS_WRITE0).
void Write(char const* text);
// Ends the run with the given status (SYS_EXIT_EXTENDED: 0 is success).
[[noreturn]] void Exit(int status);

}  // namespace semihosting

// Builds one line of output at a time and writes it in one semihosting call.
class Line {
 public:
  Line& operator<<(char const* text);
  Line& operator<<(uint32_t value);
  // Writes the line with its newline and starts a new one.
  void End();

 private:
  static constexpr unsigned kCapacity = 240;
  char _text[kCapacity + 2] = {};
  unsigned _length = 0;
};
