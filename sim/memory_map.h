#pragma once
// The bus between the core and the peripheral models: which model answers at which address, what an
// access costs on the model's bus, the log of every program access to a peripheral, the watchpoints,
// and the CCM RAM's clock gate.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core.h"
#include "peripheral.h"
#include "services.h"
#include "types.h"

namespace vboard {

class MemoryMap {
 public:
  MemoryMap(Core& core, Services& services);
  ~MemoryMap();
  MemoryMap(MemoryMap const&) = delete;
  MemoryMap& operator=(MemoryMap const&) = delete;

  // Maps the models into the core's current engine, with the watchpoints set so far. `waitOf` gives
  // the wait cycles of an access on a bus; the map reads them at every access, as they change with
  // the clock tree.
  void map(std::vector<Peripheral*> peripherals, std::function<uint32_t const&(Bus)> const& waitOf);
  // Called after every program write to a peripheral, once the model has taken it.
  void afterWrite(std::function<void()> callback) { afterWrite_ = std::move(callback); }
  // Called after every program read of a peripheral, with the instruction that made it.
  void afterRead(std::function<void(uint32_t pc, uint32_t address, Peripheral const&)> callback) {
    afterRead_ = std::move(callback);
  }

  Peripheral* peripheralAt(uint32_t address) const;

  void addWatchpoint(Watchpoint const& watchpoint);
  // Takes out the first watchpoint equal to the given one.
  void removeWatchpoint(Watchpoint const& watchpoint);
  std::vector<Watchpoint> watchpoints() const;
  std::optional<WatchpointHit> const& lastWatchpointHit() const { return watchHit_; }
  // A hit ends the slice at once, with the core at the instruction whose access hit (`at`), its
  // access made but the instruction not completed; when that instruction cannot be told, the slice
  // ends at the next block instead (no `at`). Set once after a slice in which a watchpoint was hit.
  struct WatchStop {
    std::optional<LocatedAccess> at;
  };
  std::optional<WatchStop> takeWatchStop() {
    watchedAccess_.reset();
    return std::exchange(watchStop_, std::nullopt);
  }
  // While replaying the instruction of a hit: watchpoints do not fire, and a peripheral read gives
  // the value the hit's access read, without reading the model again (nor logging or waiting).
  void replayingHit(bool on) { replaying_ = on; }

  // Watches these ranges without stopping the core: each access is told to `seen`, with the clock at
  // the instruction that made it (located when it can be). Replaces the ones watched so before; none
  // (an empty list) ends it.
  using SeenAccess = std::function<void(WatchpointHit const&, bool located)>;
  void recordAccesses(std::vector<Watchpoint> const& ranges, SeenAccess seen);
  void setLastWatchpointHit(WatchpointHit const& hit) { watchHit_ = hit; }

  // While the CCM's clock is off it reads 0 and ignores writes; its contents come back with the clock.
  void gateCcm(bool clocked);
  bool ccmGated() const { return ccmGated_; }
  void powerOn() { ccmWarned_ = false; }
  // The gate itself is the run loop's to follow from RCC's restored state.
  SavedState save() const { return saveFields(ccmWarned_); }
  void restore(SavedState const& saved) { restoreFields(saved, ccmWarned_); }

 private:
  struct Binding {
    MemoryMap* map;
    Peripheral* peripheral;
    uint32_t const* wait;
  };
  void hookWatchpoint(std::pair<Watchpoint, uc_hook>& watch, uc_cb_hookmem_t callback);
  // Tells the fast paths whether this map's engine has hooks on memory accesses now.
  void noteAccessHooks();
  std::optional<LocatedAccess> locate(uint32_t address, bool write);
  static uint64_t onMmioRead(uc_engine* uc, uint64_t offset, unsigned size, void* user);
  static void onMmioWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user);
  static void onWatch(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static void onRecorded(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* user);
  static uint64_t onGatedCcmRead(uc_engine*, uint64_t, unsigned, void*) { return 0; }
  static void onGatedCcmWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user);
  void log(bool write, uint32_t address, unsigned size, uint32_t value, Peripheral const& p, uint32_t pc);

  Core& core_;
  Services& services_;
  std::vector<Peripheral*> peripherals_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::function<void()> afterWrite_;
  std::function<void(uint32_t, uint32_t, Peripheral const&)> afterRead_;
  std::vector<std::pair<Watchpoint, uc_hook>> watchpoints_;
  std::vector<std::pair<Watchpoint, uc_hook>> recorded_;
  bool accessesHooked_ = false;  // as told to the fast paths
  SeenAccess seen_;
  std::optional<WatchpointHit> watchHit_;
  std::optional<WatchStop> watchStop_;
  // The hit's access, found by the watch hook, for the peripheral callback of the same access.
  std::optional<LocatedAccess> watchedAccess_;
  uint32_t watchedAddress_ = 0;
  uint32_t hitReadValue_ = 0;
  bool replaying_ = false;
  bool ccmGated_ = false;
  bool ccmWarned_ = false;
};

}  // namespace vboard
