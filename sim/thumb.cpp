#include "thumb.h"

namespace vboard::thumb {

namespace {

unsigned bitCount(uint32_t bits) { return static_cast<unsigned>(__builtin_popcount(bits)); }

Access multiple(uint32_t base, unsigned words, bool increment, bool store, int baseRegister, bool writeback) {
  Access a;
  a.length = 4 * words;
  a.address = increment ? base : base - a.length;
  a.store = store;
  if (writeback) {
    a.writeback = baseRegister;
    a.writebackValue = increment ? base + a.length : base - a.length;
  }
  return a;
}

std::optional<Access> narrow(uint16_t hw, uint32_t pc, uint32_t const r[15]) {
  auto const low = [&](unsigned shift) { return r[(hw >> shift) & 7]; };
  Access a;
  if ((hw & 0xF000) == 0x5000) {  // register offset
    static constexpr uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    unsigned const op = (hw >> 9) & 7;
    a.address = low(3) + low(6);
    a.length = kSize[op];
    a.store = op < 3;
    return a;
  }
  if ((hw & 0xE000) == 0x6000) {  // word or byte, immediate offset
    bool const byte = hw & 0x1000;
    a.address = low(3) + ((hw >> 6) & 0x1F) * (byte ? 1u : 4u);
    a.length = byte ? 1 : 4;
    a.store = !(hw & 0x0800);
    return a;
  }
  if ((hw & 0xF000) == 0x8000) {  // halfword, immediate offset
    a.address = low(3) + ((hw >> 6) & 0x1F) * 2u;
    a.length = 2;
    a.store = !(hw & 0x0800);
    return a;
  }
  if ((hw & 0xF000) == 0x9000) {  // SP-relative
    a.address = r[13] + (hw & 0xFF) * 4u;
    a.length = 4;
    a.store = !(hw & 0x0800);
    return a;
  }
  if ((hw & 0xF800) == 0x4800) {  // literal
    a.address = ((pc + 4) & ~3u) + (hw & 0xFF) * 4u;
    a.length = 4;
    return a;
  }
  if ((hw & 0xFE00) == 0xB400) {  // PUSH
    return multiple(r[13], bitCount(hw & 0x1FF), false, true, 13, true);
  }
  if ((hw & 0xFE00) == 0xBC00) {  // POP
    return multiple(r[13], bitCount(hw & 0x1FF), true, false, 13, true);
  }
  if ((hw & 0xF000) == 0xC000) {  // STM / LDM, increment after
    unsigned const base = (hw >> 8) & 7;
    bool const store = !(hw & 0x0800);
    return multiple(r[base], bitCount(hw & 0xFF), true, store, static_cast<int>(base),
                    store || !((hw >> base) & 1));
  }
  return std::nullopt;
}

std::optional<Access> wide(uint16_t hw1, uint16_t hw2, uint32_t pc, uint32_t const r[15]) {
  unsigned const rn = hw1 & 0xF;
  uint32_t const base = rn == 15 ? ((pc + 4) & ~3u) : r[rn];
  Access a;
  a.size = 4;
  if ((hw1 & 0xFE00) == 0xF800) {  // load or store of one item
    if ((hw1 & 0x0010) && ((hw2 >> 12) & 0xF) == 0xF && ((hw1 >> 5) & 3) != 2) {
      return std::nullopt;  // byte and halfword loads into PC are preload hints: no access
    }
    a.length = 1u << ((hw1 >> 5) & 3);
    a.store = !(hw1 & 0x0010);
    if (rn == 15) {
      a.address = (hw1 & 0x0080) ? base + (hw2 & 0xFFF) : base - (hw2 & 0xFFF);
    } else if (hw1 & 0x0080) {
      a.address = base + (hw2 & 0xFFF);
    } else if (hw2 & 0x0800) {
      bool const index = hw2 & 0x0400, add = hw2 & 0x0200, back = hw2 & 0x0100;
      uint32_t const offsetAddress = add ? base + (hw2 & 0xFF) : base - (hw2 & 0xFF);
      a.address = index ? offsetAddress : base;
      if (back) {
        a.writeback = static_cast<int>(rn);
        a.writebackValue = offsetAddress;
      }
    } else if ((hw2 & 0x0FC0) == 0) {
      a.address = base + (r[hw2 & 0xF] << ((hw2 >> 4) & 3));
    } else {
      return std::nullopt;
    }
    return a;
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // dual or exclusive
    bool const index = hw1 & 0x0100, add = hw1 & 0x0080, back = hw1 & 0x0020;
    a.store = !(hw1 & 0x0010);
    if (index || back) {  // LDRD, STRD
      uint32_t const offsetAddress = add ? base + (hw2 & 0xFF) * 4u : base - (hw2 & 0xFF) * 4u;
      a.address = index ? offsetAddress : base;
      a.length = 8;
      if (back) {
        a.writeback = static_cast<int>(rn);
        a.writebackValue = offsetAddress;
      }
      return a;
    }
    if (!add) {  // LDREX, STREX
      a.address = base + (hw2 & 0xFF) * 4u;
      a.length = 4;
      return a;
    }
    return std::nullopt;
  }
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM, PUSH.W, POP.W
    unsigned const op = (hw1 >> 7) & 3;
    if (op != 1 && op != 2) {
      return std::nullopt;
    }
    return multiple(base, bitCount(hw2), op == 1, !(hw1 & 0x0010), static_cast<int>(rn), hw1 & 0x0020);
  }
  if ((hw1 & 0xFF20) == 0xED00 && (hw2 & 0x0E00) == 0x0A00) {  // VLDR, VSTR
    uint32_t const offset = (hw2 & 0xFF) * 4u;
    a.address = (hw1 & 0x0080) ? base + offset : base - offset;
    a.length = (hw2 & 0x0100) ? 8 : 4;
    a.store = !(hw1 & 0x0010);
    return a;
  }
  if ((hw1 & 0xFE00) == 0xEC00 && (hw1 & 0xFFE0) != 0xEC40 && (hw2 & 0x0E00) == 0x0A00) {  // VLDM, VSTM
    bool const index = hw1 & 0x0100, add = hw1 & 0x0080, back = hw1 & 0x0020;
    if (index == add) {
      return std::nullopt;
    }
    return multiple(base, hw2 & 0xFF, add, !(hw1 & 0x0010), static_cast<int>(rn), back);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Access> decodeAccess(uint8_t const* code, uint32_t address, uint32_t const regs[15]) {
  uint16_t const hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
  if (!isWide(hw1)) {
    return narrow(hw1, address, regs);
  }
  uint16_t const hw2 = static_cast<uint16_t>(code[2] | (code[3] << 8));
  return wide(hw1, hw2, address, regs);
}

namespace {

uint16_t halfword(uint8_t const* code, uint32_t offset) {
  return static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8));
}

// The register a word load writes, for the encodings compilers use for a register read.
std::optional<unsigned> loadedRegister(uint16_t first, uint16_t second) {
  if ((first & 0xF800) == 0x6800 || (first & 0xFE00) == 0x5800) {
    return first & 7u;  // LDR Rt, [Rn, #imm5] / LDR Rt, [Rn, Rm]
  }
  if ((first & 0xFFF0) == 0xF8D0 || (first & 0xFFF0) == 0xF850) {
    return (second >> 12) & 0xFu;  // LDR.W Rt, [Rn, #imm12] / LDR Rt, [Rn, #+-imm8]
  }
  return std::nullopt;
}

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
  uint16_t const load = halfword(code, 0);
  uint32_t offset = isWide(load) ? 4 : 2;
  if (offset > length) {
    return std::nullopt;
  }
  auto const rt = loadedRegister(load, offset == 4 ? halfword(code, 2) : 0);
  if (!rt) {
    return std::nullopt;
  }
  for (unsigned n = 0; n < 4 && offset + 2 <= length; ++n) {
    uint16_t const first = halfword(code, offset);
    bool const wide = isWide(first);
    if (wide && offset + 4 > length) {
      break;
    }
    uint16_t const second = wide ? halfword(code, offset + 2) : 0;
    if (!wide && first < 0x0800 && ((first >> 3) & 7u) == *rt && (first >> 6) != 0) {
      return 1u << (31 - (first >> 6));  // LSLS Rd, Rt, #n: bit 31 - n lands in N
    }
    if (wide && (first & 0xFFF0) == 0xF3C0 && (first & 0xFu) == *rt) {  // UBFX Rd, Rt, #lsb, #width
      uint32_t const lsb = ((second >> 10) & 0x1Cu) | ((second >> 6) & 3u);
      uint32_t const width = (second & 0x1Fu) + 1;
      return (width >= 32 ? ~0u : (1u << width) - 1) << lsb;
    }
    if (wide && (first & 0xFBE0) == 0xF000 && (first & 0xFu) == *rt && !(second & 0x8000)) {  // TST/AND #imm
      uint32_t const imm12 = ((first & 0x400u) << 1) | ((second >> 4) & 0x700u) | (second & 0xFFu);
      return expandImmediate(imm12);
    }
    offset += wide ? 4 : 2;
  }
  return std::nullopt;
}

}  // namespace vboard::thumb
