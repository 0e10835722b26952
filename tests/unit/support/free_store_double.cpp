/*
 * Replaces the program's array new and delete so that a test can run them on the firmware's Heap
 * and see which addresses went in and out. A FreeStoreRouting object turns this on for its
 * lifetime and starts with an empty log; without one, array new falls back to the scalar operator.
 */
#include "free_store_double.h"

#include <cstddef>
#include <new>

// No pool until a test builds one: allocations give null, releases are ignored.
Heap FreeStore(nullptr, 0);

namespace {

struct Routing {
  bool active = false;
  std::vector<uintptr_t> allocations;
  std::vector<uintptr_t> releases;
};

Routing& TheRouting() {
  static Routing routing;
  return routing;
}

// The free store's region in the firmware.
bool InFreeStoreRegion(void* p) {
  uintptr_t const address = reinterpret_cast<uintptr_t>(p);
  return address >= 0x10000000 && address < 0x10008000;
}

}  // namespace

FreeStoreRouting::FreeStoreRouting() {
  TheRouting().active = true;
  ClearLog();
}

FreeStoreRouting::~FreeStoreRouting() { TheRouting().active = false; }

std::vector<uintptr_t> const& FreeStoreRouting::Allocations() const { return TheRouting().allocations; }

std::vector<uintptr_t> const& FreeStoreRouting::Releases() const { return TheRouting().releases; }

void FreeStoreRouting::ClearLog() {
  TheRouting().allocations.clear();
  TheRouting().releases.clear();
}

void* operator new[](std::size_t size) {
  Routing& routing = TheRouting();
  if (!routing.active) {
    return ::operator new(size);
  }
  void* const p = FreeStore.Allocate(size);
  routing.allocations.push_back(reinterpret_cast<uintptr_t>(p));  // the log grows with the scalar new
  return p;
}

void operator delete[](void* p) noexcept {
  Routing& routing = TheRouting();
  // The address decides first: a block from the region must return to the heap even after routing
  // has ended. Null is logged only while routing is active.
  if (InFreeStoreRegion(p) || (routing.active && p == nullptr)) {
    FreeStore.Release(p);
    routing.releases.push_back(reinterpret_cast<uintptr_t>(p));
    return;
  }
  ::operator delete(p);
}

void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
