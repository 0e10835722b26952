#pragma once
// How an instruction moves control, as the profiler follows calls and returns and the coverage
// recorder tells branches taken from not taken (the rest of the board's Thumb-2 facts: thumb.h).

#include <cstdint>

#include "thumb.h"

namespace vboard::thumb {

enum class Flow : uint8_t {
  Other,        // not a call, a return or a conditional branch
  Call,         // BL, BLX Rm
  Return,       // may return: BX Rm, MOV PC, Rm, POP/LDM SP! with PC, LDR PC, [SP], #4
  Conditional,  // B<cond> (T1, T3), CBZ, CBNZ
};

// The flow of the instruction at `code` (two bytes, four for a 32-bit instruction).
constexpr Flow flowOf(uint8_t const* code) {
  uint16_t const first = static_cast<uint16_t>(code[0] | (code[1] << 8));
  if (!isWide(first)) {
    if ((first & 0xFF87) == 0x4780) return Flow::Call;
    if ((first & 0xFF87) == 0x4700 || (first & 0xFF87) == 0x4687 || (first & 0xFF00) == 0xBD00) return Flow::Return;
    if ((first & 0xF000) == 0xD000 && ((first >> 8) & 0xF) < 0xE) return Flow::Conditional;
    if ((first & 0xF500) == 0xB100) return Flow::Conditional;
    return Flow::Other;
  }
  uint16_t const second = static_cast<uint16_t>(code[2] | (code[3] << 8));
  if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) return Flow::Call;
  if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0x8000 && ((first >> 6) & 0xF) < 0xE) {
    return Flow::Conditional;
  }
  if (first == 0xE8BD && (second & 0x8000)) return Flow::Return;
  if (first == 0xF85D && second == 0xFB04) return Flow::Return;
  return Flow::Other;
}

}  // namespace vboard::thumb
