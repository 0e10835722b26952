// Semihosting output through SYS_WRITEC, SYS_WRITE0 and SYS_WRITE, and an exit with status 3.

#include "image.h"

int main() {
  char const c = 'A';
  image::semihost(0x03, &c);
  image::print("hello\n");
  char const text[] = "xyz";
  uint32_t const block[3] = {1, reinterpret_cast<uint32_t>(text), 3};
  image::semihost(0x05, block);
  return 3;
}
