/*
 * Sends text and an exit status to the debugger's host: an operation number in r0, its argument in
 * r1, then a breakpoint that the host answers. Line collects text and decimal numbers in a fixed
 * buffer, drops what does not fit, and hands the buffer over in one call.
 */
#include "semihosting.h"

namespace semihosting {
namespace {

enum Operation : uint32_t {
  SYS_WRITE0 = 0x04,
  SYS_EXIT_EXTENDED = 0x20,
};

// ADP_Stopped_ApplicationExit: the program ended by itself.
constexpr uint32_t kApplicationExit = 0x20026;

uint32_t Call(uint32_t operation, void const* argument) {
  register uint32_t r0 __asm("r0") = operation;
  register void const* r1 __asm("r1") = argument;
  // The memory clobber makes the compiler store the text or exit block before the host reads it
  // through r1.
  __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

}  // namespace

void Write(char const* text) { Call(SYS_WRITE0, text); }

void Exit(int status) {
  // The extended form carries the status beside the reason (plain SYS_EXIT takes the reason only).
  uint32_t const block[2] = {kApplicationExit, static_cast<uint32_t>(status)};
  Call(SYS_EXIT_EXTENDED, block);
  // Keeps the noreturn promise if the host resumes the core.
  for (;;) {
    __asm volatile("");
  }
}

}  // namespace semihosting

Line& Line::operator<<(char const* text) {
  while (*text != '\0' && _length < kCapacity) _text[_length++] = *text++;
  return *this;
}

// Digits come out lowest first, so 305 is stored as 5, 0, 3 and copied backwards; the do-while
// gives 0 its one digit.
Line& Line::operator<<(uint32_t value) {
  char digits[10];
  unsigned count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0 && _length < kCapacity) _text[_length++] = digits[--count];
  return *this;
}

void Line::End() {
  _text[_length] = '\n';
  _text[_length + 1] = '\0';
  semihosting::Write(_text);
  _length = 0;
}
