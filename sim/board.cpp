#include "board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "backup_sram.h"
#include "dwt.h"
#include "elf_image.h"
#include "flash_interface.h"
#include "gpio.h"
#include "rcc.h"
#include "store_fast_path.h"
#include "system_control.h"
#include "thumb.h"

namespace vboard {

namespace {

// The memory map. Peripherals add their own blocks (RCC, FLASH, GPIOA-I, BKPSRAM, DWT, SCS) at the
// addresses their classes name; everything else is unmapped and a bus fault.
struct MemoryBlock {
  char const* name;
  uint32_t base;
  uint32_t size;
  uint32_t protection;  // Unicorn protection flags
};
constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 0x100000;
constexpr uint32_t kCcmBase = 0x10000000, kCcmSize = 0x10000;
constexpr uint32_t kSramBase = 0x20000000, kSramSize = 0x20000;  // 112 KB main + 16 KB auxiliary
constexpr MemoryBlock kMemories[] = {
    {"flash", kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC},  // stores set FLASH_SR.PGSERR
    {"flash alias", 0x00000000, kFlashSize, UC_PROT_READ | UC_PROT_EXEC},  // boot from flash
    {"CCM RAM", kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE},  // data bus only: no fetch
    {"SRAM", kSramBase, kSramSize, UC_PROT_ALL},
};

// Unused RAM holds this word from reset, so that the stack's deepest extent can be read back.
constexpr uint32_t kPaint = 0xDEADBEEF;

// QEMU's exception numbers as Unicorn's interrupt hook reports them.
enum QemuException : uint32_t {
  EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_PREFETCH_ABORT = 3, EXCP_DATA_ABORT = 4, EXCP_BKPT = 7,
  EXCP_EXCEPTION_EXIT = 8, EXCP_NOCP = 17, EXCP_INVSTATE = 18, EXCP_UNALIGNED = 22
};

std::string exceptionName(unsigned exception) {
  switch (exception) {
    case 1: return "reset";
    case 2: return "NMI";
    case 3: return "hard fault";
    case 4: return "memory management fault";
    case 5: return "bus fault";
    case 6: return "usage fault";
    case 11: return "SVCall";
    case 12: return "debug monitor";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: return "interrupt " + std::to_string(exception - 16);
  }
}

int ucRegister(Reg r) {
  static constexpr int kIds[] = {
      UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,       UC_ARM_REG_R4,
      UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,       UC_ARM_REG_R9,
      UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,       UC_ARM_REG_LR,
      UC_ARM_REG_PC,   UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,     UC_ARM_REG_PSP,      UC_ARM_REG_PRIMASK,
      UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR};
  auto const index = static_cast<unsigned>(r);
  if (index < static_cast<unsigned>(Reg::S0)) {
    return kIds[index];
  }
  return UC_ARM_REG_S0 + static_cast<int>(index - static_cast<unsigned>(Reg::S0));
}

struct UnicornDeleter {
  void operator()(uc_engine* uc) const { uc_close(uc); }
};

// What a run is bounded by; at most one of the limits besides `endCycle` is set.
struct RunLimit {
  std::optional<Picoseconds> endTime;
  std::optional<uint64_t> endCycle;
  std::optional<uint32_t> address;
  std::function<bool()> const* condition = nullptr;
  uint64_t checkEvery = 0;
  bool singleStep = false;
};

}  // namespace

std::string pinName(uint8_t pin) {
  return std::string("P") + static_cast<char>('A' + pin / 16) + std::to_string(pin % 16);
}

struct Board::State {
  struct Binding {
    State* state;
    Peripheral* peripheral;
  };
  enum class BlockStop { None, Deadline, Straddle, Nocp, RamCode, Unmasked };

  explicit State(BoardOptions o) : options(std::move(o)) { services.recordMmio = options.recordMmio; }

  BoardOptions options;
  Services services;
  ElfImage image;
  bool loaded = false;
  std::vector<uint8_t> flash, flashImage, sram, ccm;

  std::unique_ptr<Rcc> rcc;
  std::unique_ptr<FlashInterface> flashInterface;
  std::array<std::unique_ptr<GpioPort>, 9> gpio;
  std::unique_ptr<BackupSram> backupSram;
  std::unique_ptr<SystemControl> scs;
  std::unique_ptr<Dwt> dwt;
  std::vector<Peripheral*> peripherals;
  std::vector<std::unique_ptr<Binding>> bindings;
  std::unique_ptr<uc_engine, UnicornDeleter> uc;

  // Trap entries (0: the image has no such function).
  uint32_t assertionFailure = 0, assertFunc = 0, exitFunction = 0;
  std::set<uint32_t> breakpoints;
  std::set<uint32_t> exits;  // what Unicorn currently stops at
  std::vector<std::pair<Watchpoint, uc_hook>> watchpoints;

  // Hot state of the block hook.
  uint64_t deadline = 0;
  uint32_t blockStart = 0, blockSize = 0, blockInsns = 0;
  uint32_t blockConsumed = 0;  // instructions of the current block already added to the cycle count
  // Instruction counts of translated blocks in flash, direct-mapped by address.
  struct CountedBlock {
    uint32_t pc = 1, size = 0, instructions = 0;
  };
  std::array<CountedBlock, 4096> counted{};
  uint32_t instructionsIn(uint32_t pc, uint32_t size, uint8_t const* code) {
    if (!code) {
      return 0;
    }
    if (pc >= kCcmBase) {
      return thumb::countInstructions(code, size);  // RAM code may change under the same address
    }
    CountedBlock& entry = counted[(pc >> 1) & (counted.size() - 1)];
    if (entry.pc != pc || entry.size != size) {
      entry = CountedBlock{pc, size, thumb::countInstructions(code, size)};
    }
    return entry.instructions;
  }
  uint32_t accessOffset = 0;   // where in the block the last located access was
  uint64_t exactEnd = UINT64_MAX;  // no block may run past this cycle
  uint32_t straddleAddress = 0;
  bool fpAllowed = false;
  bool pollMask = false;
  BlockStop blockStop = BlockStop::None;
  uint32_t blockStopPc = 0;
  uint32_t nocpAddress = 0;

  // Reported by the other hooks during a slice.
  std::optional<uint32_t> interrupt;
  struct MemoryFault {
    uc_mem_type type;
    uint32_t address;
  };
  std::optional<MemoryFault> memoryFault;
  std::optional<MemoryFault> flashStore;
  uint32_t flashStoreValue = 0;
  std::optional<WatchpointHit> watchHit;
  bool watchStop = false;
  bool conditionDue = false;

  // Where the core stands between slices.
  uint32_t pc = 0;
  uint32_t initialSp = 0;
  std::optional<Trap> trap;
  uint64_t trapCount = 0;
  std::optional<int> exitStatus;
  bool lockedUp = false;
  bool systemResetRequested = false;
  bool ramCodeSeen = false;
  std::string semihostingText;
  std::function<void(std::string const&)> sink;
  std::array<uint64_t, SystemControl::kExceptions> taken{};

  // --- set-up ---
  void validateOptions();
  void buildPeripherals();
  void openCore();
  void powerOn();
  void resetCore();
  void systemReset();

  // --- memory ---
  uint8_t* host(uint32_t address, uint32_t length);
  Peripheral* peripheralAt(uint32_t address) const;
  bool readWord(uint32_t address, uint32_t& word);
  bool writeWord(uint32_t address, uint32_t word);
  std::string cString(uint32_t address);

  // --- registers ---
  uint32_t get(int id) const {
    uint32_t value = 0;
    uc_reg_read(uc.get(), id, &value);
    return value;
  }
  void set(int id, uint32_t value) { uc_reg_write(uc.get(), id, &value); }

  // --- running ---
  RunResult run(RunLimit const& limit);
  void slice();
  void stopBefore(uint32_t address);
  void retranslate();
  uint32_t executedInBlock(uint32_t stopPc);
  void catchUp();
  uint64_t eventCycle() const;
  void refreshDeadline();
  void setExits(std::set<uint32_t> wanted);
  void stepOverExit();
  void afterSlice();

  // --- exceptions ---
  int activePriority() const;
  int executionPriority() const;
  bool takePendingException();
  void raiseFault(unsigned exception, uint32_t cfsrBits, std::optional<uint32_t> address, uint32_t returnAddress);
  void enterException(unsigned exception, uint32_t returnAddress);
  void returnFromException(uint32_t excReturn);
  void lockup(std::string const& why);
  void reportTrap(Trap t);
  bool trapAddress(uint32_t address) const {
    return address == assertionFailure || address == assertFunc || address == exitFunction;
  }
  void trapAt(uint32_t address);

  // --- semihosting ---
  bool semihosting();
  void output(std::string const& text);

  // --- hooks ---
  static void onBlock(uc_engine* uc, uint64_t address, uint32_t size, void* user);
  static void onInterrupt(uc_engine* uc, uint32_t number, void* user);
  static bool onUnmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static bool onFlashStore(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static void onWatch(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static uint64_t onMmioRead(uc_engine* uc, uint64_t offset, unsigned size, void* user);
  static void onMmioWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user);
  void logAccess(bool write, uint32_t address, unsigned size, uint32_t value, Peripheral const& p, uint32_t at);
  // The instruction of the current block that makes this access (Unicorn tells only the block):
  // found by decoding the block's loads and stores against the registers, which hold their values
  // from just before that instruction. Advances the cycle count to it.
  std::optional<std::pair<uint32_t, thumb::Access>> locateAccess(uint32_t address, bool store);
};

// ---------------------------------------------------------------------------------------------
// Set-up

void Board::State::validateOptions() {
  Services scratch;
  Rcc rccProbe(scratch, {});
  std::vector<std::unique_ptr<Peripheral>> probes;
  probes.push_back(std::make_unique<FlashInterface>(scratch));
  probes.push_back(std::make_unique<SystemControl>(scratch));
  probes.push_back(std::make_unique<Dwt>(scratch));
  for (unsigned port = 0; port < 9; ++port) {
    probes.push_back(std::make_unique<GpioPort>(scratch, rccProbe, port));
  }
  for (StuckBit const& s : options.stuck) {
    std::string const name = s.peripheral + "." + s.reg;
    bool found = rccProbe.stick(name, s.bit, s.level);
    for (auto& p : probes) {
      found = found || p->stick(name, s.bit, s.level);
    }
    if (!found || s.bit > 31) {
      throw LoadError("--stuck " + name + ":" + std::to_string(s.bit) + ": no such register bit");
    }
  }
}

void Board::State::buildPeripherals() {
  rcc = std::make_unique<Rcc>(services, options.faults);
  flashInterface = std::make_unique<FlashInterface>(services);
  for (unsigned port = 0; port < 9; ++port) {
    gpio[port] = std::make_unique<GpioPort>(services, *rcc, port);
  }
  backupSram = std::make_unique<BackupSram>(services, *rcc);
  scs = std::make_unique<SystemControl>(services);
  dwt = std::make_unique<Dwt>(services);
  peripherals = {rcc.get(), flashInterface.get(), backupSram.get(), scs.get(), dwt.get()};
  for (auto& port : gpio) {
    peripherals.push_back(port.get());
  }
  for (StuckBit const& s : options.stuck) {
    for (Peripheral* p : peripherals) {
      p->stick(s.peripheral + "." + s.reg, s.bit, s.level);
    }
  }
  rcc->onTreeChange([this] {
    ClockTree const tree = rcc->tree();
    services.clock.setFrequency(std::max<uint32_t>(tree.hclk, 1));
    flashInterface->checkLatency(tree.hclk);
  });
  rcc->onReset([this](Rcc::Offset reg, uint32_t bits) {
    if (reg == Rcc::AHB1RSTR) {
      for (unsigned port = 0; port < 9; ++port) {
        if ((bits >> port) & 1) {
          gpio[port]->resetByRcc();
        }
      }
    }
  });
  scs->onChange([this] {
    fpAllowed = scs->fpAccess();
    deadline = 0;  // re-examine exceptions and the tick at the next block
  });
  scs->onSystemReset([this] {
    systemResetRequested = true;
    deadline = 0;
  });
  scs->onTraceEnable([this](bool on) { dwt->traceEnable(on); });
  scs->currentException([this] { return get(UC_ARM_REG_XPSR) & 0x1FF; });
}

void Board::State::openCore() {
  uc_engine* engine = nullptr;
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &engine) != UC_ERR_OK) {
    throw std::runtime_error("cannot start the Unicorn ARM core");
  }
  uc.reset(engine);
  // Unicorn 2.0.1 runs its Cortex-M33 model whatever model is asked for; the M4's instructions are
  // a subset, and the board supplies the M4's system behaviour itself.
  uc_ctl_set_cpu_model(engine, UC_CPU_ARM_CORTEX_M4);
  uint8_t* const backing[] = {flash.data(), flash.data(), ccm.data(), sram.data()};
  for (size_t i = 0; i < std::size(kMemories); ++i) {
    uc_mem_map_ptr(engine, kMemories[i].base, kMemories[i].size, kMemories[i].protection, backing[i]);
  }
  bindings.clear();
  for (Peripheral* p : peripherals) {
    bindings.push_back(std::make_unique<Binding>(Binding{this, p}));
    uc_mmio_map(engine, p->base(), p->size(), &State::onMmioRead, bindings.back().get(), &State::onMmioWrite,
                bindings.back().get());
  }
  uc_hook hook;
  uc_hook_add(engine, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&State::onBlock), this, 1, 0);
  uc_hook_add(engine, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&State::onInterrupt), this, 1, 0);
  uc_hook_add(engine, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_FETCH_PROT,
              reinterpret_cast<void*>(&State::onUnmapped), this, 1, 0);
  uc_hook_add(engine, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&State::onFlashStore), this, 1, 0);
  uc_ctl_exits_enable(engine);
  exits.clear();
  for (auto& [watch, handle] : watchpoints) {
    int const type = (watch.onRead ? UC_HOOK_MEM_READ : 0) | (watch.onWrite ? UC_HOOK_MEM_WRITE : 0);
    uc_hook_add(engine, &handle, type, reinterpret_cast<void*>(&State::onWatch), this, watch.address,
                watch.address + watch.length - 1);
  }
}

void Board::State::powerOn() {
  services.clock.reset(16000000);
  services.history = History{};
  flash = flashImage;
  sram.assign(kSramSize, 0);
  ccm.assign(kCcmSize, 0);
  for (std::vector<uint8_t>* ram : {&sram, &ccm}) {
    for (size_t i = 0; i + 3 < ram->size(); i += 4) {
      std::memcpy(ram->data() + i, &kPaint, 4);
    }
  }
  for (Segment const& segment : image.segments) {
    if (uint8_t* target = host(segment.address, static_cast<uint32_t>(segment.bytes.size()));
        target && segment.address >= kCcmBase) {
      std::memcpy(target, segment.bytes.data(), segment.bytes.size());
    }
  }
  buildPeripherals();
  openCore();
  counted.fill({});
  trap.reset();
  exitStatus.reset();
  lockedUp = false;
  systemResetRequested = false;
  semihostingText.clear();
  taken.fill(0);
  resetCore();
}

void Board::State::resetCore() {
  uint32_t stack = 0, entry = 0;
  readWord(0, stack);
  readWord(4, entry);
  initialSp = stack;
  set(UC_ARM_REG_CONTROL, 0);
  set(UC_ARM_REG_XPSR, 1u << 24);
  set(UC_ARM_REG_PRIMASK, 0);
  set(UC_ARM_REG_BASEPRI, 0);
  set(UC_ARM_REG_FAULTMASK, 0);
  set(UC_ARM_REG_MSP, stack);
  set(UC_ARM_REG_LR, 0xFFFFFFFF);
  pc = entry & ~1u;
  set(UC_ARM_REG_PC, pc);
  fpAllowed = false;
  blockInsns = 0;
  auto const symbol = [&]() -> std::string {
    for (Symbol const& s : image.symbols) {
      if (s.function && s.address == pc) {
        return " (" + s.name + ")";
      }
    }
    return {};
  }();
  services.report(EventKind::Reset, "reset: SP " + hex32(stack) + ", PC " + hex32(pc) + symbol);
}

void Board::State::systemReset() {
  // SYSRESETREQ: core and peripherals restart; RAM keeps its contents and time runs on.
  systemResetRequested = false;
  services.report(EventKind::Reset, "system reset requested through SCB.AIRCR");
  buildPeripherals();
  services.clock.setFrequency(16000000);
  openCore();
  resetCore();
}

// ---------------------------------------------------------------------------------------------
// Memory

uint8_t* Board::State::host(uint32_t address, uint32_t length) {
  auto const inside = [&](uint32_t base, uint32_t size) {
    return address >= base && length <= size && address - base <= size - length;
  };
  if (inside(kFlashBase, kFlashSize)) return flash.data() + (address - kFlashBase);
  if (inside(0, kFlashSize)) return flash.data() + address;
  if (inside(kSramBase, kSramSize)) return sram.data() + (address - kSramBase);
  if (inside(kCcmBase, kCcmSize)) return ccm.data() + (address - kCcmBase);
  return nullptr;
}

Peripheral* Board::State::peripheralAt(uint32_t address) const {
  for (Peripheral* p : peripherals) {
    if (address >= p->base() && address - p->base() < p->size()) {
      return p;
    }
  }
  return nullptr;
}

bool Board::State::readWord(uint32_t address, uint32_t& word) {
  if (uint8_t const* bytes = host(address, 4)) {
    std::memcpy(&word, bytes, 4);
    return true;
  }
  return false;
}

bool Board::State::writeWord(uint32_t address, uint32_t word) {
  if (address < kSramBase + kSramSize && address >= kCcmBase) {
    if (uint8_t* bytes = host(address, 4)) {
      std::memcpy(bytes, &word, 4);
      return true;
    }
  }
  return false;
}

std::string Board::State::cString(uint32_t address) {
  std::string text;
  for (uint32_t i = 0; i < 1024; ++i) {
    uint8_t const* byte = host(address + i, 1);
    if (!byte || *byte == 0) {
      break;
    }
    text.push_back(static_cast<char>(*byte));
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Hooks

void Board::State::onBlock(uc_engine* engine, uint64_t address, uint32_t size, void* user) {
  State& s = *static_cast<State*>(user);
  s.services.clock.cycles += s.blockInsns - s.blockConsumed;  // the previous block ran to its end
  s.blockInsns = 0;
  s.blockConsumed = 0;
  s.accessOffset = 0;
  auto const pc = static_cast<uint32_t>(address);
  uint8_t const* code = s.host(pc, size);
  auto const stop = [&](BlockStop why) {
    s.blockStop = why;
    s.blockStopPc = pc;
    uc_emu_stop(engine);
  };
  uint32_t const insns = s.instructionsIn(pc, size, code);
  uint64_t& cycles = s.services.clock.cycles;
  if (size == 2 && code && code[0] == 0xFE && code[1] == 0xE7 && s.deadline > cycles) {
    // "b ." spins one cycle per turn until an exception: the turns up to the next event are
    // skipped in one step, which changes nothing but the host time.
    cycles = s.deadline;
  }
  if (cycles >= s.deadline) {
    return stop(BlockStop::Deadline);
  }
  if (cycles + insns > s.exactEnd) {
    // The run must end inside this block: stop before it, then run to that instruction.
    s.straddleAddress = pc + thumb::bytesOf(code, static_cast<uint32_t>(s.exactEnd - cycles));
    return stop(BlockStop::Straddle);
  }
  if (s.pollMask) {
    auto const next = s.scs->highestPending();
    if (!next || s.executionPriority() > s.scs->priority(*next)) {
      return stop(BlockStop::Unmasked);  // taken now, or no longer pending: either way, look again
    }
  }
  if (!s.ramCodeSeen && pc >= kCcmBase) {
    return stop(BlockStop::RamCode);
  }
  if (!s.fpAllowed && code) {
    if (uint32_t const fp = thumb::firstFloatingPoint(code, size, pc); fp && fp != s.nocpAddress) {
      s.nocpAddress = fp;
      return stop(BlockStop::Nocp);
    }
  }
  s.blockStart = pc;
  s.blockSize = size;
  s.blockInsns = insns;
}

void Board::State::onInterrupt(uc_engine* engine, uint32_t number, void* user) {
  State& s = *static_cast<State*>(user);
  s.interrupt = number;
  uc_emu_stop(engine);
}

bool Board::State::onUnmapped(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
  State& s = *static_cast<State*>(user);
  s.memoryFault = MemoryFault{type, static_cast<uint32_t>(address)};
  return false;
}

bool Board::State::onFlashStore(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t value, void* user) {
  State& s = *static_cast<State*>(user);
  s.flashStore = MemoryFault{type, static_cast<uint32_t>(address)};
  s.flashStoreValue = static_cast<uint32_t>(value);
  return false;  // the store does not happen; the run loop steps over it
}

void Board::State::onWatch(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t value, void* user) {
  State& s = *static_cast<State*>(user);
  bool const write = type == UC_MEM_WRITE;
  auto const located = s.locateAccess(static_cast<uint32_t>(address), write);
  s.watchHit = WatchpointHit{static_cast<uint32_t>(address), write, static_cast<uint32_t>(value), s.blockStart,
                             located ? located->first : s.blockStart};
  s.watchStop = true;
  // A stop requested here would leave Unicorn's PC at the block's start with part of the block
  // done: let the block finish and stop at the next one.
  s.deadline = 0;
}

std::optional<std::pair<uint32_t, thumb::Access>> Board::State::locateAccess(uint32_t address, bool store) {
  if (blockInsns == 0) {
    return std::nullopt;
  }
  static constexpr int kIds[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                   UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  uint32_t regs[15] = {};
  void* pointers[15];
  for (unsigned i = 0; i < 15; ++i) {
    pointers[i] = &regs[i];
  }
  uc_reg_read_batch(uc.get(), const_cast<int*>(kIds), pointers, 15);
  uint8_t const* code = host(blockStart, blockSize);
  if (!code) {
    return std::nullopt;
  }
  for (uint32_t offset = accessOffset; offset + 1 < blockSize;) {
    uint32_t const at = blockStart + offset;
    uint32_t const length = thumb::isWide(static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8))) ? 4 : 2;
    if (auto const access = thumb::decodeAccess(code + offset, at, regs);
        access && access->store == store && address - access->address < access->length) {
      accessOffset = offset;
      uint32_t const done = thumb::countInstructions(code, offset);
      if (done > blockConsumed) {
        services.clock.cycles += done - blockConsumed;
        blockConsumed = done;
      }
      return std::make_pair(at, *access);
    }
    offset += length;
  }
  return std::nullopt;
}

void Board::State::logAccess(bool write, uint32_t address, unsigned size, uint32_t value, Peripheral const& p,
                             uint32_t at) {
  if (!services.recordMmio) {
    return;
  }
  if (services.history.mmio.size() >= kMmioLogLimit) {
    ++services.history.mmioDropped;
    return;
  }
  services.history.mmio.push_back(MmioAccess{services.clock.now(), write, address, static_cast<uint8_t>(size),
                                             value, at, p.registerName(address - p.base())});
}

uint64_t Board::State::onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  Binding& b = *static_cast<Binding*>(user);
  State& s = *b.state;
  uint32_t const address = b.peripheral->base() + static_cast<uint32_t>(offset);
  auto const located = s.locateAccess(address, false);
  uint32_t const value = b.peripheral->read(static_cast<uint32_t>(offset), size);
  s.logAccess(false, address, size, value, *b.peripheral, located ? located->first : s.blockStart);
  return value;
}

void Board::State::onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  Binding& b = *static_cast<Binding*>(user);
  State& s = *b.state;
  uint32_t const address = b.peripheral->base() + static_cast<uint32_t>(offset);
  auto const located = s.locateAccess(address, true);
  s.logAccess(true, address, size, static_cast<uint32_t>(value), *b.peripheral,
              located ? located->first : s.blockStart);
  b.peripheral->write(static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
  s.refreshDeadline();
  if (s.conditionDue) {
    s.deadline = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Running

uint64_t Board::State::eventCycle() const {
  uint64_t next = scs->nextTick();
  if (auto const at = rcc->nextEvent()) {
    next = std::min(next, services.clock.cycleAt(*at));
  }
  return next;
}

void Board::State::refreshDeadline() { deadline = std::min(deadline, eventCycle()); }

void Board::State::catchUp() {
  uint64_t const now = services.clock.cycles;
  scs->advanceSysTick(now);
  if (auto const at = rcc->nextEvent(); at && services.clock.cycleAt(*at) <= now) {
    rcc->advance();
  }
}

void Board::State::setExits(std::set<uint32_t> wanted) {
  if (wanted == exits) {
    return;
  }
  std::vector<uint64_t> list(wanted.begin(), wanted.end());
  std::set<uint32_t> changed;
  std::set_symmetric_difference(wanted.begin(), wanted.end(), exits.begin(), exits.end(),
                                std::inserter(changed, changed.end()));
  uc_ctl_set_exits(uc.get(), list.data(), list.size());
  for (uint32_t address : changed) {
    uc_ctl_remove_cache(uc.get(), address, address + 4);  // retranslate with or without the stop
  }
  exits = std::move(wanted);
}

// Drops every translated block. (Unicorn's full flush clears its whole 1 GB code buffer: far slower.)
void Board::State::retranslate() {
  for (MemoryBlock const& block : kMemories) {
    uc_ctl_remove_cache(uc.get(), block.base, uint64_t{block.base} + block.size);
  }
}

uint32_t Board::State::executedInBlock(uint32_t stopPc) {
  if (blockInsns == 0) {
    return 0;
  }
  if (stopPc >= blockStart && stopPc < blockStart + blockSize) {
    uint8_t const* code = host(blockStart, blockSize);
    return code ? thumb::countInstructions(code, stopPc - blockStart) : 0;
  }
  return blockInsns;  // the block was left: it ran to its end
}

// Runs the core from `pc` until a block hook stop, an exception, a fault or an exit. (Unicorn's own
// instruction count is not used: in 2.0.1 it misses blocks translated before it, and dropping its
// hook afterwards flushes every translation, clearing a 1 GB buffer.)
void Board::State::slice() {
  blockStop = BlockStop::None;
  interrupt.reset();
  memoryFault.reset();
  flashStore.reset();
  watchStop = false;
  blockInsns = 0;
  blockConsumed = 0;
  uc_err const error = uc_emu_start(uc.get(), pc | 1u, 0, 0, 0);
  // After a stop requested by the block hook Unicorn's PC may be stale: the hook knows the truth.
  uint32_t stopPc = blockStop != BlockStop::None ? blockStopPc : get(UC_ARM_REG_PC);
  // After a data fault or a refused store into flash Unicorn's PC is the block's start, with the
  // block's earlier instructions done: the access itself tells which instruction made it.
  std::optional<std::pair<uint32_t, thumb::Access>> located;
  bool const dataFault = memoryFault && memoryFault->type != UC_MEM_FETCH_UNMAPPED && memoryFault->type != UC_MEM_FETCH_PROT;
  if (dataFault || flashStore) {
    MemoryFault const& access = flashStore ? *flashStore : *memoryFault;
    located = locateAccess(access.address, access.type == UC_MEM_WRITE_UNMAPPED || access.type == UC_MEM_WRITE_PROT);
    if (located) {
      stopPc = located->first;
    }
  }
  uint32_t const executed = executedInBlock(stopPc);
  services.clock.cycles += executed > blockConsumed ? executed - blockConsumed : 0;
  blockInsns = 0;
  blockConsumed = 0;
  pc = stopPc;
  if (flashStore) {
    uint32_t const address = flashStore->address;
    flashStore.reset();
    flashInterface->storeIntoFlash();
    services.report(EventKind::FlashStore, "store of " + hex32(flashStoreValue) + " into flash at " + hex32(address) +
                                               " by the instruction at " + hex32(pc) +
                                               ": nothing changed, FLASH.SR.PGSERR set");
    if (!located) {
      lockup("store into flash at " + hex32(address) + " from an instruction the board cannot step over");
      return;
    }
    thumb::Access const& access = located->second;
    if (access.writeback >= 0) {
      set(access.writeback == 13 ? UC_ARM_REG_SP : access.writeback == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + access.writeback,
          access.writebackValue);
    }
    pc += access.size;  // the store completes without effect
    set(UC_ARM_REG_PC, pc);
    services.clock.cycles += 1;
    return;
  }
  if (error != UC_ERR_OK) {
    interrupt.reset();
    if (!memoryFault && error != UC_ERR_INSN_INVALID) {
      lockup(std::string("emulator error: ") + uc_strerror(error));
      return;
    }
    if (error == UC_ERR_INSN_INVALID) {
      raiseFault(SystemControl::UsageFault, SystemControl::UNDEFINSTR, std::nullopt, pc);
      return;
    }
  }
  if (memoryFault) {
    MemoryFault const fault = *memoryFault;
    if (fault.type == UC_MEM_FETCH_UNMAPPED || fault.type == UC_MEM_FETCH_PROT) {
      raiseFault(SystemControl::BusFault, SystemControl::IBUSERR, std::nullopt, fault.address);
    } else {
      raiseFault(SystemControl::BusFault, SystemControl::PRECISERR | SystemControl::BFARVALID, fault.address, pc);
    }
    return;
  }
  if (interrupt) {
    uint32_t const xpsr = get(UC_ARM_REG_XPSR);
    switch (*interrupt) {
      case EXCP_SWI:
        raiseFault(SystemControl::SVCall, 0, std::nullopt, pc);
        break;
      case EXCP_BKPT:
        if (!semihosting()) {
          scs->recordHardFault(SystemControl::DEBUGEVT);
          raiseFault(SystemControl::HardFault, 0, std::nullopt, pc);
        }
        break;
      case EXCP_EXCEPTION_EXIT:
        if ((xpsr & 0x1FF) == 0) {
          // Thread mode: a branch into the execute-never system region.
          raiseFault(SystemControl::MemManage, SystemControl::IACCVIOL, std::nullopt, pc);
        } else {
          returnFromException(pc | 1u);
        }
        break;
      case EXCP_UDEF:
        raiseFault(SystemControl::UsageFault, SystemControl::UNDEFINSTR, std::nullopt, pc);
        break;
      case EXCP_NOCP:
        raiseFault(SystemControl::UsageFault, SystemControl::NOCP, std::nullopt, pc);
        break;
      case EXCP_INVSTATE:
        raiseFault(SystemControl::UsageFault, SystemControl::INVSTATE, std::nullopt, pc);
        break;
      case EXCP_UNALIGNED:
        raiseFault(SystemControl::UsageFault, SystemControl::UNALIGNED, std::nullopt, pc);
        break;
      case EXCP_PREFETCH_ABORT:
        raiseFault(SystemControl::BusFault, SystemControl::IBUSERR, std::nullopt, pc);
        break;
      case EXCP_DATA_ABORT:
        raiseFault(SystemControl::BusFault, SystemControl::PRECISERR, std::nullopt, pc);
        break;
      default:
        lockup("unexpected core exception " + std::to_string(*interrupt) + " at " + hex32(pc));
        break;
    }
  }
}

void Board::State::stepOverExit() {
  std::set<uint32_t> without = exits;
  without.erase(pc);
  std::set<uint32_t> const restore = exits;
  setExits(without);
  deadline = exactEnd = services.clock.cycles + 1;
  slice();
  afterSlice();
  setExits(restore);
}

// Runs until the core reaches `address` (an instruction of the block it stands at) or something
// stops it before.
void Board::State::stopBefore(uint32_t address) {
  std::set<uint32_t> const restore = exits;
  std::set<uint32_t> with = exits;
  with.insert(address);
  setExits(with);
  deadline = exactEnd = UINT64_MAX;
  slice();
  setExits(restore);
}

RunResult Board::State::run(RunLimit const& limit) {
  uint64_t const startCycles = services.clock.cycles;
  uint64_t const trapsBefore = trapCount;
  conditionDue = limit.condition != nullptr;
  auto const result = [&](StopReason reason) {
    conditionDue = false;
    return RunResult{reason, services.clock.cycles - startCycles, pc};
  };
  std::set<uint32_t> wanted = breakpoints;
  for (uint32_t address : {assertionFailure, assertFunc, exitFunction}) {
    if (address) {
      wanted.insert(address);
    }
  }
  if (limit.address) {
    wanted.insert(*limit.address);
  }
  setExits(wanted);
  bool started = false;
  for (;;) {
    catchUp();
    if (systemResetRequested) {
      systemReset();
    }
    if (lockedUp) return result(StopReason::Lockup);
    if (exitStatus) return result(StopReason::Exit);
    if (trapCount != trapsBefore) return result(StopReason::Trap);
    if (watchStop) {
      watchStop = false;
      return result(StopReason::Watchpoint);
    }
    if (started) {
      if (limit.address && pc == *limit.address) return result(StopReason::Address);
      if (breakpoints.count(pc)) return result(StopReason::Breakpoint);
      if (limit.singleStep) return result(StopReason::Limit);
    }
    uint64_t endCycle = UINT64_MAX;
    if (limit.endCycle) {
      endCycle = *limit.endCycle;
    } else if (limit.endTime) {
      endCycle = services.clock.cycleAt(*limit.endTime);
    }
    uint64_t const now = services.clock.cycles;
    if (now >= endCycle) {
      return result(StopReason::Limit);
    }
    started = true;
    if (takePendingException()) {
      continue;
    }
    if (limit.condition && (*limit.condition)()) {
      return result(StopReason::Condition);
    }
    // A pending exception held back by PRIMASK, BASEPRI or FAULTMASK is watched for at every block.
    auto const next = scs->highestPending();
    pollMask = next && scs->priority(*next) < activePriority();
    if (exits.count(pc)) {
      stepOverExit();  // leave a breakpoint, trap entry or target address behind
      continue;
    }
    uint64_t target = std::min(eventCycle(), endCycle);
    if (limit.condition) {
      target = std::min(target, now + limit.checkEvery);
    }
    deadline = std::max(target, now + 1);
    exactEnd = endCycle;  // the run's own limit is kept to the instruction
    slice();
    afterSlice();
  }
}

void Board::State::afterSlice() {
  if (blockStop == BlockStop::Straddle) {
    stopBefore(straddleAddress);
    afterSlice();
  } else if (blockStop == BlockStop::Nocp) {
    // Run up to the floating-point instruction, then fault on it as the core does without CP10/CP11.
    if (nocpAddress != pc) {
      stopBefore(nocpAddress);
    }
    if (pc == nocpAddress && !scs->fpAccess()) {
      raiseFault(SystemControl::UsageFault, SystemControl::NOCP, std::nullopt, pc);
    }
    nocpAddress = 0;
  } else if (blockStop == BlockStop::RamCode) {
    ramCodeSeen = true;
    fastpath::disable();
    // Protection changes flush Unicorn's TLB: stores into RAM are checked for code from now on.
    uc_mem_protect(uc.get(), kSramBase, kSramSize, UC_PROT_ALL);
    uc_mem_protect(uc.get(), kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE);
  } else if (blockStop == BlockStop::None && !interrupt && !memoryFault && !lockedUp && trapAddress(pc)) {
    trapAt(pc);  // arrived at AssertionFailure, __assert_func or _exit by executing
  }
}

// ---------------------------------------------------------------------------------------------
// Exceptions

int Board::State::activePriority() const {
  int priority = 256;
  for (unsigned e = 1; e < SystemControl::kExceptions; ++e) {
    if (scs->active(e)) {
      priority = std::min(priority, scs->priority(e));
    }
  }
  return priority;
}

int Board::State::executionPriority() const {
  int priority = activePriority();
  uint32_t const basepri = get(UC_ARM_REG_BASEPRI) & 0xF0;
  if (basepri) {
    priority = std::min(priority, scs->groupPriority(basepri));
  }
  if (get(UC_ARM_REG_PRIMASK) & 1) {
    priority = std::min(priority, 0);
  }
  if (get(UC_ARM_REG_FAULTMASK) & 1) {
    priority = std::min(priority, -1);
  }
  return priority;
}

bool Board::State::takePendingException() {
  auto const next = scs->highestPending();
  if (!next || scs->priority(*next) >= executionPriority()) {
    return false;
  }
  enterException(*next, pc);
  return true;
}

void Board::State::raiseFault(unsigned exception, uint32_t cfsrBits, std::optional<uint32_t> address,
                              uint32_t returnAddress) {
  if (cfsrBits) {
    scs->recordFault(cfsrBits, address);
  }
  int const current = executionPriority();
  bool const configurable = exception >= SystemControl::MemManage && exception <= SystemControl::UsageFault;
  if ((configurable && !scs->enabled(exception)) || scs->priority(exception) >= current) {
    if (exception == SystemControl::HardFault || current < 0) {
      lockup("fault (" + exceptionName(exception) + ") at " + hex32(returnAddress) +
             " while the core cannot take it (execution priority " + std::to_string(current) + ")");
      return;
    }
    scs->recordHardFault(SystemControl::FORCED);
    exception = SystemControl::HardFault;
  }
  scs->pend(exception);
  enterException(exception, returnAddress);
}

void Board::State::enterException(unsigned exception, uint32_t returnAddress) {
  uint32_t const xpsr = get(UC_ARM_REG_XPSR);
  uint32_t const control = get(UC_ARM_REG_CONTROL);
  bool const thread = (xpsr & 0x1FF) == 0;
  bool const process = thread && (control & 2);
  bool const fpFrame = (control & 4) && scs->fpAutoStacking();
  uint32_t const sp = get(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  uint32_t const frameSize = fpFrame ? 0x68 : 0x20;
  bool const realign = scs->stackAlign8() && (sp & 4);
  uint32_t const frame = (sp - frameSize) & ~(realign ? 4u : 0u);
  uint32_t const words[8] = {get(UC_ARM_REG_R0), get(UC_ARM_REG_R1), get(UC_ARM_REG_R2), get(UC_ARM_REG_R3),
                             get(UC_ARM_REG_R12), get(UC_ARM_REG_LR), returnAddress,
                             (xpsr & ~(1u << 9)) | (realign ? 1u << 9 : 0)};
  bool stacked = true;
  for (unsigned i = 0; i < 8; ++i) {
    stacked = writeWord(frame + 4 * i, words[i]) && stacked;
  }
  if (fpFrame) {
    for (unsigned i = 0; i < 16; ++i) {
      stacked = writeWord(frame + 0x20 + 4 * i, get(UC_ARM_REG_S0 + static_cast<int>(i))) && stacked;
    }
    stacked = writeWord(frame + 0x60, get(UC_ARM_REG_FPSCR)) && stacked;
  }
  if (!stacked) {
    lockup("exception entry (" + exceptionName(exception) + ") cannot stack at " + hex32(frame));
    return;
  }
  set(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frame);
  set(UC_ARM_REG_CONTROL, control & ~6u);  // handler: main stack, no floating-point context yet
  set(UC_ARM_REG_LR, 0xFFFFFFE1u | (fpFrame ? 0 : 0x10u) | (thread ? 8u : 0) | (process ? 4u : 0));
  set(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u) | (1u << 24) | exception);
  uint32_t vector = 0;
  readWord(scs->vectorTable() + 4 * exception, vector);
  pc = vector & ~1u;
  set(UC_ARM_REG_PC, pc);
  scs->activate(exception);
  ++taken[exception];
  bool const fault = exception >= SystemControl::Nmi && exception <= SystemControl::UsageFault;
  uint8_t const* first = host(pc, 2);
  bool const endless = first && first[0] == 0xFE && first[1] == 0xE7;  // "b .": a default handler
  if (fault || endless) {
    Trap t;
    t.kind = TrapKind::Exception;
    t.exception = exception;
    t.returnAddress = returnAddress;
    t.cfsr = scs->cfsr();
    t.hfsr = scs->hfsr();
    t.faultAddress = scs->faultAddress();
    auto const handler = std::find_if(image.symbols.begin(), image.symbols.end(),
                                      [&](Symbol const& s) { return s.function && s.address == pc; });
    t.handler = handler != image.symbols.end() ? handler->name : hex32(pc);
    t.description = t.handler + " entered: " + exceptionName(exception) + ", return address " + hex32(returnAddress);
    if (t.faultAddress) {
      t.description += ", fault address " + hex32(*t.faultAddress);
    }
    if (t.cfsr) {
      t.description += ", CFSR " + hex32(t.cfsr);
    }
    if (t.hfsr) {
      t.description += ", HFSR " + hex32(t.hfsr);
    }
    reportTrap(std::move(t));
  }
}

void Board::State::returnFromException(uint32_t excReturn) {
  uint32_t const xpsr = get(UC_ARM_REG_XPSR);
  unsigned const returning = xpsr & 0x1FF;
  bool const toThread = excReturn & 8;
  bool const process = excReturn & 4;
  bool const fpFrame = !(excReturn & 0x10);
  unsigned const kind = excReturn & 0xF;
  if ((kind != 0x1 && kind != 0x9 && kind != 0xD) || (excReturn >> 5) != 0x7FFFFFF ||
      (toThread && scs->activeCount() > 1)) {
    raiseFault(SystemControl::UsageFault, SystemControl::INVPC, std::nullopt, excReturn);
    return;
  }
  scs->deactivate(returning);
  uint32_t const frame = get(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  uint32_t words[8] = {};
  bool ok = true;
  for (unsigned i = 0; i < 8; ++i) {
    ok = readWord(frame + 4 * i, words[i]) && ok;
  }
  std::array<uint32_t, 17> fp{};
  if (fpFrame) {
    for (unsigned i = 0; i < 17; ++i) {
      ok = readWord(frame + 0x20 + 4 * i, fp[i]) && ok;
    }
  }
  if (!ok) {
    lockup("exception return cannot unstack from " + hex32(frame));
    return;
  }
  static constexpr int kFrameRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                        UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (unsigned i = 0; i < 6; ++i) {
    set(kFrameRegs[i], words[i]);
  }
  if (fpFrame) {
    for (unsigned i = 0; i < 16; ++i) {
      set(UC_ARM_REG_S0 + static_cast<int>(i), fp[i]);
    }
    set(UC_ARM_REG_FPSCR, fp[16]);
  }
  uint32_t const stackedXpsr = words[7];
  uint32_t const size = (fpFrame ? 0x68 : 0x20) + ((stackedXpsr >> 9) & 1 ? 4 : 0);
  set(process ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frame + size);
  set(UC_ARM_REG_XPSR, stackedXpsr & ~(1u << 9));  // flags, IT state and the interrupted IPSR
  uint32_t const control = get(UC_ARM_REG_CONTROL);
  set(UC_ARM_REG_CONTROL, (control & ~6u) | (fpFrame ? 4u : 0) | (toThread && process ? 2u : 0));
  pc = words[6] & ~1u;
  set(UC_ARM_REG_PC, pc);
}

void Board::State::lockup(std::string const& why) {
  lockedUp = true;
  Trap t;
  t.kind = TrapKind::Lockup;
  t.pc = pc;
  t.description = "lockup: " + why;
  reportTrap(std::move(t));
}

void Board::State::reportTrap(Trap t) {
  t.time = services.clock.now();
  if (t.kind != TrapKind::Lockup) {
    t.pc = pc;
  }
  services.report(EventKind::Trap, t.description);
  trap = std::move(t);
  ++trapCount;
}

void Board::State::trapAt(uint32_t address) {
  Trap t;
  if (address == assertionFailure) {
    t.kind = TrapKind::AssertionFailure;
    t.file = cString(get(UC_ARM_REG_R0));
    t.line = get(UC_ARM_REG_R1);
    t.description = "AssertionFailure(\"" + t.file + "\", " + std::to_string(t.line) + ")";
  } else if (address == assertFunc) {
    t.kind = TrapKind::AssertFunc;
    t.file = cString(get(UC_ARM_REG_R0));
    t.line = get(UC_ARM_REG_R1);
    t.function = get(UC_ARM_REG_R2) ? cString(get(UC_ARM_REG_R2)) : "";
    t.expression = cString(get(UC_ARM_REG_R3));
    t.description = "__assert_func: \"" + t.expression + "\" failed in " +
                    (t.function.empty() ? std::string("?") : t.function) + " at \"" + t.file + "\" line " +
                    std::to_string(t.line);
  } else {
    t.kind = TrapKind::Exit;
    t.status = static_cast<int>(get(UC_ARM_REG_R0));
    t.description = "_exit(" + std::to_string(t.status) + ")";
  }
  reportTrap(std::move(t));
}

// ---------------------------------------------------------------------------------------------
// Semihosting (BKPT 0xAB): the operations test and benchmark images use.

void Board::State::output(std::string const& text) {
  semihostingText += text;
  if (sink) {
    sink(text);
  }
}

bool Board::State::semihosting() {
  uint8_t const* instruction = host(pc, 2);
  if (!instruction || instruction[0] != 0xAB || instruction[1] != 0xBE) {
    return false;
  }
  uint32_t const operation = get(UC_ARM_REG_R0);
  uint32_t const argument = get(UC_ARM_REG_R1);
  auto const field = [&](unsigned i) {
    uint32_t word = 0;
    readWord(argument + 4 * i, word);
    return word;
  };
  uint32_t result = 0;
  switch (operation) {
    case 0x01: {  // SYS_OPEN: only the console ":tt"
      uint32_t const mode = field(1);
      result = cString(field(0)) == ":tt" ? (mode < 4 ? 0 : mode < 8 ? 1 : 2) : 0xFFFFFFFF;
      break;
    }
    case 0x02: result = 0; break;  // SYS_CLOSE
    case 0x03: {                    // SYS_WRITEC
      uint8_t const* c = host(argument, 1);
      output(std::string(1, c ? static_cast<char>(*c) : '?'));
      break;
    }
    case 0x04: output(cString(argument)); break;  // SYS_WRITE0
    case 0x05: {                                    // SYS_WRITE: handle, buffer, length
      uint32_t const buffer = field(1), length = field(2);
      uint8_t const* bytes = host(buffer, length);
      if (bytes) {
        output(std::string(reinterpret_cast<char const*>(bytes), length));
      }
      result = bytes ? 0 : length;
      break;
    }
    case 0x06: result = field(2); break;  // SYS_READ: nothing to read
    case 0x09: result = 1; break;          // SYS_ISTTY
    case 0x10: result = static_cast<uint32_t>(services.clock.now() / milliseconds(10)); break;  // SYS_CLOCK
    case 0x11: result = 0; break;          // SYS_TIME: the board has no calendar
    case 0x13: result = 0; break;          // SYS_ERRNO
    case 0x18:                             // SYS_EXIT: reason code in r1
    case 0x20: {                           // SYS_EXIT_EXTENDED: r1 -> {reason, subcode}
      uint32_t const reason = operation == 0x18 ? argument : field(0);
      int status = reason == 0x20026 ? 0 : 1;  // ADP_Stopped_ApplicationExit
      if (operation == 0x20 && reason == 0x20026) {
        status = static_cast<int>(field(1));
      }
      exitStatus = status;
      services.report(EventKind::Semihosting, "semihosting exit, status " + std::to_string(status));
      return true;
    }
    case 0x30: {  // SYS_ELAPSED: 64-bit cycle count
      uint64_t const cycles = services.clock.cycles;
      writeWord(argument, static_cast<uint32_t>(cycles));
      writeWord(argument + 4, static_cast<uint32_t>(cycles >> 32));
      break;
    }
    case 0x31: result = rcc->tree().hclk; break;  // SYS_TICKFREQ
    default:
      services.report(EventKind::BoardError, "semihosting operation " + hex32(operation) + " not supported");
      result = 0xFFFFFFFF;
      break;
  }
  set(UC_ARM_REG_R0, result);
  pc += 2;
  set(UC_ARM_REG_PC, pc);
  services.clock.cycles += 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Board

Board::Board(BoardOptions options) : state_(std::make_unique<State>(std::move(options))) {
  state_->validateOptions();
  state_->flashImage.assign(kFlashSize, 0xFF);
  state_->powerOn();
}

Board::~Board() = default;

void Board::load(std::string const& elfPath) {
  ElfImage image = readElf(elfPath);
  std::vector<uint8_t> flashImage(kFlashSize, 0xFF);
  for (Segment const& segment : image.segments) {
    auto const size = static_cast<uint32_t>(segment.bytes.size());
    auto const inside = [&](uint32_t base, uint32_t length) {
      return segment.address >= base && size <= length && segment.address - base <= length - size;
    };
    if (inside(kFlashBase, kFlashSize)) {
      std::memcpy(flashImage.data() + (segment.address - kFlashBase), segment.bytes.data(), size);
    } else if (!inside(kSramBase, kSramSize) && !inside(kCcmBase, kCcmSize)) {
      throw LoadError(elfPath + ": segment at " + hex32(segment.address) + " (" + std::to_string(size) +
                      " bytes) lies outside flash and RAM");
    }
  }
  State& s = *state_;
  s.image = std::move(image);
  s.flashImage = std::move(flashImage);
  s.loaded = true;
  s.assertionFailure = symbol("AssertionFailure").value_or(0);
  s.assertFunc = symbol("__assert_func").value_or(0);
  s.exitFunction = symbol("_exit").value_or(0);
  reset();
}

void Board::reset() { state_->powerOn(); }

RunResult Board::runFor(Picoseconds duration) {
  RunLimit limit;
  limit.endTime = now() + duration;
  return state_->run(limit);
}

RunResult Board::runInstructions(uint64_t count) {
  RunLimit limit;
  limit.endCycle = cycles() + count;
  return state_->run(limit);
}

RunResult Board::runUntil(uint32_t address, Picoseconds limitTime) {
  RunLimit limit;
  limit.endTime = now() + limitTime;
  limit.address = address & ~1u;
  return state_->run(limit);
}

RunResult Board::runUntil(std::function<bool()> const& condition, Picoseconds limitTime, uint64_t checkEvery) {
  RunLimit limit;
  limit.endTime = now() + limitTime;
  limit.condition = &condition;
  limit.checkEvery = std::max<uint64_t>(checkEvery, 1);
  return state_->run(limit);
}

RunResult Board::step() {
  RunLimit limit;
  limit.endCycle = cycles() + 1;
  limit.singleStep = true;
  return state_->run(limit);
}

void Board::addBreakpoint(uint32_t address) { state_->breakpoints.insert(address & ~1u); }
void Board::removeBreakpoint(uint32_t address) { state_->breakpoints.erase(address & ~1u); }

void Board::addWatchpoint(Watchpoint const& watchpoint) {
  State& s = *state_;
  uc_hook handle = 0;
  int const type = (watchpoint.onRead ? UC_HOOK_MEM_READ : 0) | (watchpoint.onWrite ? UC_HOOK_MEM_WRITE : 0);
  uc_hook_add(s.uc.get(), &handle, type, reinterpret_cast<void*>(&State::onWatch), &s, watchpoint.address,
              watchpoint.address + std::max<uint32_t>(watchpoint.length, 1) - 1);
  s.watchpoints.emplace_back(watchpoint, handle);
  s.retranslate();  // blocks translated before the hook would not see it
}

void Board::removeWatchpoint(uint32_t address) {
  State& s = *state_;
  for (auto it = s.watchpoints.begin(); it != s.watchpoints.end();) {
    if (it->first.address == address) {
      uc_hook_del(s.uc.get(), it->second);
      it = s.watchpoints.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<WatchpointHit> Board::lastWatchpointHit() const { return state_->watchHit; }

Picoseconds Board::now() const { return state_->services.clock.now(); }
uint64_t Board::cycles() const { return state_->services.clock.cycles; }
ClockTree Board::clocks() const { return state_->rcc->tree(); }

bool Board::mapped(uint32_t address) const {
  return state_->host(address, 1) != nullptr || state_->peripheralAt(address) != nullptr;
}

std::vector<uint8_t> Board::readMemory(uint32_t address, uint32_t length) const {
  State& s = *state_;
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t const at = address + i;
    if (uint8_t const* byte = s.host(at, 1)) {
      bytes[i] = *byte;
    } else if (Peripheral const* p = s.peripheralAt(at)) {
      bytes[i] = static_cast<uint8_t>(p->peek((at - p->base()) & ~3u) >> (8 * (at & 3)));
    } else {
      throw std::out_of_range("read of unmapped address " + hex32(at));
    }
  }
  return bytes;
}

uint32_t Board::read32(uint32_t address) const {
  auto const b = readMemory(address, 4);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint16_t Board::read16(uint32_t address) const {
  auto const b = readMemory(address, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint8_t Board::read8(uint32_t address) const { return readMemory(address, 1)[0]; }

std::string Board::readString(uint32_t address, uint32_t maxLength) const {
  std::string text;
  for (uint32_t i = 0; i < maxLength; ++i) {
    char const c = static_cast<char>(read8(address + i));
    if (c == 0) {
      break;
    }
    text.push_back(c);
  }
  return text;
}

void Board::write32(uint32_t address, uint32_t value) {
  State& s = *state_;
  if (Peripheral* p = s.peripheralAt(address)) {
    p->write(address - p->base(), 4, value);
    s.refreshDeadline();
    return;
  }
  writeMemory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

void Board::writeMemory(uint32_t address, std::vector<uint8_t> const& bytes) {
  State& s = *state_;
  uint8_t* target = s.host(address, static_cast<uint32_t>(bytes.size()));
  if (!target) {
    throw std::out_of_range("write of unmapped or non-memory address " + hex32(address));
  }
  std::memcpy(target, bytes.data(), bytes.size());
  if (address < kCcmBase) {
    // A probe programming flash: the image changes, and so must every translation of it.
    std::memcpy(s.flashImage.data() + ((address - (address >= kFlashBase ? kFlashBase : 0))), bytes.data(),
                bytes.size());
    uc_ctl_remove_cache(s.uc.get(), address, address + bytes.size());
    s.counted.fill({});
  }
}

uint32_t Board::reg(Reg r) const {
  if (r == Reg::PC) {
    return state_->pc;
  }
  return state_->get(ucRegister(r));
}

void Board::setReg(Reg r, uint32_t value) {
  if (r == Reg::PC) {
    state_->pc = value & ~1u;
  }
  state_->set(ucRegister(r), r == Reg::PC ? value & ~1u : value);
}

std::optional<uint32_t> Board::symbol(std::string const& name) const {
  for (Symbol const& s : state_->image.symbols) {
    if (s.name == name || s.rawName == name ||
        (s.function && s.name.size() > name.size() && s.name.compare(0, name.size(), name) == 0 &&
         s.name[name.size()] == '(')) {
      return s.address;
    }
  }
  return std::nullopt;
}

std::optional<Symbol> Board::symbolAt(uint32_t address) const {
  for (Symbol const& s : state_->image.symbols) {
    if (address >= s.address && address - s.address < std::max<uint32_t>(s.size, 1)) {
      return s;
    }
  }
  return std::nullopt;
}

std::vector<Symbol> const& Board::symbols() const { return state_->image.symbols; }

std::vector<PinEdge> const& Board::pinEdges() const { return state_->services.history.edges; }

bool Board::pinHigh(uint8_t pin) const { return pin < 144 && state_->gpio[pin / 16]->high(pin % 16); }

std::vector<MmioAccess> const& Board::mmioLog() const { return state_->services.history.mmio; }
uint64_t Board::mmioLogDropped() const { return state_->services.history.mmioDropped; }
std::vector<Event> const& Board::events() const { return state_->services.history.events; }
std::optional<Trap> Board::lastTrap() const { return state_->trap; }
std::string const& Board::semihostingOutput() const { return state_->semihostingText; }
std::optional<int> Board::exitStatus() const { return state_->exitStatus; }

uint64_t Board::exceptionsTaken(unsigned exception) const {
  return exception < SystemControl::kExceptions ? state_->taken[exception] : 0;
}

uint32_t Board::peakStackDepth() const {
  State& s = *state_;
  uint32_t const top = s.initialSp;
  uint32_t bottom = kSramBase;
  for (char const* name : {"_ebss", "end"}) {
    if (auto const address = symbol(name); address && *address >= kSramBase && *address < top) {
      bottom = *address;
      break;
    }
  }
  for (uint32_t address = (bottom + 3) & ~3u; address + 4 <= top; address += 4) {
    uint32_t word = 0;
    if (s.readWord(address, word) && word != kPaint) {
      return top - address;
    }
  }
  return 0;
}

void Board::setOutputSink(std::function<void(std::string const&)> sink) { state_->sink = std::move(sink); }

}  // namespace vboard
