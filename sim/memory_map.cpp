/*
 * Connects peripheral models and access hooks to the Unicorn engine. An access to a mapped
 * peripheral arrives in a static callback, whose binding leads back to the map, the model and its
 * wait time; the callback finds the instruction, stalls the core, calls the model and logs the
 * access. Debugger watchpoints and recorded ranges use memory hooks instead, and these leave the
 * instruction they located for the peripheral callback of the same access. A watch hit also asks
 * the core to stop and keeps the value read, so that a replay of the instruction does not read the
 * model twice.
 */
#include "memory_map.h"

#include <algorithm>

#include "fast_paths.h"

namespace vboard {

MemoryMap::MemoryMap(Core& core, Services& services) : core_(core), services_(services) {}

// The fast paths are told through a free function, not a member, so the notice has to be withdrawn
// when the map that gave it goes.
MemoryMap::~MemoryMap() {
  if (accessesHooked_) {
    fastpath::accessesHooked(false);
  }
}

// Expects an engine without these mappings and hooks, since nothing is unmapped or deleted first;
// watchpoints and recorded ranges are kept and hooked again. `waitOf` must return references that
// outlive the bindings, because each access reads the wait time through the stored pointer.
void MemoryMap::map(std::vector<Peripheral*> peripherals, std::function<uint32_t const&(Bus)> const& waitOf) {
  peripherals_ = std::move(peripherals);
  bindings_.clear();
  for (Peripheral* p : peripherals_) {
    // Unicorn keeps the raw pointer, so each binding has its own allocation and stays put while
    // the vector grows.
    bindings_.push_back(std::make_unique<Binding>(Binding{this, p, &waitOf(p->bus())}));
    uc_mmio_map(core_.engine(), p->base(), p->size(), &MemoryMap::onMmioRead, bindings_.back().get(),
                &MemoryMap::onMmioWrite, bindings_.back().get());
  }
  ccmGated_ = false;
  for (auto& watch : watchpoints_) {
    hookWatchpoint(watch, &MemoryMap::onWatch);
  }
  for (auto& watch : recorded_) {
    hookWatchpoint(watch, &MemoryMap::onRecorded);
  }
}

Peripheral* MemoryMap::peripheralAt(uint32_t address) const {
  for (Peripheral* p : peripherals_) {
    // Subtracting avoids a wrapped end address: with base 0xFFFFFC00 and size 0x400, base + size
    // would be 0. Offset 0x3FF is inside, 0x400 is not.
    if (address >= p->base() && address - p->base() < p->size()) {
      return p;
    }
  }
  return nullptr;
}

void MemoryMap::log(bool write, uint32_t address, unsigned size, uint32_t value, Peripheral const& p, uint32_t pc) {
  if (!services_.recordMmio && !services_.history.onMmio) {
    return;
  }
  services_.history.add(MmioAccess{services_.clock.now(), write, address, static_cast<uint8_t>(size), value, pc,
                                   p.registerName(address - p.base())},
                        services_.recordMmio);
}

std::optional<LocatedAccess> MemoryMap::locate(uint32_t address, bool write) {
  // The note serves one access: the exchange empties it, so a later access to the same address is
  // located afresh.
  if (watchedAccess_ && watchedAddress_ == address) {
    return std::exchange(watchedAccess_, std::nullopt);  // the watch hook found it already
  }
  return core_.locateAccess(address, write);
}

uint64_t MemoryMap::onMmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  Binding& b = *static_cast<Binding*>(user);
  MemoryMap& m = *b.map;
  if (m.replaying_) {
    return m.hitReadValue_;
  }
  uint32_t const address = b.peripheral->base() + static_cast<uint32_t>(offset);
  // Must be taken before `locate`, which clears the note it tests.
  bool const hit = m.watchedAccess_ && m.watchedAddress_ == address;
  auto const located = m.locate(address, false);
  m.core_.stall(*b.wait);
  uint32_t const value = b.peripheral->read(static_cast<uint32_t>(offset), size);
  if (hit) {
    m.hitReadValue_ = value;
  }
  uint32_t const pc = located ? located->pc : m.core_.blockStart();
  m.log(false, address, size, value, *b.peripheral, pc);
  m.afterRead_(pc, address, *b.peripheral);
  return value;
}

void MemoryMap::onMmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  Binding& b = *static_cast<Binding*>(user);
  MemoryMap& m = *b.map;
  uint32_t const address = b.peripheral->base() + static_cast<uint32_t>(offset);
  auto const located = m.locate(address, true);
  m.core_.stall(*b.wait);
  // Logged ahead of the write, so the entry precedes anything the model reports while handling it;
  // a read has to be logged afterwards, when its value is known.
  m.log(true, address, size, static_cast<uint32_t>(value), *b.peripheral, located ? located->pc : m.core_.blockStart());
  b.peripheral->write(static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
  m.afterWrite_();
}

void MemoryMap::hookWatchpoint(std::pair<Watchpoint, uc_hook>& watch, uc_cb_hookmem_t callback) {
  Watchpoint const& w = watch.first;
  int const type = (w.onRead ? UC_HOOK_MEM_READ : 0) | (w.onWrite ? UC_HOOK_MEM_WRITE : 0);
  // Unicorn's end address is inclusive: 4 bytes at 0x20000000 end at 0x20000003. Length 0 counts
  // as 1, as an end below the start would make Unicorn hook every address. The handle stored in
  // the pair is what deletes the hook later.
  uc_hook_add(core_.engine(), &watch.second, type, reinterpret_cast<void*>(callback), this, w.address,
              w.address + std::max<uint32_t>(w.length, 1) - 1);
}

// Replaces the earlier ranges and callback; an empty list ends the recording.
void MemoryMap::recordAccesses(std::vector<Watchpoint> const& ranges, SeenAccess seen) {
  for (auto const& watch : recorded_) {
    uc_hook_del(core_.engine(), watch.second);
  }
  recorded_.clear();
  for (Watchpoint const& w : ranges) {
    recorded_.emplace_back(w, 0);
    hookWatchpoint(recorded_.back(), &MemoryMap::onRecorded);
  }
  seen_ = std::move(seen);
  noteAccessHooks();
  core_.retranslate();  // blocks translated before the hooks would not see them
}

void MemoryMap::onRecorded(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t value, void* user) {
  MemoryMap& m = *static_cast<MemoryMap*>(user);
  bool const write = type == UC_MEM_WRITE;
  auto const located = m.core_.locateAccess(static_cast<uint32_t>(address), write);
  if (located) {
    m.watchedAccess_ = located;  // for a peripheral's callback of the same access
    m.watchedAddress_ = static_cast<uint32_t>(address);
  }
  uint32_t const blockPc = m.core_.blockStart();
  // For a read, Unicorn's hook gives no meaningful value. The flag passed along tells an exact
  // instruction address from the block's start used in its place.
  m.seen_(WatchpointHit{static_cast<uint32_t>(address), write, static_cast<uint32_t>(value), blockPc,
                        located ? located->pc : blockPc},
          located.has_value());
}

void MemoryMap::addWatchpoint(Watchpoint const& watchpoint) {
  watchpoints_.emplace_back(watchpoint, 0);
  hookWatchpoint(watchpoints_.back(), &MemoryMap::onWatch);
  noteAccessHooks();
  core_.retranslate();  // blocks translated before the hook would not see it
}

// Takes out the first equal entry only, so a watchpoint added twice still stops the core; one that
// is not there changes nothing.
void MemoryMap::removeWatchpoint(Watchpoint const& watchpoint) {
  auto const same = [&watchpoint](std::pair<Watchpoint, uc_hook> const& w) { return w.first == watchpoint; };
  auto const it = std::find_if(watchpoints_.begin(), watchpoints_.end(), same);
  if (it != watchpoints_.end()) {
    uc_hook_del(core_.engine(), it->second);
    watchpoints_.erase(it);
  }
  noteAccessHooks();
}

void MemoryMap::noteAccessHooks() {
  bool const hooked = !watchpoints_.empty() || !recorded_.empty();
  // Reports changes only: a second watchpoint, or removing one of two, makes no call.
  if (hooked != accessesHooked_) {
    fastpath::accessesHooked(hooked);
    accessesHooked_ = hooked;
  }
}

std::vector<Watchpoint> MemoryMap::watchpoints() const {
  std::vector<Watchpoint> set;
  for (auto const& w : watchpoints_) {
    set.push_back(w.first);
  }
  return set;
}

void MemoryMap::onWatch(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t value, void* user) {
  MemoryMap& m = *static_cast<MemoryMap*>(user);
  // The instruction run again after a hit repeats its access, which must not count as another hit.
  if (m.replaying_) {
    return;
  }
  bool const write = type == UC_MEM_WRITE;
  auto const located = m.core_.locateAccess(static_cast<uint32_t>(address), write);
  uint32_t const blockPc = m.core_.blockStart();
  m.watchHit_ = WatchpointHit{static_cast<uint32_t>(address), write, static_cast<uint32_t>(value), blockPc,
                              located ? located->pc : blockPc};
  m.watchStop_ = WatchStop{located};
  if (located) {
    // Unicorn ends the run right after this access, its PC left at the block's start: the core
    // takes the instruction from here.
    m.watchedAccess_ = located;
    m.watchedAddress_ = static_cast<uint32_t>(address);
    m.core_.stopAtAccess(*located);
  } else {
    // Without the exact instruction the core cannot stop at the access, so it runs on to the next
    // block boundary and the hit carries the block's start.
    m.core_.stopAtNextBlock();
  }
}

void MemoryMap::gateCcm(bool clocked) {
  ccmGated_ = !clocked;
  core_.mapCcm(ccmGated_, &MemoryMap::onGatedCcmRead, &MemoryMap::onGatedCcmWrite, this);
}

void MemoryMap::onGatedCcmWrite(uc_engine*, uint64_t offset, unsigned, uint64_t, void* user) {
  MemoryMap& m = *static_cast<MemoryMap*>(user);
  // The write is dropped each time but reported once, so a loop filling the gated memory does not
  // flood the timeline.
  if (!m.ccmWarned_) {
    m.ccmWarned_ = true;
    m.services_.report(EventKind::Warning, "write to CCM RAM at " + hex32(kCcmBase + static_cast<uint32_t>(offset)) +
                                               " while RCC.AHB1ENR.CCMDATARAMEN is clear: ignored");
  }
}

}  // namespace vboard
