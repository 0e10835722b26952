#include "timing.h"

#include <algorithm>
#include <stdexcept>

#include "thumb.h"

namespace vboard {

namespace {

bool inFlash(uint32_t address) {
  return address < kFlashSize || (address >= kFlashBase && address - kFlashBase < kFlashSize);
}
uint32_t flashLine(uint32_t address) { return (address & (kFlashSize - 1)) / kFlashLineBytes; }

// Which of the lines of a block starting at `pc` holds `address`.
unsigned lineIndex(uint32_t pc, uint32_t address) {
  unsigned const line = flashLine(address) - flashLine(pc);
  if (line >= BlockTiming::kMaxLines) {
    throw std::logic_error("a translated block spans more flash lines than an emulator page holds");
  }
  return line;
}

// Core cycles of an instruction by its class, alone (at zero wait states, a branch not taken).
uint32_t cyclesOf(thumb::Instruction const& i) {
  switch (i.kind) {
    case thumb::Kind::Load:
    case thumb::Kind::FloatLoad:
    case thumb::Kind::FloatStore:
      return 2;
    case thumb::Kind::LoadDual:
    case thumb::Kind::StoreDual:
      return 3;  // 1 + N
    case thumb::Kind::LoadMultiple:
    case thumb::Kind::StoreMultiple:
      return 1 + i.words;
    case thumb::Kind::TableBranch:
      return 3;  // 2 + 1 + P
    case thumb::Kind::Divide:
      return kDivideCycles;
    case thumb::Kind::Isb:
      return 1 + Timing::refill(Refill::Register, false);  // refilled in place
    case thumb::Kind::FloatMultiplyAccumulate:
      return 3;
    case thumb::Kind::FloatDivide:
      return 14;
    default:
      return 1;  // a store's data phase overlaps the next instruction
  }
}

bool singleTransfer(thumb::Instruction const& i) { return i.kind == thumb::Kind::Load || i.kind == thumb::Kind::Store; }

// Walks the instructions of a block, pricing each against the one before it.
class Pricer {
 public:
  struct Priced {
    thumb::Instruction insn;
    uint32_t cycles;
    bool conditional;  // a conditional branch, or any instruction inside an IT block
  };
  explicit Pricer(uint32_t pc) : pc_(pc) {}
  Priced next(uint8_t const* code) {
    thumb::Instruction const insn = thumb::decode(code);
    uint32_t cycles = cyclesOf(insn);
    if (insn.addressRegisters() & previous_.writes) {
      cycles += 1;  // the address waits for the instruction just before
    } else if (insn.kind == thumb::Kind::Load && singleTransfer(previous_)) {
      cycles -= 1;  // pipelined behind the access before it
    }
    if (insn.kind == thumb::Kind::It && previous_.size == 2 && started_) {
      cycles = 0;  // folded into the 16-bit instruction before it
    }
    bool const conditional = insn.conditional || inIt_ > 0;
    if (inIt_ > 0) {
      --inIt_;
    }
    if (insn.kind == thumb::Kind::It) {
      inIt_ = insn.itCount;
    }
    previous_ = insn;
    started_ = true;
    pc_ += insn.size;
    return {insn, cycles, conditional};
  }
  uint32_t pc() const { return pc_; }

 private:
  uint32_t pc_;
  thumb::Instruction previous_;
  bool started_ = false;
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
  heldFills_ += kInstructionCacheLines;  // no record reaches further
  if ((acr & (1u << 11)) && !icache_) {
    instructionCache_.clear();
  }
  if ((acr & (1u << 12)) && !dcache_) {
    dataCache_.clear();
  }
  prefetched_ = false;
}

BlockTiming const& Timing::decode(uint32_t pc, uint32_t size) {
  BlockTiming& entry = blocks_[pc < kCcmBase ? slotOf(pc) : kScratch];
  entry = BlockTiming{};
  entry.pc = pc;
  BlockLines& lines = linesOf(entry);
  lines = BlockLines{};
  entry.size = size;
  entry.watched = pc >= kCcmBase;
  uint8_t const* code = memory_.host(pc, size);
  if (!code) {
    entry.watched = true;  // nothing to price: the core looks at it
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
    auto const [insn, cycles, conditional] = pricer.next(code + offset);
    ++entry.instructions;
    entry.cycles += cycles;
    entry.run.exit = insn.branch;
    entry.run.fallthrough = conditional || insn.branch == Refill::None ? pc + size : 1;
    entry.divides = entry.divides || insn.kind == thumb::Kind::Divide;
    if (entry.inFlash) {
      uint32_t const line = lineIndex(pc, at);
      entry.lines = static_cast<uint8_t>(std::max<uint32_t>(entry.lines, line + 1));
      lines.cycles[line] = static_cast<uint8_t>(std::min<uint32_t>(lines.cycles[line] + cycles, 255));
    }
    if (insn.literal() && inFlash(insn.literalAddress(at)) && entry.literals < BlockTiming::kMaxLiterals) {
      uint32_t const line = flashLine(insn.literalAddress(at));
      auto const end = lines.literals.begin() + entry.literals;
      if (std::find(lines.literals.begin(), end, line) == end) {
        lines.literals[entry.literals++] = line;
      }
    }
    offset = pricer.pc() - pc;
  }
  entry.run.lineCount = std::max<uint8_t>(entry.lines, 1);
  for (unsigned i = 0; i + 1 < entry.lines; ++i) {
    entry.cyclesBeforeLastLine += lines.cycles[i];
  }
  entry.readsFlash = entry.inFlash && entry.lines != 0;
  if (entry.readsFlash) {
    entry.laterReads = static_cast<uint8_t>(entry.lines - 1 + entry.literals);
    entry.lastLine = entry.firstLine + entry.lines - 1;
    if (entry.lines == 1) {
      entry.onlyLine = entry.firstLine;
    }
  }
  entry.watched = entry.watched || entry.spin || entry.firstFloatingPoint != 0 || entry.writesControl || entry.divides;
  return entry;
}

void Timing::dividesWatched(BlockTiming const& block) {
  if (&block == &blocks_[kScratch]) {
    return;  // code in RAM is decoded afresh at every start
  }
  BlockTiming& entry = blocks_[slotOf(block.pc)];
  entry.divides = false;
  entry.watched = entry.spin || entry.firstFloatingPoint != 0 || entry.writesControl;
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
  if (icache_ && cached(instructionCache_, line)) {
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
  BlockLines const& lines = linesOf(block);
  wait.perLine = true;
  wait.total = 0;
  uint64_t at = now;
  for (unsigned i = 0; i < block.lines; ++i) {
    uint32_t const stall = fetchLine(block.firstLine + i, at);
    wait.lines[i] = static_cast<uint16_t>(stall);
    wait.total += stall;
    at += stall + lines.cycles[i];
  }
  wait.first = wait.lines[0];
  for (unsigned i = 0; i < block.literals; ++i) {
    if (!(dcache_ && cached(dataCache_, lines.literals[i]))) {
      wait.total += latency_;
    }
  }
  recordHeld(block, lines);
}

// The fewest fills of either cache after which one of the block's lines may be gone (a later line's
// fill may already have replaced an earlier one: then none).
void Timing::recordHeld(BlockTiming const& block, BlockLines const& lines) const {
  block.heldUntil = 0;
  if (!icache_ || (block.literals != 0 && !dcache_)) {
    return;
  }
  uint64_t fillsLeft = kInstructionCacheLines;
  for (unsigned i = 0; i < block.lines; ++i) {
    uint64_t const until = instructionCache_.heldUntil(block.firstLine + i);
    fillsLeft = std::min(fillsLeft, until > instructionCache_.fills() ? until - instructionCache_.fills() : 0);
  }
  for (unsigned i = 0; i < block.literals; ++i) {
    uint64_t const until = dataCache_.heldUntil(lines.literals[i]);
    fillsLeft = std::min(fillsLeft, until > dataCache_.fills() ? until - dataCache_.fills() : 0);
  }
  block.heldUntil = heldFills_ + fillsLeft;
}

unsigned Timing::lineOf(uint32_t pc, uint32_t count) const {
  uint8_t const* code = memory_.host(pc, 4 * count + 4);
  return lineIndex(pc, pc + (code ? thumb::bytesOf(code, count) : 0));
}

}  // namespace vboard
