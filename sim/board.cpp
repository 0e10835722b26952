/*
 * Puts one interface in front of the simulated machine: loading an image, running it, looking into
 * it and changing it from outside. Every forward run is turned into a RunLimit and goes through
 * run(), which hands it to the history if one is kept and to the machine if not. Changes from
 * outside are recorded in the history before they are applied, and a replay applies them again
 * through applyInput. Power-on and a restored state begin a new timeline, so both restart the
 * history. Most other methods only pass a question on to the machine.
 */
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "coverage_run.h"
#include "elf_image.h"
#include "machine.h"
#include "output_file.h"
#include "state_file.h"
#include "time_travel.h"

namespace vboard {

namespace {

// The changes made to the board from outside, as the history replays them too.
void writeInto(Machine& m, uint32_t address, std::vector<uint8_t> const& bytes) {
  // Peripherals come first because their bytes must go through write(), as register accesses, and
  // not be copied.
  if (Peripheral* p = m.memoryMap.peripheralAt(address)) {
    uint32_t const offset = address - p->base();
    for (uint32_t at = 0; at < bytes.size();) {
      // The widest access that is aligned and fits what is left.
      uint32_t const here = offset + at;
      size_t const left = bytes.size() - at;
      // Seven bytes at offset 2 go out as a halfword at 2, a word at 4 and a byte at 8.
      uint32_t const width = here % 4 == 0 && left >= 4 ? 4 : here % 2 == 0 && left >= 2 ? 2 : 1;
      uint32_t value = 0;
      for (uint32_t i = 0; i < width; ++i) {
        value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
      }
      p->write(offset + at, width, value);
      at += width;
    }
    // Called once for the whole block, after its last access.
    m.peripheralWritten();
    return;
  }
  // The pointer is not checked here: writeMemory has made sure that host() covers the whole length
  // before the write is recorded or applied.
  std::memcpy(m.memory.host(address, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
  // Below kCcmBase lies flash, at its own address or at its alias from 0: kFlashBase + 0x100 and
  // 0x100 both change image byte 0x100.
  if (address < kCcmBase) {
    // A probe programming flash: the image changes, and so must every translation of it.
    std::memcpy(m.memory.flashImage().data() + (address - (address >= kFlashBase ? kFlashBase : 0)), bytes.data(),
                bytes.size());
    m.core.codeChanged(address, static_cast<uint32_t>(bytes.size()));
    m.memory.flashProgrammed();
  }
}

// The replay counterpart of writeMemory, setReg, debuggerAttached and receiveSerial. A new kind of
// Input needs a branch here, since one that matches none is passed over silently.
void applyInput(Machine& m, Input const& in) {
  if (auto const* write = std::get_if<MemoryWrite>(&in)) {
    writeInto(m, write->address, write->bytes);
  } else if (auto const* reg = std::get_if<RegisterWrite>(&in)) {
    m.core.setReg(reg->reg, reg->value);
  } else if (auto const* presence = std::get_if<DebuggerPresence>(&in)) {
    m.debuggerAttached(presence->attached);
  } else if (auto const* feed = std::get_if<SerialFeed>(&in)) {
    m.platform->feedSerial(feed->bytes);
  }
}

}  // namespace

// Pin 87 gives 87 / 16 = 5, the letter F, and 87 % 16 = 7: "PF7".
std::string pinName(uint8_t pin) {
  return std::string("P") + static_cast<char>('A' + pin / 16) + std::to_string(pin % 16);
}

Board::Board(BoardOptions options)
    : machine_(std::make_unique<Machine>(std::move(options))), coverage_(CoverageRun::fromEnvironment(*this)) {}

Board::~Board() { coverage_.reset(); }  // while the machine it reads is still there

// Every segment is checked before the machine is touched, so an image that is refused leaves the
// board as it was.
void Board::load(std::string const& elfPath) {
  ElfImage image = readElf(elfPath);
  // Bytes that no segment covers read 0xFF, as erased flash does.
  std::vector<uint8_t> flashImage(kFlashSize, 0xFF);
  for (Segment const& segment : image.segments) {
    auto const size = static_cast<uint32_t>(segment.bytes.size());
    // The size is compared first so that length - size cannot wrap. With a length of 0x100 and a
    // size of 0x20, the last start that fits is 0xE0 past the base.
    auto const inside = [&](uint32_t base, uint32_t length) {
      return segment.address >= base && size <= length && segment.address - base <= length - size;
    };
    // A RAM segment passes the check without being copied here; it reaches install() inside the
    // image.
    if (inside(kFlashBase, kFlashSize)) {
      std::memcpy(flashImage.data() + (segment.address - kFlashBase), segment.bytes.data(), size);
    } else if (!inside(kSramBase, kSramSize) && !inside(kCcmBase, kCcmSize)) {
      throw LoadError(elfPath + ": segment at " + hex32(segment.address) + " (" + std::to_string(size) +
                      " bytes) lies outside flash and RAM");
    }
  }
  // The observer is in place before the new image is installed and started.
  if (coverage_) {
    machine_->core.observe(coverage_->loading(elfPath));
  }
  machine_->install(elfPath, std::move(image), std::move(flashImage));
  // Set only after install() has returned, because identityOf takes a non-empty path to mean that
  // an image is loaded.
  imagePath_ = elfPath;
  reset();
}

void Board::reset() {
  machine_->powerOn();
  // What was recorded belongs to the run before power-on, so the history begins again from the
  // machine's new state.
  if (history_) {
    history_->restart();
  }
}

RunResult Board::run(RunLimit const& limit) { return history_ ? history_->run(limit) : machine_->run(limit); }

// The callback goes straight to the machine. Going through the board's own methods would record
// each replayed input a second time. A history already kept is replaced.
void Board::keepHistory(HistoryOptions options) {
  history_ = std::make_unique<TimeTravel>(*machine_, options, [this](Input const& in) { applyInput(*machine_, in); });
}

bool Board::inPast() const { return history_ && history_->inPast(); }

namespace {

// Turns a missing history into an exception, so that the callers can use the reference without a
// check.
TimeTravel& historyOf(std::unique_ptr<TimeTravel> const& history) {
  if (!history) {
    throw std::logic_error("the board keeps no history");
  }
  return *history;
}

}  // namespace

RunResult Board::reverseStep() { return runResultOf(historyOf(history_).reverseStep(), machine_->core.pc()); }

RunResult Board::reverseContinue(std::function<bool()> const& haltRequested) {
  return runResultOf(historyOf(history_).reverseContinue(haltRequested), machine_->core.pc());
}

RunResult Board::goTo(Picoseconds time) { return runResultOf(historyOf(history_).goTo(time), machine_->core.pc()); }

std::vector<HistoryCheckpoint> Board::checkpoints() const {
  std::vector<HistoryCheckpoint> list;
  for (CheckpointInfo const& c : historyOf(history_).checkpoints()) {
    list.push_back({c.time, c.position.instructions, c.bytes});
  }
  return list;
}

uint64_t Board::historyBytes() const { return historyOf(history_).bytes(); }
Picoseconds Board::historyEnd() const { return historyOf(history_).endTime(); }

// The limits are absolute, so a duration is added to the present time: 10 more from 5 ends at 15.
RunResult Board::runFor(Picoseconds duration) {
  RunLimit limit;
  limit.endTime = now() + duration;
  return run(limit);
}

// Counted from the instructions already executed: 50 more after 1000 end at 1050.
RunResult Board::runInstructions(uint64_t count) {
  RunLimit limit;
  limit.endInstruction = instructions() + count;
  return run(limit);
}

// limitTime is a duration from now, not a point in time. Bit 0 of a Thumb code address is only a
// marker, so 0x08000201 stops at 0x08000200.
RunResult Board::runUntil(uint32_t address, Picoseconds limitTime) {
  RunLimit limit;
  limit.endTime = now() + limitTime;
  limit.address = address & ~1u;
  return run(limit);
}

RunResult Board::runUntil(std::function<bool()> const& condition, Picoseconds limitTime, uint64_t checkEvery) {
  RunLimit limit;
  limit.endTime = now() + limitTime;
  // Only the address of the caller's function is stored; that is enough because the limit does not
  // outlive this call.
  limit.condition = &condition;
  // An interval of 0 is raised to 1.
  limit.checkEvery = std::max<uint64_t>(checkEvery, 1);
  return run(limit);
}

RunResult Board::step(bool interruptsMasked) {
  RunLimit limit;
  limit.endInstruction = instructions() + 1;
  limit.singleStep = true;
  limit.interruptsMasked = interruptsMasked;
  return run(limit);
}

// Bit 0 is cleared both here and on removal, so an address given with the Thumb bit and one
// without it name the same breakpoint.
void Board::addBreakpoint(uint32_t address) { machine_->breakpoints.insert(address & ~1u); }
void Board::removeBreakpoint(uint32_t address) { machine_->breakpoints.erase(address & ~1u); }

void Board::addWatchpoint(Watchpoint const& watchpoint) { machine_->addWatchpoint(watchpoint); }
void Board::removeWatchpoint(Watchpoint const& watchpoint) { machine_->removeWatchpoint(watchpoint); }
void Board::removeWatchpoint(uint32_t address) {
  for (Watchpoint const& w : machine_->memoryMap.watchpoints()) {
    if (w.address == address) {
      machine_->removeWatchpoint(w);
    }
  }
}

std::optional<WatchpointHit> Board::lastWatchpointHit() const { return machine_->memoryMap.lastWatchpointHit(); }

Picoseconds Board::now() const { return machine_->services.clock.now(); }
uint64_t Board::cycles() const { return machine_->services.clock.cycles; }
uint64_t Board::instructions() const { return machine_->services.clock.instructions; }
std::shared_ptr<Snapshot const> Board::save() const { return std::make_shared<Snapshot>(machine_->save()); }

void Board::restore(Snapshot const& snapshot) {
  machine_->restore(snapshot);
  if (history_) {
    history_->restart();
  }
}

namespace {

// Ties a saved state to the program version, the image and the board options. Saving writes this
// identity, and loading passes the current one to the decoder.
StateIdentity identityOf(Machine const& machine, std::string const& imagePath) {
  if (imagePath.empty()) {
    throw LoadError("no image loaded: a saved state belongs to one");
  }
  return {VBOARD_VERSION, imageHash(machine.image()), imagePath, boardOptionsText(machine.options())};
}

}  // namespace

std::string Board::stateFile() const { return encodeState(identityOf(*machine_, imagePath_), machine_->save()); }

void Board::saveState(std::string const& path) const {
  OutputFile file("saved state", path);
  // Encoded before open(), so a board without an image throws before the file is opened.
  std::string const bytes = stateFile();
  if (file.open()) {
    file.write(bytes);
  }
  // The outcome is taken from close() alone; the results of open() and write() are not reported
  // separately.
  if (!file.close()) {
    throw std::runtime_error(file.error());
  }
}

void Board::loadState(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw StateError(path + ": cannot be read: " + std::strerror(errno));
  }
  std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Snapshot snapshot;
  try {
    // Decoded into a local snapshot, so a file that is rejected here leaves the machine untouched.
    snapshot = decodeState(bytes, identityOf(*machine_, imagePath_));
  } catch (StateError const& e) {
    throw StateError(path + ": " + e.what());
  }
  // The file passed its checks: only bytes made to pass them fail here, and the board restarts.
  try {
    machine_->restore(snapshot);
  } catch (StateError const& e) {
    // The restore may have stopped halfway, so the board goes back to power-on; reset() restarts
    // the history as well.
    reset();
    throw StateError(path + ": damaged: " + e.what());
  }
  if (history_) {
    history_->restart();
  }
}

ClockTree Board::clocks() const { return machine_->platform->clockTree(); }

bool Board::mapped(uint32_t address) const {
  return machine_->memory.host(address, 1) != nullptr || machine_->memoryMap.peripheralAt(address) != nullptr;
}

void Board::debuggerAttached(bool attached) {
  // Recorded first, then applied: the history notes the input at the point where the machine has
  // not yet seen it. The other methods that change the board keep this order.
  if (history_) {
    history_->input(DebuggerPresence{attached});
  }
  machine_->debuggerAttached(attached);
}

std::vector<MappedRange> Board::mappedRanges() const {
  std::vector<MappedRange> ranges;
  for (MemoryBlock const& block : GuestMemory::blocks()) {
    ranges.push_back(
        {block.base, block.size, (block.protection & UC_PROT_WRITE) != 0, (block.protection & UC_PROT_EXEC) != 0});
  }
  for (Peripheral const* p : machine_->platform->models()) {
    ranges.push_back({p->base(), p->size(), true, false});
  }
  // Memory blocks and peripherals were appended as two groups; the sort merges them into one list
  // by base address.
  std::sort(ranges.begin(), ranges.end(), [](MappedRange const& a, MappedRange const& b) { return a.base < b.base; });
  return ranges;
}

std::vector<uint8_t> Board::readMemory(uint32_t address, uint32_t length) const {
  Machine const& m = *machine_;
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t const at = address + i;
    if (uint8_t const* byte = m.memory.host(at, 1)) {
      bytes[i] = *byte;
    } else if (Peripheral const* p = m.memoryMap.peripheralAt(at)) {
      // Uses peek(), not read(), and picks the byte out of its aligned word: 0x40024006 takes the
      // word at offset 4 and shifts it right by 16.
      bytes[i] = static_cast<uint8_t>(p->peek((at - p->base()) & ~3u) >> (8 * (at & 3)));
    } else {
      throw std::out_of_range("read of unmapped address " + hex32(at));
    }
  }
  return bytes;
}

uint32_t Board::read32(uint32_t address) const {
  auto const b = readMemory(address, 4);
  // Little-endian: the bytes 78 56 34 12 give 0x12345678. The top byte is cast first because a
  // uint8_t promotes to int, where a shift by 24 could reach the sign bit.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint16_t Board::read16(uint32_t address) const {
  auto const b = readMemory(address, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint8_t Board::read8(uint32_t address) const { return readMemory(address, 1)[0]; }

// Ends at a zero byte or after maxLength characters, whichever comes first; running into unmapped
// space throws, as in readMemory.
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
  // Split in little-endian order; for a word-aligned peripheral register writeInto joins the four
  // bytes again into one word access.
  writeMemory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

void Board::writeMemory(uint32_t address, std::vector<uint8_t> const& bytes) {
  Machine& m = *machine_;
  auto const length = static_cast<uint32_t>(bytes.size());
  if (Peripheral* p = m.memoryMap.peripheralAt(address)) {
    // The room left is the size less the offset: 0x1000 bytes with a start at 0xFF0 leave 0x10.
    // All checks come before the recording, so a refused write never enters the history.
    if (bytes.size() > p->size() - (address - p->base())) {
      throw std::out_of_range("write past the end of the peripheral at " + hex32(p->base()));
    }
  } else if (!m.memory.host(address, length)) {
    throw std::out_of_range("write of unmapped or non-memory address " + hex32(address));
  }
  if (history_) {
    history_->input(MemoryWrite{address, bytes});
  }
  writeInto(m, address, bytes);
}

namespace {
constexpr uint32_t kXpsrThumb = 1u << 24;  // EPSR.T
}  // namespace

uint32_t Board::reg(Reg r) const {
  uint32_t const value = machine_->core.reg(r);
  if (r == Reg::XPSR) {
    // The Thumb bit is taken from the machine's own state, whatever the core reports for it.
    return machine_->thumbState() ? value | kXpsrThumb : value & ~kXpsrThumb;
  }
  return r == Reg::CONTROL ? value & 7u : value;  // nPRIV, SPSEL, FPCA
}
void Board::setReg(Reg r, uint32_t value) {
  if (history_) {
    history_->input(RegisterWrite{r, value});
  }
  machine_->core.setReg(r, value);
}

std::optional<uint32_t> Board::symbol(std::string const& name) const { return machine_->symbol(name); }

std::optional<Symbol> Board::symbolAt(uint32_t address) const { return machine_->image().symbolAt(address); }

CodeLocation Board::codeLocation(uint32_t address) const { return machine_->codeLocation(address); }

std::vector<Symbol> const& Board::symbols() const { return machine_->image().symbols; }

std::vector<PinEdge> const& Board::pinEdges() const { return machine_->services.history.edges(); }

bool Board::pinHigh(uint8_t pin) const { return machine_->platform->pinHigh(pin); }

std::vector<MmioAccess> const& Board::mmioLog() const { return machine_->services.history.mmio(); }
uint64_t Board::mmioLogDropped() const { return machine_->services.history.mmioDropped(); }
std::vector<Event> const& Board::events() const { return machine_->services.history.events(); }
uint64_t Board::eventsDropped() const { return machine_->services.history.eventsDropped(); }
uint64_t Board::edgesDropped() const { return machine_->services.history.edgesDropped(); }
// Each of these setters replaces the observer set before; there is one for each kind of record.
void Board::onEvent(std::function<void(Event const&)> observer) { machine_->services.history.onEvent = std::move(observer); }
void Board::onPinEdge(std::function<void(PinEdge const&)> observer) {
  machine_->services.history.onEdge = std::move(observer);
}
void Board::onMmioAccess(std::function<void(MmioAccess const&)> observer) {
  machine_->services.history.onMmio = std::move(observer);
}
void Board::observe(ExecutionObserver* observer) {
  // Coverage is created only in the constructor, so once a caller's observer has taken its place
  // it does not come back on this board.
  if (coverage_ && observer) {
    coverage_.reset();  // the caller watches the core itself
  }
  machine_->core.observe(observer);
}
uint32_t Board::staticCycles(uint32_t pc, uint32_t count) const { return machine_->timing.cyclesOf(pc, count); }
std::optional<Trap> Board::lastTrap() const { return machine_->trap; }
std::optional<Stall> Board::stall() const { return machine_->stall; }
std::string const& Board::semihostingOutput() const { return machine_->semihosting.output(); }
std::optional<int> Board::exitStatus() const { return machine_->semihosting.exitStatus(); }

uint64_t Board::exceptionsTaken(unsigned exception) const {
  return machine_->exceptions.taken(exception);
}

// The scan stays inside the RAM that holds the initial stack pointer (none: nothing to measure).
uint32_t Board::peakStackDepth() const {
  struct Ram {
    uint32_t base, size;
  };
  uint32_t const top = machine_->initialSp;
  // The top may equal base + size, since a descending stack starts just past the last byte, but
  // not the base, which leaves no room below it.
  auto const holds = [top](Ram const& ram) { return top > ram.base && top - ram.base <= ram.size; };
  Ram const rams[] = {{kCcmBase, kCcmSize}, {kSramBase, kSramSize}};
  auto const ram = std::find_if(std::begin(rams), std::end(rams), holds);
  if (ram == std::end(rams)) {
    return 0;
  }
  uint32_t bottom = ram->base;
  // The scan should stop above the static data, so its end is looked up by symbol, _ebss before
  // end. A symbol in another RAM or not below the top is ignored, and with neither the scan starts
  // at the RAM's base.
  for (char const* name : {"_ebss", "end"}) {
    if (auto const address = symbol(name); address && *address >= ram->base && *address < top) {
      bottom = *address;
      break;
    }
  }
  return machine_->memory.depthBelow(bottom, top);
}

std::vector<SerialByte> const& Board::serialOutput() const { return machine_->services.history.serial(); }
uint64_t Board::serialDropped() const { return machine_->services.history.serialDropped(); }
void Board::onSerialByte(std::function<void(SerialByte const&)> observer) {
  machine_->services.history.onSerial = std::move(observer);
}

void Board::receiveSerial(std::string const& bytes) {
  if (history_) {
    history_->input(SerialFeed{bytes});
  }
  machine_->platform->feedSerial(bytes);
}

void Board::connectSerial(std::shared_ptr<SerialPeer> peer) {
  // The peer goes to one place only: the history if there is one, otherwise the machine's
  // services.
  if (history_) {
    history_->connectSerial(std::move(peer));
  } else {
    machine_->services.serialPeer = std::move(peer);
  }
}

void Board::setOutputSink(std::function<void(std::string const&)> sink) {
  machine_->semihosting.setSink(std::move(sink));
}

}  // namespace vboard
