// The free store and the global allocation operators that draw on it.
//
// The operators return null on exhaustion instead of throwing; the firmware is built with
// -fcheck-new, so every new-expression tests the result before it constructs anything.

#include "new.h"

#include <cstddef>
#include <cstdint>

namespace {
// The core-coupled data RAM: data bus only, clocked from reset. The upper 32 KB are not the heap's.
constexpr uintptr_t kRegionStart = 0x10000000;
constexpr size_t kRegionSize = 0x8000;
}  // namespace

// The module handle under which static destructors register (with __aeabi_atexit, which drops the
// registration); the start files that would define it are not linked.
extern "C" {
__attribute__((visibility("hidden"))) void* __dso_handle = nullptr;
}

// init_priority puts the constructor into .init_array.00101, which the linker script sorts before
// every other entry: the free store is the first static object built, ahead of anything that might
// call new.
Heap FreeStore __attribute__((init_priority(101)))(reinterpret_cast<void*>(kRegionStart), kRegionSize);

void* operator new(size_t size) { return FreeStore.Allocate(size); }

void* operator new[](size_t size) { return FreeStore.Allocate(size); }

// The library's sized forms forward to these two, so they need no definitions of their own.
#pragma GCC diagnostic ignored "-Wsized-deallocation"  // see above: sized delete reaches these through the library

void operator delete(void* p) noexcept { FreeStore.Release(p); }

void operator delete[](void* p) noexcept { FreeStore.Release(p); }
