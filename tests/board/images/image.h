#pragma once
// What every test image shares: register access (addresses and fields from the one register map,
// stm32f4_map.h), semihosting output and exit, and the start-up contract (image_startup.cpp): RAM
// initialised, the FPU enabled unless the image defines `image_keep_fpu_off`, then main(), whose
// result is the semihosting exit status.

#include <cstdint>

#include "stm32f4_map.h"

namespace image {

inline volatile uint32_t& reg(uint32_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }

inline uint32_t semihost(uint32_t operation, void const* argument) {
  register uint32_t r0 asm("r0") = operation;
  register void const* r1 asm("r1") = argument;
  asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

inline void print(char const* text) { semihost(0x04, text); }

inline void printHex(uint32_t value) {
  char text[12] = "0x";
  for (int i = 0; i < 8; ++i) {
    text[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
  }
  text[10] = '\n';
  text[11] = 0;
  print(text);
}

[[noreturn]] inline void exit(uint32_t status) {
  uint32_t const block[2] = {0x20026, status};  // ADP_Stopped_ApplicationExit, status
  semihost(0x20, block);
  for (;;) {
  }
}

}  // namespace image
