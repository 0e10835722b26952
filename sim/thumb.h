#pragma once
// Facts about Thumb-2 encodings that the board needs without a disassembler.

#include <cstdint>

namespace vboard::thumb {

// A halfword whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
constexpr bool isWide(uint16_t first) { return (first & 0xF800) >= 0xE800; }

// Floating-point instructions are the coprocessor instructions of CP10 and CP11: the coprocessor
// space (first halfword 111x 11xx xxxx xxxx) with bits 11..9 of the second halfword 101.
constexpr bool isFloatingPoint(uint16_t first, uint16_t second) {
  return (first & 0xEC00) == 0xEC00 && (second & 0x0E00) == 0x0A00;
}

// Counts the instructions in `bytes` bytes of code starting at `code`.
inline uint32_t countInstructions(uint8_t const* code, uint32_t bytes) {
  uint32_t count = 0;
  for (uint32_t offset = 0; offset + 1 < bytes; ++count) {
    uint16_t const first = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
    offset += isWide(first) ? 4 : 2;
  }
  return count;
}

// Address of the first floating-point instruction in the code, or 0 if there is none.
inline uint32_t firstFloatingPoint(uint8_t const* code, uint32_t bytes, uint32_t address) {
  for (uint32_t offset = 0; offset + 1 < bytes;) {
    uint16_t const first = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
    if (isWide(first)) {
      if (offset + 3 < bytes) {
        uint16_t const second = static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8));
        if (isFloatingPoint(first, second)) {
          return address + offset;
        }
      }
      offset += 4;
    } else {
      offset += 2;
    }
  }
  return 0;
}

}  // namespace vboard::thumb
