// Stores into flash and into its alias at 0 change nothing and set FLASH_SR.PGSERR; the program
// runs on. Prints the word read back after each store and then FLASH_SR.

#include "image.h"

int main() {
  image::reg(0x08000100) = 0x12345678;
  image::printHex(image::reg(0x08000100));
  uint32_t volatile alias = 0x00000104;  // through a variable: the compiler takes low addresses for null
  image::reg(alias) = 0x9ABCDEF0;
  image::printHex(image::reg(0x08000104));
  image::printHex(image::reg(stm32f4::flash::SR));
  return 0;
}
