#pragma once
// Host stand-in for startup/new.cpp. FreeStore exists but has no pool until a test builds one, e.g.
// over core-coupled RAM mapped at 0x10000000:
//
//   FreeStore = Heap(reinterpret_cast<void*>(0x10000000), 0x8000);
//
// While a FreeStoreRouting lives, the global new[] draws on FreeStore, as in the firmware, and every
// result is logged; delete[] of a pointer into the region releases it there and logs it. Outside
// that scope new[] and delete[] are the host's.

#include <cstdint>
#include <vector>

#include "new.h"

class FreeStoreRouting {
 public:
  FreeStoreRouting();
  ~FreeStoreRouting();
  FreeStoreRouting(FreeStoreRouting const&) = delete;
  FreeStoreRouting& operator=(FreeStoreRouting const&) = delete;

  std::vector<uintptr_t> const& Allocations() const;
  std::vector<uintptr_t> const& Releases() const;
  void ClearLog();
};
