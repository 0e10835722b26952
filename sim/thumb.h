#pragma once
// Facts about Thumb-2 encodings that the board needs without a disassembler.

#include <cstdint>
#include <optional>

namespace vboard::thumb {

// A halfword whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
constexpr bool isWide(uint16_t first) { return (first & 0xF800) >= 0xE800; }

// "b .": a branch to itself, the endless loop of _exit, of a default handler and of a trap.
inline bool isSpin(uint8_t const* code) { return code && code[0] == 0xFE && code[1] == 0xE7; }

// Floating-point instructions are the coprocessor instructions of CP10 and CP11: the coprocessor
// space (first halfword 111x 11xx xxxx xxxx) with bits 11..9 of the second halfword 101.
constexpr bool isFloatingPoint(uint16_t first, uint16_t second) {
  return (first & 0xEC00) == 0xEC00 && (second & 0x0E00) == 0x0A00;
}

// SDIV and UDIV (T1): 1111 1011 1001/1011 Rn, 1111 Rd 1111 Rm.
constexpr bool isDivide(uint16_t first, uint16_t second) {
  return (first & 0xFFD0) == 0xFB90 && (second & 0xF0F0) == 0xF0F0;
}

// The operand registers of a divide (Rn / Rm); SDIV divides signed.
struct Divide {
  unsigned dividend, divisor;
  bool isSigned;
};
constexpr Divide divideOf(uint16_t first, uint16_t second) {
  return {first & 0xFu, second & 0xFu, (first & 0x20) == 0};
}

// MSR CONTROL, Rn (T1): 1111 0011 1000 Rn, 1000 1000 SYSm 20.
constexpr bool isControlWrite(uint16_t first, uint16_t second) {
  return (first & 0xFFF0) == 0xF380 && (second & 0xFFFF) == 0x8814;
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

// Whether the last instruction of the code is MSR CONTROL (the emulator ends a block there).
inline bool endsWithControlWrite(uint8_t const* code, uint32_t bytes) {
  uint32_t offset = 0;
  uint16_t first = 0, second = 0;
  while (offset + 1 < bytes) {
    first = static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
    second = isWide(first) && offset + 3 < bytes ? static_cast<uint16_t>(code[offset + 2] | (code[offset + 3] << 8)) : 0;
    offset += isWide(first) ? 4 : 2;
  }
  return isWide(first) && isControlWrite(first, second);
}

}  // namespace vboard::thumb

namespace vboard::thumb {

// How an instruction that branches learns its target: from its own encoding (B, BL, B<cond>,
// CBZ/CBNZ), from a register after execute (BX, BLX, MOV/ADD to PC), or from memory (LDR PC,
// POP/LDM with PC, TBB/TBH). The order is that of the pipeline refill each costs (`timing.h`).
enum class Branch : uint8_t { None, Immediate, Register, Load };

// What an instruction is, for the instruction classes that cost differently or touch memory.
enum class Kind : uint8_t {
  Other,  // data processing, multiplies, the other floating-point operations, hints, system
  Load,   // one item: LDR, LDRB, LDRH, LDRSB, LDRSH (literal included), LDREX and its forms
  Store,  // one item: STR, STRB, STRH, STREX and its forms
  LoadDual,
  StoreDual,
  LoadMultiple,   // LDM, POP, VLDM, VPOP
  StoreMultiple,  // STM, PUSH, VSTM, VPUSH
  FloatLoad,      // VLDR
  FloatStore,     // VSTR
  TableBranch,
  Divide,
  Isb,
  It,
  FloatMultiplyAccumulate,  // VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA, VFNMS
  FloatDivide,              // VDIV, VSQRT
};

// One instruction as the board sees it without executing it: the one decoder of the board's
// Thumb-2, which the cycle model, the access locator and the stall finder share.
struct Instruction {
  uint32_t size = 2;  // bytes
  Kind kind = Kind::Other;
  Branch branch = Branch::None;
  bool conditional = false;  // a conditional branch (B<cond>, CBZ/CBNZ), SVC or UDF
  uint8_t itCount = 0;       // IT: the instructions it makes conditional
  uint16_t writes = 0;       // core registers R0-R14 it writes (a base register's writeback aside)
  uint32_t words = 0;        // 32-bit words a multiple transfer moves
  // The data memory it touches: `length` bytes (0: none, or an addressing the decoder does not
  // know) at the base register's value (15: the PC + 4 word-aligned), plus the offset (the
  // register `offsetRegister` shifted left by `shift`, or the immediate `offset`) when
  // `preIndexed`; `writeback` writes base + offset back to the base register. A multiple transfer
  // is post-indexed by +length (increment after) or pre-indexed by -length (decrement before).
  uint32_t length = 0;
  bool store = false;
  uint8_t base = 0;
  int8_t offsetRegister = -1;
  uint8_t shift = 0;
  int32_t offset = 0;
  bool preIndexed = true;
  bool writeback = false;
  bool transfers() const { return kind >= Kind::Load && kind <= Kind::FloatStore; }
  // Registers the address of a transfer is computed from (PC-relative: none).
  uint16_t addressRegisters() const {
    if (!transfers()) {
      return 0;
    }
    uint16_t const b = base == 15 ? 0 : static_cast<uint16_t>(1u << base);
    return static_cast<uint16_t>(b | (offsetRegister >= 0 ? 1u << offsetRegister : 0u));
  }
  // A load from the literal pool: PC-relative, at `literalAddress(pc)`.
  bool literal() const {
    return base == 15 && length != 0 && (kind == Kind::Load || kind == Kind::LoadDual || kind == Kind::FloatLoad);
  }
  uint32_t literalAddress(uint32_t pc) const { return ((pc + 4) & ~3u) + static_cast<uint32_t>(offset); }
};

// Decodes the instruction `code` points at (4 bytes of it when it is wide).
Instruction decode(uint8_t const* code);

// The memory access an instruction makes, computed from the registers it would execute with.
struct Access {
  uint32_t address = 0;  // lowest byte touched
  uint32_t length = 0;   // bytes
  bool store = false;
  int writeback = -1;    // base register updated by the instruction, or -1
  uint32_t writebackValue = 0;
  uint32_t size = 2;     // instruction length in bytes
};

// The access of the load or store at `address` (`code` points at its bytes) with the registers
// R0-R14 in `regs`; nullopt for an instruction that accesses no data memory (or one whose address
// the decoder does not know: table branches).
std::optional<Access> decodeAccess(uint8_t const* code, uint32_t address, uint32_t const regs[15]);

// Address of the first instruction in the code that a trap of the configuration and control
// register may stop: a divide (`divides`), a halfword or word load or store (`accesses`); 0 if none.
uint32_t firstTrappable(uint8_t const* code, uint32_t bytes, uint32_t address, bool divides, bool accesses);

// The bits of a loaded word that the code after a load tests (UBFX, TST or AND with an immediate,
// LSLS into the flags), looked for in the few instructions after the load at `code` (`length`
// bytes from the load on); nullopt when the load or the test is of a kind the decoder does not know.
std::optional<uint32_t> testedBits(uint8_t const* code, uint32_t length);

}  // namespace vboard::thumb
