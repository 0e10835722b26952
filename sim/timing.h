#pragma once
// The board's cycle model: what an instruction, a flash line and an exception cost in HCLK cycles
// (a peripheral access costs what its bus waits: Platform::busWait). The core asks it once per translated block;
// everything here is decided from the instruction encodings and the flash interface's ACR, never from a host clock.
//
// Core cycles (zero-wait-state memory) follow the Cortex-M4's instruction timings; the rules chosen
// where they give a range are in docs/board.md. A block's static cost is
// decoded once and cached on (address, size); the dynamic parts are added as the block runs: the
// pipeline refill after a taken branch (the next block does not start where the last one ended)
// and the flash: instruction lines fetched through the line buffer, the prefetch buffer and the
// instruction cache, and the literal-pool lines a block loads, through the data cache.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "guest_memory.h"
#include "saved_state.h"
#include "thumb.h"

namespace vboard {

// How the last instruction of a block leaves it when it branches; it sets the refill P: 1 for a
// target known at decode (fetched early), 2 for one known after execute, 3 for one from memory.
using Refill = thumb::Branch;

// What the core keeps of the block it runs, copied in one move as the block starts: how it leaves,
// and the flash lines it spans.
struct BlockRun {
  // Where the block goes when its final branch is not taken: the next address for a conditional
  // one or none, 1 (no Thumb address) for one always taken.
  uint32_t fallthrough = 1;
  Refill exit = Refill::None;
  uint8_t lineCount = 1;  // flash lines the code spans, at least 1
};

// What the core reads at every start of a block: one cache line per block.
struct alignas(64) BlockTiming {
  // A translated block ends at the emulator's 1 KB page (64 lines); only its first instruction may
  // reach into the next page, one line more.
  static constexpr unsigned kMaxLines = 65, kMaxLiterals = 8;
  static constexpr uint32_t kSpansLines = UINT32_MAX - 1;  // (the flash interface's "no line" is UINT32_MAX)
  // While the timing model's count of cache fills is below this, all its lines and its literal
  // lines are held, as they were when it last ran: every line hits. 0 when they were not all held.
  mutable uint64_t heldUntil = 0;
  uint32_t pc = 1, size = 0;
  uint32_t instructions = 0;
  uint32_t cycles = 0;               // core cycles at zero wait states, a final conditional branch not taken
  uint32_t firstFloatingPoint = 0;   // address of its first floating-point instruction, 0 if none
  uint32_t firstLine = 0;            // flash line (address bits 19..4) of the first instruction
  uint32_t lastLine = 0;             // flash line of its last instruction
  uint32_t cyclesBeforeLastLine = 0;  // core cycles of the instructions before its last line
  // The flash line of a block within one line; for one that spans more, a number no line has.
  uint32_t onlyLine = kSpansLines;
  BlockRun run;
  bool wideUnalignedStart = false;   // a 32-bit first instruction across a word boundary: one more refill cycle
  bool spin = false;                 // the block is one "b .": it waits for an exception
  bool writesControl = false;        // ends with MSR CONTROL
  bool divides = false;              // holds an SDIV or UDIV the core may not watch yet
  bool inFlash = false;
  // The core looks at every start: a spin, floating point, a CONTROL write or code in RAM.
  bool watched = false;
  uint8_t lines = 0;                 // flash lines the code spans
  bool readsFlash = false;           // in flash, with at least one line
  uint8_t laterReads = 0;            // flash reads after its first line: its later lines and its literals
  uint8_t literals = 0;
};
static_assert(sizeof(BlockTiming) == 64);

// What the timing model reads of a block only when the caches miss.
struct BlockLines {
  std::array<uint8_t, BlockTiming::kMaxLines> cycles{};  // core cycles of the instructions that start in each line
  std::array<uint32_t, BlockTiming::kMaxLiterals> literals{};  // distinct flash lines its PC-relative loads read
};

// The flash wait states of one run of a block: before the instructions of each line it spans, and
// all of them together, its literal-pool reads (paid when the block has run) included.
struct FlashWait {
  uint32_t total = 0;
  uint16_t first = 0;     // before its first instruction
  uint16_t later = 0;     // before each later line, unless they differ
  bool perLine = false;   // they differ: `lines` holds each line's
  std::array<uint16_t, BlockTiming::kMaxLines> lines;
  uint32_t line(unsigned i) const { return perLine ? lines[i] : i == 0 ? first : later; }
};

// The steps of exception handling that take the core's time: entry (stacking, vector fetch and
// refill), tail-chaining from one handler into the next (return and entry together), and return
// (unstacking and refill).
enum class ExceptionStep : uint8_t { Entry, TailChain, Return };
constexpr uint32_t exceptionCycles(ExceptionStep step) { return step == ExceptionStep::TailChain ? 6 : 12; }

// SDIV and UDIV end early (docs/board.md). A block prices each divide at the upper end,
// `kDivideCycles`; the core subtracts what `divideCycles` saves as the divide starts.
constexpr uint32_t kDivideCycles = 12;
constexpr uint32_t divideCycles(uint32_t dividend, uint32_t divisor) {
  if (dividend == 0 || divisor == 0) {
    return 2;
  }
  if (dividend < divisor) {
    return 3;
  }
  // The quotient has at most this many bits; the divider retires four of them a cycle.
  auto const bits = static_cast<uint32_t>(__builtin_clz(divisor) - __builtin_clz(dividend) + 1);
  return 4 + (bits + 3) / 4;
}

// The flash interface reads 128 bits at a time: the flash's lines, numbered by address bits 19..4.
constexpr uint32_t kFlashLineBytes = 16, kFlashLines = kFlashSize / kFlashLineBytes;

// A flash-interface cache: fully associative, the line filled longest ago replaced (round robin).
// A hit changes nothing, so a line stays held for exactly `Lines` fills after its own: `heldUntil`
// tells when it goes. Every flash line notes the slot it was last filled into: a lookup is one
// compare, hit or miss (a miss is as common as a hit on a block start that pays a wait).
template <unsigned Lines>
class LineCache {
 public:
  void clear() {
    tags_.fill(kEmpty);
    next_ = 0;
    fills_ += Lines;  // every line filled before is gone
  }
  // True when the line is held; otherwise it is filled.
  bool access(uint32_t line) {
    if (holds(line)) {
      return true;
    }
    tags_[next_] = line;
    filledAt_[next_] = fills_++;
    slots_[line % kFlashLines] = static_cast<uint8_t>(next_);
    next_ = (next_ + 1) % Lines;
    return false;
  }
  bool holds(uint32_t line) const { return slotOf(line) < Lines; }
  // The count of fills at which a held line is replaced; 0 for a line not held.
  uint64_t heldUntil(uint32_t line) const {
    unsigned const slot = slotOf(line);
    return slot < Lines ? filledAt_[slot] + Lines : 0;
  }
  uint64_t fills() const { return fills_; }

  // The slots of the lines follow from the tags: a restored cache makes them again (`reindex`).
  template <class Self>
  static auto savedFields(Self& self) {
    return std::tie(self.tags_, self.filledAt_, self.next_, self.fills_);
  }
  void reindex() {
    for (unsigned slot = 0; slot < Lines; ++slot) {
      if (tags_[slot] != kEmpty) {
        slots_[tags_[slot] % kFlashLines] = static_cast<uint8_t>(slot);
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static_assert(Lines <= 256, "a slot's number is a byte");
  std::array<uint32_t, Lines> tags_ = filled();
  std::array<uint64_t, Lines> filledAt_{};
  std::array<uint8_t, kFlashLines> slots_{};
  unsigned next_ = 0;
  uint64_t fills_ = 0;
  // The slot that holds the line, or Lines.
  unsigned slotOf(uint32_t line) const {
    unsigned const slot = slots_[line % kFlashLines];
    return tags_[slot] == line ? slot : Lines;
  }
  static std::array<uint32_t, Lines> filled() {
    std::array<uint32_t, Lines> a{};
    a.fill(kEmpty);
    return a;
  }
};

class Timing {
 public:
  explicit Timing(GuestMemory& memory) : memory_(memory) {}

  // Power-on or system reset: ACR 0, the caches and buffers empty, every decoded block forgotten.
  void reset();
  void forgetCode() {
    std::fill(blocks_.begin(), blocks_.end(), BlockTiming{});
    std::fill(lines_.begin(), lines_.end(), BlockLines{});
  }

  // The flash interface's ACR after a program write (LATENCY, PRFTEN, ICEN, DCEN, ICRST, DCRST).
  void setAcr(uint32_t acr);

  // The static timing of the block at `pc` of `size` bytes (decoded on first use; code in RAM may
  // change under the same address and is decoded every time). Asked at every block start: the hit
  // is inline.
  BlockTiming const& block(uint32_t pc, uint32_t size) {
    BlockTiming const* entry = known(table(), pc, size);
    return entry ? *entry : decode(pc, size);
  }
  // The block's timing if it is decoded already, or null; given the table, which never moves (one
  // load less at a block start). Code in RAM never enters the table.
  BlockTiming const* table() const { return blocks_.data(); }
  static BlockTiming const* known(BlockTiming const* table, uint32_t pc, uint32_t size) {
    BlockTiming const& entry = table[slotOf(pc)];
    return entry.pc == pc && entry.size == size ? &entry : nullptr;
  }
  // The core watches every divide of the block now: it need not look at the block's starts for them.
  void dividesWatched(BlockTiming const& block);
  // Core cycles of the first `count` instructions of the block.
  uint32_t cyclesOf(uint32_t pc, uint32_t count) const;
  // Instructions of the block that start before `cycles` core cycles have passed.
  uint32_t instructionsWithin(uint32_t pc, uint32_t size, uint64_t cycles) const;

  // The refill a taken branch of kind `exit` pays before the instruction at the start of `target`.
  static uint32_t refill(Refill exit, bool wideUnalignedTarget) {
    return static_cast<uint32_t>(exit) + (wideUnalignedTarget ? 1u : 0u);
  }
  // Wait cycles of the flash reads the block makes when it starts at cycle `now`: its instruction
  // lines and its literal-pool lines; none for code in RAM.
  void flashStalls(BlockTiming const& block, uint64_t now, FlashWait& wait) {
    if (!plainStalls(block, now, wait)) {
      acceleratedStalls(block, now, wait);
    }
  }
  // The same for the cases asked at most block starts, inline: no flash wait, the flash without the
  // accelerator, and with it a block whose lines all hit (checked first, in one compare). False for
  // the others, the flash interface as it was (`wait` is then acceleratedStalls' to fill).
  bool plainStalls(BlockTiming const& block, uint64_t now, FlashWait& wait) {
    uint32_t const latency = latency_;
    wait.perLine = false;
    if (!block.readsFlash || latency == 0) {
      wait.total = wait.first = wait.later = 0;
    } else if (heldFills_ < block.heldUntil) {
      // Every line hits, as the last time: no wait, and only the line buffer and the prefetch
      // buffer move on, if the block moves to another line. Whether it does follows from where the
      // block before it ended, which a host branch mispredicts often: the new state is masked in.
      // (A block that stays on the line ends on it too. A prefetch is under way only while
      // PRFTEN is set: moving sets it then, and staying keeps it.)
      bool const moves = block.onlyLine != currentLine_;
      currentLine_ = block.lastLine;
      prefetched_ = prefetched_ | (prefetch_ & moves);
      uint64_t const ready = now + block.cyclesBeforeLastLine + latency + 1;
      prefetchReady_ += (ready - prefetchReady_) & (0 - uint64_t{moves});
      // Last: the compiler cannot tell that the stores above leave `wait` alone.
      wait.total = wait.first = wait.later = 0;
    } else if (!accelerated_) {
      // Every line the core moves to is read at the full latency, and only the first can be the
      // one it is on (masked in, as above). (The prefetch state stays empty without PRFTEN.)
      // Worked out in locals: the stores into `wait` would make the compiler read the block's
      // fields again.
      uint32_t const first = latency & (0u - static_cast<uint32_t>(block.firstLine != currentLine_));
      uint32_t const total = first + latency * block.laterReads;
      currentLine_ = block.lastLine;
      wait.first = static_cast<uint16_t>(first);
      wait.later = static_cast<uint16_t>(latency);
      wait.total = total;
    } else {
      return false;
    }
    return true;
  }
  // The flash interface's settings, line buffer, prefetch buffer and caches, for a snapshot. (The
  // decoded blocks follow from the code and are decoded again.)
  SavedState save() const {
    return saveFields(latency_, prefetch_, icache_, dcache_, accelerated_, currentLine_, prefetched_, prefetchReady_,
                      instructionCache_, dataCache_);
  }
  void restore(SavedState const& saved) {
    restoreFields(saved, latency_, prefetch_, icache_, dcache_, accelerated_, currentLine_, prefetched_,
                  prefetchReady_, instructionCache_, dataCache_);
    instructionCache_.reindex();
    dataCache_.reindex();
    forgetCode();  // the blocks' notes of held lines were of the caches before the restore
  }
  // Which of the block's lines holds the instruction `count` instructions into it.
  unsigned lineOf(uint32_t pc, uint32_t count) const;

 private:
  BlockTiming const& decode(uint32_t pc, uint32_t size);
  void acceleratedStalls(BlockTiming const& block, uint64_t now, FlashWait& wait);
  uint32_t fetchLine(uint32_t line, uint64_t now);
  // True when the cache holds the line; otherwise it is filled, and counted in `heldFills_`.
  template <unsigned Lines>
  bool cached(LineCache<Lines>& cache, uint32_t line) {
    if (cache.access(line)) {
      return true;
    }
    ++heldFills_;
    return false;
  }
  // Notes in the block until when all its lines and literal lines stay held, if they are now.
  void recordHeld(BlockTiming const& block, BlockLines const& lines) const;

  static unsigned slotOf(uint32_t pc) { return (pc >> 1) & (kBlocks - 1); }
  BlockLines& linesOf(BlockTiming const& block) {
    return lines_[&block == &blocks_[kScratch] ? kScratch : slotOf(block.pc)];
  }

  // The state every block start reads first, together.
  uint32_t latency_ = 0;
  bool prefetch_ = false, icache_ = false, dcache_ = false;
  bool accelerated_ = false;  // any of the three
  // Fills of either cache since reset, and a jump past every block's record at each ACR write (the
  // caches may be cleared, or stop being read): a block's record that its lines are held stands
  // while this is below its `heldUntil`. One count for both caches: a record may lapse early, on
  // the other cache's fills, and the block's lines are then looked up again.
  uint64_t heldFills_ = 0;
  // The line the flash interface last delivered to the core, and the next one the prefetch buffer reads.
  uint32_t currentLine_ = UINT32_MAX;
  bool prefetched_ = false;
  uint64_t prefetchReady_ = 0;
  GuestMemory& memory_;
  static constexpr unsigned kInstructionCacheLines = 64, kDataCacheLines = 8;
  LineCache<kInstructionCacheLines> instructionCache_;
  LineCache<kDataCacheLines> dataCache_;
  static constexpr unsigned kBlocks = 4096;
  // Code in RAM may change under the same address: it is priced afresh each time, in the scratch
  // entry after the table. (On the heap: a member aligned to a cache line would pad its owners.)
  static constexpr unsigned kScratch = kBlocks;
  std::vector<BlockTiming> blocks_ = std::vector<BlockTiming>(kBlocks + 1);
  std::vector<BlockLines> lines_ = std::vector<BlockLines>(kBlocks + 1);
};

}  // namespace vboard
