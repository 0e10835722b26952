#include "timing.h"

#include <algorithm>
#include <stdexcept>

#include "thumb.h"

namespace vboard {

namespace {

constexpr uint32_t kLineBytes = 16;  // the flash interface reads 128 bits at a time

uint16_t bit(unsigned r) { return static_cast<uint16_t>(1u << r); }
unsigned bitCount(uint32_t bits) { return static_cast<unsigned>(__builtin_popcount(bits)); }

bool inFlash(uint32_t address) {
  return address < kFlashSize || (address >= kFlashBase && address - kFlashBase < kFlashSize);
}
uint32_t flashLine(uint32_t address) { return (address & (kFlashSize - 1)) / kLineBytes; }

// Which of the lines of a block starting at `pc` holds `address`.
unsigned lineIndex(uint32_t pc, uint32_t address) {
  unsigned const line = flashLine(address) - flashLine(pc);
  if (line >= BlockTiming::kMaxLines) {
    throw std::logic_error("a translated block spans more flash lines than an emulator page holds");
  }
  return line;
}

// One instruction as the cycle model sees it.
struct Insn {
  uint32_t cycles = 1;
  Refill exit = Refill::None;
  uint16_t writes = 0;        // core registers R0-R14 it writes (a base register's writeback aside)
  uint16_t addressRegs = 0;   // registers its memory address is computed from
  bool singleLoad = false;    // LDR, LDRB, LDRH, LDRSB, LDRSH (literal included)
  bool singleStore = false;   // STR, STRB, STRH
  bool it = false;
  bool conditional = false;   // a conditional branch, or any instruction inside an IT block
  bool wide = false;
  bool literal = false;
  uint32_t literalAddress = 0;
  bool divide = false;
};

Insn narrow(uint16_t hw, uint32_t pc) {
  Insn i;
  unsigned const low0 = hw & 7, low3 = (hw >> 3) & 7, low6 = (hw >> 6) & 7, low8 = (hw >> 8) & 7;
  // NOLINTNEXTLINE(bugprone-branch-clone): the chain decodes by encoding; unlike classes may cost alike
  if ((hw & 0xE000) == 0x0000) {  // shift by immediate, add and subtract
    i.writes = bit(low0);
  } else if ((hw & 0xE000) == 0x2000) {  // MOV, CMP, ADD, SUB with an 8-bit immediate
    i.writes = (hw & 0x1800) == 0x0800 ? 0 : bit(low8);
  } else if ((hw & 0xFC00) == 0x4000) {  // data processing on low registers
    unsigned const op = (hw >> 6) & 0xF;
    i.writes = (op == 0x8 || op == 0xA || op == 0xB) ? 0 : bit(low0);  // TST, CMP, CMN write nothing
  } else if ((hw & 0xFC00) == 0x4400) {  // ADD, CMP, MOV on high registers; BX, BLX
    unsigned const op = (hw >> 8) & 3;
    unsigned const rd = (hw & 7) | ((hw >> 4) & 8);
    if (op == 3) {
      i.exit = Refill::Register;
      i.writes = (hw & 0x80) ? bit(14) : 0;
    } else if (op != 1) {
      if (rd == 15) {
        i.exit = Refill::Register;
      } else {
        i.writes = bit(rd);
      }
    }
  } else if ((hw & 0xF800) == 0x4800) {  // LDR literal
    i.cycles = 2;
    i.singleLoad = true;
    i.writes = bit(low8);
    i.literal = true;
    i.literalAddress = ((pc + 4) & ~3u) + (hw & 0xFF) * 4u;
  } else if ((hw & 0xF000) == 0x5000) {  // load or store, register offset
    unsigned const op = (hw >> 9) & 7;
    i.addressRegs = static_cast<uint16_t>(bit(low3) | bit(low6));
    if (op < 3) {
      i.singleStore = true;
    } else {
      i.singleLoad = true;
      i.cycles = 2;
      i.writes = bit(low0);
    }
  } else if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) {  // load or store, immediate offset
    i.addressRegs = bit(low3);
    if (hw & 0x0800) {
      i.singleLoad = true;
      i.cycles = 2;
      i.writes = bit(low0);
    } else {
      i.singleStore = true;
    }
  } else if ((hw & 0xF000) == 0x9000) {  // SP-relative load or store
    i.addressRegs = bit(13);
    if (hw & 0x0800) {
      i.singleLoad = true;
      i.cycles = 2;
      i.writes = bit(low8);
    } else {
      i.singleStore = true;
    }
  } else if ((hw & 0xF000) == 0xA000) {  // ADR, ADD from SP
    i.writes = bit(low8);
  } else if ((hw & 0xFF00) == 0xB000) {  // ADD, SUB to SP
    i.writes = bit(13);
  } else if ((hw & 0xF500) == 0xB100) {  // CBZ, CBNZ
    i.exit = Refill::Immediate;
    i.conditional = true;
  } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
    i.cycles = 1 + bitCount(hw & 0x1FF);
    i.addressRegs = bit(13);
  } else if ((hw & 0xFE00) == 0xBC00) {  // POP
    i.cycles = 1 + bitCount(hw & 0x1FF);
    i.addressRegs = bit(13);
    i.writes = static_cast<uint16_t>(hw & 0xFF);
    i.exit = (hw & 0x100) ? Refill::Load : Refill::None;
  } else if ((hw & 0xFF00) == 0xBF00) {  // IT and hints
    i.it = (hw & 0xF) != 0;
  } else if ((hw & 0xF000) == 0xB000) {  // extend, reverse
    i.writes = bit(low0);
  } else if ((hw & 0xF000) == 0xC000) {  // STM, LDM
    unsigned const list = hw & 0xFF;
    i.cycles = 1 + bitCount(list);
    i.addressRegs = bit(low8);
    i.writes = (hw & 0x0800) ? static_cast<uint16_t>(list) : 0;
  } else if ((hw & 0xF000) == 0xD000) {  // conditional branch, SVC, UDF
    unsigned const cond = (hw >> 8) & 0xF;
    i.exit = cond < 14 ? Refill::Immediate : Refill::None;
    i.conditional = true;
  } else if ((hw & 0xF800) == 0xE000) {  // B
    i.exit = Refill::Immediate;
  }
  return i;
}

Insn floatingPoint(uint16_t hw1, uint16_t hw2) {
  Insn i;
  if ((hw1 & 0xFF20) == 0xED00) {  // VLDR, VSTR
    i.cycles = 2;
    i.addressRegs = (hw1 & 0xF) == 15 ? 0 : bit(hw1 & 0xF);
    return i;
  }
  if ((hw1 & 0xFE00) == 0xEC00) {
    if ((hw1 & 0xFFE0) == 0xEC40) {  // VMOV of two core registers
      i.writes = (hw1 & 0x10) ? static_cast<uint16_t>(bit((hw2 >> 12) & 0xF) | bit(hw1 & 0xF)) : 0;
      return i;
    }
    // VLDM, VSTM, VPUSH, VPOP: N counts the 32-bit words moved.
    i.cycles = 1 + (hw2 & 0xFF);
    i.addressRegs = bit(hw1 & 0xF);
    return i;
  }
  if ((hw1 & 0xFF00) == 0xEE00 && !(hw2 & 0x10)) {  // data processing
    switch (hw1 & 0xB0) {
      case 0x00: case 0x10: case 0x90: case 0xA0:  // VMLA, VMLS, VNMLA, VNMLS, VFNMA, VFNMS, VFMA, VFMS
        i.cycles = 3;
        break;
      case 0x80:  // VDIV
        i.cycles = 14;
        break;
      case 0xB0:  // VSQRT among the other operations
        i.cycles = ((hw1 & 0xF) == 1 && (hw2 & 0xC0) == 0xC0) ? 14 : 1;
        break;
      default:
        break;
    }
    return i;
  }
  if ((hw1 & 0xFF10) == 0xEE10) {  // VMOV to a core register, VMRS
    unsigned const rt = (hw2 >> 12) & 0xF;
    i.writes = rt == 15 ? 0 : bit(rt);
  }
  return i;
}

Insn wide(uint16_t hw1, uint16_t hw2, uint32_t pc) {
  Insn i;
  i.wide = true;
  unsigned const rn = hw1 & 0xF;
  unsigned const rt = (hw2 >> 12) & 0xF;
  unsigned const rd = (hw2 >> 8) & 0xF;
  uint16_t const rdBit = rd == 15 ? 0 : bit(rd);
  if ((hw1 & 0xFE40) == 0xE800) {  // LDM, STM, PUSH.W, POP.W
    unsigned const op = (hw1 >> 7) & 3;
    if (op == 1 || op == 2) {
      bool const load = hw1 & 0x10;
      i.cycles = 1 + bitCount(hw2);
      i.addressRegs = bit(rn);
      i.writes = static_cast<uint16_t>((load ? hw2 : 0) & 0x7FFF);
      i.exit = load && (hw2 & 0x8000) ? Refill::Load : Refill::None;
    }
    return i;
  }
  if ((hw1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
    if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {  // TBB, TBH: 2 + 1 + P
      i.cycles = 3;
      i.exit = Refill::Load;
      return i;
    }
    bool const load = hw1 & 0x10;
    if ((hw1 & 0x0100) || (hw1 & 0x0020)) {  // LDRD, STRD: 1 + N
      i.cycles = 3;
      i.addressRegs = rn == 15 ? 0 : bit(rn);
      i.writes = static_cast<uint16_t>(load ? bit(rt) | rdBit : 0);
      if (rn == 15 && load) {
        i.literal = true;
        uint32_t const offset = (hw2 & 0xFF) * 4u;
        i.literalAddress = (hw1 & 0x80) ? ((pc + 4) & ~3u) + offset : ((pc + 4) & ~3u) - offset;
      }
      return i;
    }
    // LDREX, STREX and their byte and halfword forms: single accesses.
    i.addressRegs = bit(rn);
    if (load) {
      i.singleLoad = true;
      i.cycles = 2;
      i.writes = bit(rt);
    } else {
      i.singleStore = true;
      i.writes = (hw1 & 0xFFF0) == 0xE840 ? rdBit : bit(hw2 & 0xF);
    }
    return i;
  }
  if ((hw1 & 0xFE00) == 0xEA00) {  // data processing, shifted register
    i.writes = rdBit;
    return i;
  }
  if ((hw1 & 0xEC00) == 0xEC00) {  // coprocessor space: the floating-point unit
    if (thumb::isFloatingPoint(hw1, hw2)) {
      i = floatingPoint(hw1, hw2);
      i.wide = true;
    }
    return i;
  }
  if ((hw1 & 0xF800) == 0xF000) {
    if (hw2 & 0x8000) {  // branches and miscellaneous control
      if ((hw2 & 0x5000) == 0x5000) {  // BL
        i.exit = Refill::Immediate;
        i.writes = bit(14);
      } else if ((hw2 & 0x5000) == 0x1000) {  // B.W
        i.exit = Refill::Immediate;
      } else if (((hw1 >> 6) & 0xF) < 14) {  // B<cond>.W
        i.exit = Refill::Immediate;
        i.conditional = true;
      } else if ((hw1 & 0xFFF0) == 0xF3B0 && (hw2 & 0xFFF0) == 0x8F60) {  // ISB: 1 + P, refilled in place
        i.cycles = 1 + Timing::refill(Refill::Register, false);
      } else if ((hw1 & 0xFFE0) == 0xF3E0) {  // MRS
        i.writes = rdBit;
      }
      return i;
    }
    i.writes = rdBit;  // data processing with an immediate
    return i;
  }
  if ((hw1 & 0xFE00) == 0xF800) {  // load or store of one item
    bool const load = hw1 & 0x10;
    if (load && rt == 15 && ((hw1 >> 5) & 3) != 2) {
      return i;  // PLD, PLI: a hint
    }
    bool const registerOffset = !(hw1 & 0x80) && rn != 15 && !(hw2 & 0x0800) && (hw2 & 0x0FC0) == 0;
    i.addressRegs = static_cast<uint16_t>((rn == 15 ? 0 : bit(rn)) | (registerOffset ? bit(hw2 & 0xF) : 0));
    if (load) {
      i.singleLoad = true;
      i.cycles = 2;
      if (rt == 15) {
        i.exit = Refill::Load;
      }
      i.writes = rt == 15 ? 0 : bit(rt);
      if (rn == 15) {
        i.literal = true;
        uint32_t const offset = hw2 & 0xFFF;
        i.literalAddress = (hw1 & 0x80) ? ((pc + 4) & ~3u) + offset : ((pc + 4) & ~3u) - offset;
      }
    } else {
      i.singleStore = true;
    }
    return i;
  }
  if ((hw1 & 0xFF00) == 0xFA00) {  // data processing, register
    i.writes = rdBit;
    return i;
  }
  if ((hw1 & 0xFF80) == 0xFB80) {  // long multiply and divide
    if (((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) && (hw2 & 0xF0) == 0xF0) {
      i.cycles = kDivideCycles;
      i.divide = true;
      i.writes = rdBit;
    } else {
      i.writes = static_cast<uint16_t>(rdBit | (rt == 15 ? 0 : bit(rt)));
    }
    return i;
  }
  if ((hw1 & 0xFF80) == 0xFB00) {  // multiply, multiply-accumulate
    i.writes = rdBit;
  }
  return i;
}

// Walks the instructions of a block, pricing each against the one before it.
class Pricer {
 public:
  explicit Pricer(uint32_t pc) : pc_(pc) {}
  Insn next(uint8_t const* code) {
    uint16_t const hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
    Insn insn = thumb::isWide(hw1) ? wide(hw1, static_cast<uint16_t>(code[2] | (code[3] << 8)), pc_) : narrow(hw1, pc_);
    if (insn.addressRegs & previous_.writes) {
      insn.cycles += 1;  // the address waits for the instruction just before
    } else if (insn.singleLoad && (previous_.singleLoad || previous_.singleStore)) {
      insn.cycles -= 1;  // pipelined behind the access before it
    }
    if (insn.it && !previousWide_ && started_) {
      insn.cycles = 0;  // folded into the 16-bit instruction before it
    }
    if (inIt_ > 0) {
      insn.conditional = true;
      --inIt_;
    }
    if (insn.it) {
      inIt_ = 4 - static_cast<unsigned>(__builtin_ctz(hw1 & 0xF));  // the instructions the IT mask covers
    }
    previous_ = insn;
    previousWide_ = insn.wide;
    started_ = true;
    pc_ += insn.wide ? 4 : 2;
    return insn;
  }
  uint32_t pc() const { return pc_; }

 private:
  uint32_t pc_;
  Insn previous_;
  bool previousWide_ = false, started_ = false;
  unsigned inIt_ = 0;
};

}  // namespace

void Timing::reset() {
  forgetCode();
  setAcr(0);
  instructionCache_.clear();
  dataCache_.clear();
  currentLine_ = UINT32_MAX;
  prefetched_ = false;
}

void Timing::setAcr(uint32_t acr) {
  latency_ = acr & 7;
  prefetch_ = acr & (1u << 8);
  icache_ = acr & (1u << 9);
  dcache_ = acr & (1u << 10);
  accelerated_ = prefetch_ || icache_ || dcache_;
  if ((acr & (1u << 11)) && !icache_) {
    instructionCache_.clear();
  }
  if ((acr & (1u << 12)) && !dcache_) {
    dataCache_.clear();
  }
  prefetched_ = false;
}

BlockTiming const& Timing::decode(uint32_t pc, uint32_t size) {
  // RAM code may change under the same address: it is priced afresh each time, in the scratch entry.
  BlockTiming* slot = &scratch_;
  if (pc < kCcmBase) {
    slot = &blocks_[(pc >> 1) & (blocks_.size() - 1)];
  }
  BlockTiming& entry = *slot;
  entry = BlockTiming{};
  entry.pc = pc;
  entry.size = size;
  entry.watched = pc >= kCcmBase;
  uint8_t const* code = memory_.host(pc, size);
  if (!code) {
    return entry;
  }
  entry.inFlash = inFlash(pc);
  entry.firstLine = flashLine(pc);
  entry.firstFloatingPoint = thumb::firstFloatingPoint(code, size, pc);
  entry.spin = size == 2 && thumb::isSpin(code);
  entry.writesControl = thumb::endsWithControlWrite(code, size);
  entry.wideUnalignedStart = (pc & 2) && size >= 4 && thumb::isWide(static_cast<uint16_t>(code[0] | (code[1] << 8)));
  Pricer pricer(pc);
  for (uint32_t offset = 0; offset + 1 < size;) {
    uint32_t const at = pc + offset;
    Insn const insn = pricer.next(code + offset);
    ++entry.instructions;
    entry.cycles += insn.cycles;
    entry.exit = insn.exit;
    entry.conditionalExit = insn.conditional;
    entry.divides = entry.divides || insn.divide;
    if (entry.inFlash) {
      uint32_t const line = lineIndex(pc, at);
      entry.lines = static_cast<uint8_t>(std::max<uint32_t>(entry.lines, line + 1));
      entry.lineCycles[line] = static_cast<uint8_t>(std::min<uint32_t>(entry.lineCycles[line] + insn.cycles, 255));
    }
    if (insn.literal && inFlash(insn.literalAddress) && entry.literals < BlockTiming::kMaxLiterals) {
      uint32_t const line = flashLine(insn.literalAddress);
      auto const end = entry.literalLines.begin() + entry.literals;
      if (std::find(entry.literalLines.begin(), end, line) == end) {
        entry.literalLines[entry.literals++] = line;
      }
    }
    offset = pricer.pc() - pc;
  }
  entry.lineCount = std::max<uint8_t>(entry.lines, 1);
  entry.readsFlash = entry.inFlash && entry.lines != 0;
  if (entry.readsFlash) {
    entry.laterReads = static_cast<uint8_t>(entry.lines - 1 + entry.literals);
    entry.lastLine = entry.firstLine + entry.lines - 1;
  }
  entry.watched = entry.watched || entry.spin || entry.firstFloatingPoint != 0 || entry.divides;
  return entry;
}

void Timing::dividesWatched(BlockTiming const& block) {
  if (&block == &scratch_) {
    return;  // code in RAM is decoded afresh at every start
  }
  BlockTiming& entry = blocks_[(block.pc >> 1) & (blocks_.size() - 1)];
  entry.divides = false;
  entry.watched = entry.spin || entry.firstFloatingPoint != 0;
}

uint32_t Timing::cyclesOf(uint32_t pc, uint32_t count) const {
  uint8_t const* code = memory_.host(pc, 4 * count);
  Pricer pricer(pc);
  uint32_t cycles = 0;
  for (uint32_t n = 0; n < count && code; ++n) {
    cycles += pricer.next(code + (pricer.pc() - pc)).cycles;
  }
  return cycles;
}

uint32_t Timing::instructionsWithin(uint32_t pc, uint32_t size, uint64_t cycles) const {
  uint8_t const* code = memory_.host(pc, size);
  Pricer pricer(pc);
  uint32_t count = 0;
  for (uint64_t spent = 0; code && pricer.pc() - pc + 1 < size && spent < cycles; ++count) {
    spent += pricer.next(code + (pricer.pc() - pc)).cycles;
  }
  return count;
}

// A line read takes LATENCY + 1 cycles. One the core asks for starts in the core's own fetch
// cycle, which the zero-wait-state counts already hold, so it waits LATENCY; but the flash first
// finishes a prefetch read in progress. The prefetch buffer reads the next line as soon as a line
// is delivered.
uint32_t Timing::fetchLine(uint32_t line, uint64_t now) {
  if (line == currentLine_) {
    return 0;
  }
  uint32_t stall = latency_;
  if (icache_ && instructionCache_.access(line)) {
    stall = 0;
  } else if (prefetched_ && line == currentLine_ + 1) {
    stall = prefetchReady_ > now ? static_cast<uint32_t>(prefetchReady_ - now) : 0;
  } else if (prefetched_ && prefetchReady_ + 1 > now) {
    stall = static_cast<uint32_t>(prefetchReady_ + 1 - now) + latency_;
  }
  currentLine_ = line;
  prefetched_ = prefetch_;
  prefetchReady_ = now + stall + latency_ + 1;
  return stall;
}

void Timing::acceleratedStalls(BlockTiming const& block, uint64_t now, FlashWait& wait) {
  wait.perLine = true;
  wait.total = 0;
  uint64_t at = now;
  for (unsigned i = 0; i < block.lines; ++i) {
    uint32_t const stall = fetchLine(block.firstLine + i, at);
    wait.lines[i] = static_cast<uint16_t>(stall);
    wait.total += stall;
    at += stall + block.lineCycles[i];
  }
  wait.first = wait.lines[0];
  for (unsigned i = 0; i < block.literals; ++i) {
    if (!(dcache_ && dataCache_.access(block.literalLines[i]))) {
      wait.total += latency_;
    }
  }
}

unsigned Timing::lineOf(uint32_t pc, uint32_t count) const {
  uint8_t const* code = memory_.host(pc, 4 * count + 4);
  return lineIndex(pc, pc + (code ? thumb::bytesOf(code, count) : 0));
}

}  // namespace vboard
