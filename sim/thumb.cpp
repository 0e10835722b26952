#include "thumb.h"

namespace vboard::thumb {

namespace {

uint16_t bit(unsigned r) { return static_cast<uint16_t>(1u << r); }
uint16_t bitUnlessPc(unsigned r) { return r == 15 ? 0 : bit(r); }
unsigned bitCount(uint32_t bits) { return static_cast<unsigned>(__builtin_popcount(bits)); }

// A transfer of one item (or a dual one) at base + offset.
void transfer(Instruction& i, Kind kind, bool store, unsigned base, int32_t offset, uint32_t length) {
  i.kind = kind;
  i.store = store;
  i.base = static_cast<uint8_t>(base);
  i.offset = offset;
  i.length = length;
}

// LDM, STM, PUSH, POP and their floating-point forms: increment after or decrement before.
void multiple(Instruction& i, bool store, unsigned base, uint32_t words, bool increment, bool writeback) {
  int32_t const length = static_cast<int32_t>(4 * words);
  transfer(i, store ? Kind::StoreMultiple : Kind::LoadMultiple, store, base, increment ? length : -length, 4 * words);
  i.words = words;
  i.preIndexed = !increment;
  i.writeback = writeback;
}

// The immediate offset: added when U (`add`) is set, subtracted otherwise.
int32_t signedOffset(bool add, uint32_t magnitude) {
  return add ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude);
}

Instruction narrow(uint16_t hw) {
  Instruction i;
  unsigned const low0 = hw & 7, low3 = (hw >> 3) & 7, low6 = (hw >> 6) & 7, low8 = (hw >> 8) & 7;
  // NOLINTNEXTLINE(bugprone-branch-clone): the chain decodes by encoding; unlike classes may look alike
  if ((hw & 0xE000) == 0x0000) {  // shift by immediate, add and subtract
    i.writes = bit(low0);
  } else if ((hw & 0xE000) == 0x2000) {  // MOV, CMP, ADD, SUB with an 8-bit immediate
    i.writes = (hw & 0x1800) == 0x0800 ? 0 : bit(low8);
  } else if ((hw & 0xFC00) == 0x4000) {  // data processing on low registers
    unsigned const op = (hw >> 6) & 0xF;
    i.writes = (op == 0x8 || op == 0xA || op == 0xB) ? 0 : bit(low0);  // TST, CMP, CMN write nothing
  } else if ((hw & 0xFC00) == 0x4400) {                                // ADD, CMP, MOV on high registers; BX, BLX
    unsigned const op = (hw >> 8) & 3;
    unsigned const rd = (hw & 7) | ((hw >> 4) & 8);
    if (op == 3) {
      i.branch = Branch::Register;
      i.writes = (hw & 0x80) ? bit(14) : 0;
    } else if (op != 1) {
      if (rd == 15) {
        i.branch = Branch::Register;
      } else {
        i.writes = bit(rd);
      }
    }
  } else if ((hw & 0xF800) == 0x4800) {  // LDR literal
    transfer(i, Kind::Load, false, 15, (hw & 0xFF) * 4, 4);
    i.writes = bit(low8);
  } else if ((hw & 0xF000) == 0x5000) {  // load or store, register offset
    static constexpr uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    unsigned const op = (hw >> 9) & 7;
    bool const store = op < 3;
    transfer(i, store ? Kind::Store : Kind::Load, store, low3, 0, kSize[op]);
    i.offsetRegister = static_cast<int8_t>(low6);
    i.writes = store ? 0 : bit(low0);
  } else if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) {  // load or store, immediate offset
    uint32_t const size = (hw & 0xF000) == 0x8000 ? 2 : (hw & 0x1000) ? 1 : 4;
    bool const store = !(hw & 0x0800);
    transfer(i, store ? Kind::Store : Kind::Load, store, low3, static_cast<int32_t>(((hw >> 6) & 0x1F) * size), size);
    i.writes = store ? 0 : bit(low0);
  } else if ((hw & 0xF000) == 0x9000) {  // SP-relative load or store
    bool const store = !(hw & 0x0800);
    transfer(i, store ? Kind::Store : Kind::Load, store, 13, (hw & 0xFF) * 4, 4);
    i.writes = store ? 0 : bit(low8);
  } else if ((hw & 0xF000) == 0xA000) {  // ADR, ADD from SP
    i.writes = bit(low8);
  } else if ((hw & 0xFF00) == 0xB000) {  // ADD, SUB to SP
    i.writes = bit(13);
  } else if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
    i.branch = Branch::Immediate;
    i.conditional = true;
  } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
    multiple(i, true, 13, bitCount(hw & 0x1FF), false, true);
  } else if ((hw & 0xFE00) == 0xBC00) {  // POP
    multiple(i, false, 13, bitCount(hw & 0x1FF), true, true);
    i.writes = static_cast<uint16_t>(hw & 0xFF);
    i.branch = (hw & 0x100) ? Branch::Load : Branch::None;
  } else if ((hw & 0xFF00) == 0xBF00) {  // IT and hints
    if (hw & 0xF) {
      i.kind = Kind::It;
      i.itCount = static_cast<uint8_t>(4 - __builtin_ctz(hw & 0xF));
    }
  } else if ((hw & 0xF000) == 0xB000) {  // extend, reverse
    i.writes = bit(low0);
  } else if ((hw & 0xF000) == 0xC000) {  // STM, LDM (increment after); LDM writes back unless it loads the base
    unsigned const list = hw & 0xFF;
    bool const store = !(hw & 0x0800);
    multiple(i, store, low8, bitCount(list), true, store || !((list >> low8) & 1));
    i.writes = store ? 0 : static_cast<uint16_t>(list);
  } else if ((hw & 0xF000) == 0xD000) {  // conditional branch, SVC, UDF
    i.branch = ((hw >> 8) & 0xF) < 14 ? Branch::Immediate : Branch::None;
    i.conditional = true;
  } else if ((hw & 0xF800) == 0xE000) {  // B
    i.branch = Branch::Immediate;
  }
  return i;
}

Instruction floatingPoint(uint16_t hw1, uint16_t hw2) {
  Instruction i;
  unsigned const rn = hw1 & 0xF;
  bool const store = !(hw1 & 0x10);
  if ((hw1 & 0xFF20) == 0xED00) {  // VLDR, VSTR
    transfer(i, store ? Kind::FloatStore : Kind::FloatLoad, store, rn, signedOffset(hw1 & 0x80, (hw2 & 0xFF) * 4u),
             (hw2 & 0x0100) ? 8 : 4);
  } else if ((hw1 & 0xFFE0) == 0xEC40) {  // VMOV between two core registers and two singles or a double
    i.writes = (hw1 & 0x10) ? static_cast<uint16_t>(bitUnlessPc((hw2 >> 12) & 0xF) | bitUnlessPc(rn)) : 0;
  } else if ((hw1 & 0xFE00) == 0xEC00) {  // VLDM, VSTM, VPUSH, VPOP: the words moved
    bool const index = hw1 & 0x100, add = hw1 & 0x80;
    multiple(i, store, rn, hw2 & 0xFF, add, hw1 & 0x20);
    if (index == add) {
      i.length = 0;  // not a transfer the architecture defines
    }
  } else if ((hw1 & 0xFF00) == 0xEE00 && !(hw2 & 0x10)) {  // data processing
    switch (hw1 & 0xB0) {
      case 0x00:
      case 0x10:
      case 0x90:
      case 0xA0:
        i.kind = Kind::FloatMultiplyAccumulate;
        break;
      case 0x80:
        i.kind = Kind::FloatDivide;
        break;
      case 0xB0:  // VSQRT among the other operations
        i.kind = ((hw1 & 0xF) == 1 && (hw2 & 0xC0) == 0xC0) ? Kind::FloatDivide : Kind::Other;
        break;
      default:
        break;
    }
  } else if ((hw1 & 0xFF10) == 0xEE10) {  // VMOV to a core register, VMRS
    i.writes = bitUnlessPc((hw2 >> 12) & 0xF);
  }
  i.size = 4;
  return i;
}

// LDR, STR and their byte, halfword and signed forms (T2-T4), and their literal form.
void singleTransfer(Instruction& i, uint16_t hw1, uint16_t hw2) {
  unsigned const rn = hw1 & 0xF, rt = (hw2 >> 12) & 0xF;
  bool const store = !(hw1 & 0x10);
  if (!store && rt == 15 && ((hw1 >> 5) & 3) != 2) {
    return;  // byte and halfword loads into PC are the preload hints PLD, PLI: no access
  }
  transfer(i, store ? Kind::Store : Kind::Load, store, rn, 0, 1u << ((hw1 >> 5) & 3));
  i.writes = store ? 0 : bitUnlessPc(rt);
  i.branch = !store && rt == 15 ? Branch::Load : Branch::None;
  if (rn == 15 || (hw1 & 0x80)) {  // 12-bit immediate, subtracted only from the PC
    i.offset = signedOffset(rn != 15 || (hw1 & 0x80), hw2 & 0xFFF);
  } else if (hw2 & 0x0800) {  // 8-bit immediate with P, U, W
    i.offset = signedOffset(hw2 & 0x0200, hw2 & 0xFF);
    i.preIndexed = hw2 & 0x0400;
    i.writeback = hw2 & 0x0100;
  } else if ((hw2 & 0x0FC0) == 0) {  // register, shifted left by 0 to 3
    i.offsetRegister = static_cast<int8_t>(hw2 & 0xF);
    i.shift = static_cast<uint8_t>((hw2 >> 4) & 3);
  } else {
    i.length = 0;
  }
}

// LDRD, STRD, the exclusive accesses and the table branches.
void dualOrExclusive(Instruction& i, uint16_t hw1, uint16_t hw2) {
  unsigned const rn = hw1 & 0xF, rt = (hw2 >> 12) & 0xF, rd = (hw2 >> 8) & 0xF;
  bool const store = !(hw1 & 0x10);
  bool const index = hw1 & 0x0100, add = hw1 & 0x0080, back = hw1 & 0x0020;
  if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB, TBH
    i.kind = Kind::TableBranch;
    i.branch = Branch::Load;
  } else if (index || back) {  // LDRD, STRD
    transfer(i, store ? Kind::StoreDual : Kind::LoadDual, store, rn, signedOffset(add, (hw2 & 0xFF) * 4u), 8);
    i.preIndexed = index;
    i.writeback = back;
    i.writes = store ? 0 : static_cast<uint16_t>(bitUnlessPc(rt) | bitUnlessPc(rd));
  } else if (!add) {  // LDREX, STREX (the status in Rd)
    transfer(i, store ? Kind::Store : Kind::Load, store, rn, (hw2 & 0xFF) * 4, 4);
    i.writes = store ? bitUnlessPc(rd) : bitUnlessPc(rt);
  } else {  // LDREXB, LDREXH, LDREXD and their stores (the status in Rm)
    static constexpr uint8_t kSize[4] = {1, 2, 0, 8};
    transfer(i, store ? Kind::Store : Kind::Load, store, rn, 0, kSize[(hw2 >> 4) & 3]);
    uint16_t const second = kSize[(hw2 >> 4) & 3] == 8 ? bitUnlessPc(rd) : 0;  // LDREXD's second register
    i.writes = store ? bitUnlessPc(hw2 & 0xF) : static_cast<uint16_t>(bitUnlessPc(rt) | second);
  }
}

Instruction wide(uint16_t hw1, uint16_t hw2) {
  Instruction i;
  i.size = 4;
  unsigned const rn = hw1 & 0xF;
  unsigned const rt = (hw2 >> 12) & 0xF;
  uint16_t const rdBit = bitUnlessPc((hw2 >> 8) & 0xF);
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM, PUSH.W, POP.W
    unsigned const op = (hw1 >> 7) & 3;
    if (op == 1 || op == 2) {
      bool const store = !(hw1 & 0x10);
      multiple(i, store, rn, bitCount(hw2), op == 1, hw1 & 0x20);
      i.writes = store ? 0 : static_cast<uint16_t>(hw2 & 0x7FFF);
      i.branch = !store && (hw2 & 0x8000) ? Branch::Load : Branch::None;
    }
  } else if ((hw1 & 0xFE40) == 0xE840) {
    dualOrExclusive(i, hw1, hw2);
    // NOLINTNEXTLINE(bugprone-branch-clone): the chain decodes by encoding; unlike classes may look alike
  } else if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
    i.writes = rdBit;
  } else if ((hw1 & 0xEC00) == 0xEC00) {  // coprocessor space: the floating-point unit
    if (isFloatingPoint(hw1, hw2)) {
      i = floatingPoint(hw1, hw2);
    }
  } else if ((hw1 & 0xF800) == 0xF000) {
    // NOLINTNEXTLINE(bugprone-branch-clone): as above
    if (!(hw2 & 0x8000)) {
      i.writes = rdBit;                     // data processing with an immediate
    } else if ((hw2 & 0x5000) == 0x5000) {  // BL
      i.branch = Branch::Immediate;
      i.writes = bit(14);
    } else if ((hw2 & 0x5000) == 0x1000) {  // B.W
      i.branch = Branch::Immediate;
    } else if (((hw1 >> 6) & 0xF) < 14) {  // B<cond>.W
      i.branch = Branch::Immediate;
      i.conditional = true;
    } else if ((hw1 & 0xFFF0) == 0xF3B0 && (hw2 & 0xFFF0) == 0x8F60) {
      i.kind = Kind::Isb;
    } else if ((hw1 & 0xFFE0) == 0xF3E0) {  // MRS
      i.writes = rdBit;
    }
  } else if ((hw1 & 0xFE00) == 0xF800) {
    singleTransfer(i, hw1, hw2);
  } else if ((hw1 & 0xFF00) == 0xFA00) {  // data processing, register
    i.writes = rdBit;
  } else if ((hw1 & 0xFF80) == 0xFB80) {  // long multiply and divide
    i.kind = isDivide(hw1, hw2) ? Kind::Divide : Kind::Other;
    i.writes = static_cast<uint16_t>(rdBit | (i.kind == Kind::Divide ? 0 : bitUnlessPc(rt)));
  } else if ((hw1 & 0xFF80) == 0xFB00) {  // multiply, multiply-accumulate
    i.writes = rdBit;
  }
  return i;
}

uint16_t halfword(uint8_t const* code, uint32_t offset) {
  return static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
}

}  // namespace

Instruction decode(uint8_t const* code) {
  uint16_t const hw1 = halfword(code, 0);
  return isWide(hw1) ? wide(hw1, halfword(code, 2)) : narrow(hw1);
}

std::optional<Access> decodeAccess(uint8_t const* code, uint32_t address, uint32_t const regs[15]) {
  Instruction const i = decode(code);
  if (!i.transfers() || i.length == 0) {
    return std::nullopt;
  }
  uint32_t const base = i.base == 15 ? ((address + 4) & ~3u) : regs[i.base];
  uint32_t const offset = i.offsetRegister >= 0 ? regs[i.offsetRegister] << i.shift : static_cast<uint32_t>(i.offset);
  Access a;
  a.address = i.preIndexed ? base + offset : base;
  a.length = i.length;
  a.store = i.store;
  a.size = i.size;
  if (i.writeback) {
    a.writeback = i.base;
    a.writebackValue = base + offset;
  }
  return a;
}

namespace {

uint32_t expandImmediate(uint32_t imm12) {
  uint32_t const byte = imm12 & 0xFF;
  switch (imm12 >> 8) {
    case 0: return byte;
    case 1: return byte | (byte << 16);
    case 2: return (byte << 8) | (byte << 24);
    case 3: return byte | (byte << 8) | (byte << 16) | (byte << 24);
    default: {
      uint32_t const rotation = imm12 >> 7;
      uint32_t const value = 0x80 | (imm12 & 0x7F);
      return (value >> rotation) | (value << (32 - rotation));
    }
  }
}

}  // namespace

std::optional<uint32_t> testedBits(uint8_t const* code, uint32_t length) {
  if (length < 2) {
    return std::nullopt;
  }
  uint32_t offset = isWide(halfword(code, 0)) ? 4 : 2;
  if (offset > length) {
    return std::nullopt;
  }
  // A word load of a register through a base register (not a literal, not into PC).
  Instruction const load = decode(code);
  if (load.kind != Kind::Load || load.length != 4 || load.base == 15 || load.writes == 0) {
    return std::nullopt;
  }
  auto const rt = static_cast<unsigned>(__builtin_ctz(load.writes));
  for (unsigned n = 0; n < 4 && offset + 2 <= length; ++n) {
    uint16_t const first = halfword(code, offset);
    bool const wide = isWide(first);
    if (wide && offset + 4 > length) {
      break;
    }
    uint16_t const second = wide ? halfword(code, offset + 2) : 0;
    if (!wide && first < 0x0800 && ((first >> 3) & 7u) == rt && (first >> 6) != 0) {
      return 1u << (31 - (first >> 6));  // LSLS Rd, Rt, #n: bit 31 - n lands in N
    }
    if (wide && (first & 0xFFF0) == 0xF3C0 && (first & 0xFu) == rt) {  // UBFX Rd, Rt, #lsb, #width
      uint32_t const lsb = ((second >> 10) & 0x1Cu) | ((second >> 6) & 3u);
      uint32_t const width = (second & 0x1Fu) + 1;
      return (width >= 32 ? ~0u : (1u << width) - 1) << lsb;
    }
    if (wide && (first & 0xFBE0) == 0xF000 && (first & 0xFu) == rt && !(second & 0x8000)) {  // TST/AND #imm
      uint32_t const imm12 = ((first & 0x400u) << 1) | ((second >> 4) & 0x700u) | (second & 0xFFu);
      return expandImmediate(imm12);
    }
    offset += wide ? 4 : 2;
  }
  return std::nullopt;
}

uint32_t firstTrappable(uint8_t const* code, uint32_t bytes, uint32_t address, bool divides, bool accesses) {
  for (uint32_t offset = 0; offset + 1 < bytes;) {
    if (isWide(halfword(code, offset)) && offset + 3 >= bytes) {
      break;
    }
    Instruction const i = decode(code + offset);
    if ((divides && i.kind == Kind::Divide) || (accesses && i.transfers() && (i.length == 2 || i.length == 4))) {
      return address + offset;
    }
    offset += i.size;
  }
  return 0;
}

}  // namespace vboard::thumb
