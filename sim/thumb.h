#pragma once
// Facts about Thumb-2 encodings that the board needs without a disassembler.

#include <cstdint>
#include <optional>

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

// Bytes taken by the first `count` instructions of the code.
inline uint32_t bytesOf(uint8_t const* code, uint32_t count) {
  uint32_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    offset += isWide(static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8))) ? 4 : 2;
  }
  return offset;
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

namespace vboard::thumb {

// The memory access an instruction makes, computed from the registers it would execute with.
struct Access {
  uint32_t address = 0;  // lowest byte touched
  uint32_t length = 0;   // bytes
  bool store = false;
  int writeback = -1;    // base register updated by the instruction, or -1
  uint32_t writebackValue = 0;
  uint32_t size = 2;     // instruction length in bytes
};

// Decodes the load or store at `address` (`code` points at its bytes) with the registers R0-R14 in
// `regs`; nullopt for an instruction that accesses no data memory (or one the decoder does not
// know: exclusive byte and halfword accesses, table branches).
std::optional<Access> decodeAccess(uint8_t const* code, uint32_t address, uint32_t const regs[15]);

// The bits of a loaded word that the code after a load tests (UBFX, TST or AND with an immediate,
// LSLS into the flags), looked for in the few instructions after the load at `code` (`length`
// bytes from the load on); nullopt when the load or the test is of a kind the decoder does not know.
std::optional<uint32_t> testedBits(uint8_t const* code, uint32_t length);

}  // namespace vboard::thumb
