/*
 * Passes each operation to the TLSF pool made in the constructor; allocation, release and check
 * test _mp first, as it is null without a pool.
 */
#include "heap.h"

#include <cstdint>

Heap::Heap(void* baseAddress, size_t size) : _mp(tlsf_create(baseAddress, size)) {}

Heap::~Heap() { tlsf_destroy(_mp); }

void* Heap::Allocate(size_t size) { return _mp ? tlsf_malloc(_mp, size) : nullptr; }

void* Heap::AllocateAligned(size_t alignment, size_t size) {
  return _mp ? tlsf_memalign(_mp, alignment, size) : nullptr;
}

void* Heap::AllocateN(size_t count, size_t size) { return AllocateNAligned(0, count, size); }

void* Heap::AllocateNAligned(size_t alignment, size_t count, size_t size) {
  // Dividing detects the overflow before it happens: with a 32-bit size_t, 0x40000001 elements of
  // 4 bytes would wrap to 4 bytes. Testing size first avoids dividing by zero.
  if (size != 0 && count > SIZE_MAX / size) {
    return nullptr;
  }
  return AllocateAligned(alignment, count * size);
}

void Heap::Release(void* ptr) {
  if (_mp) {
    tlsf_free(_mp, ptr);
  }
}

void* Heap::Reallocate(void* ptr, size_t size) { return _mp ? tlsf_realloc(_mp, ptr, size) : nullptr; }

void* Heap::ReallocateAligned(void* ptr, size_t alignment, size_t size) {
  return _mp ? tlsf_realloc_aligned(_mp, ptr, alignment, size) : nullptr;
}

bool Heap::Damaged() { return _mp && tlsf_check_heap(_mp) != 0; }

// Needs no _mp, because TLSF keeps the size in the block's own header.
size_t Heap::BlockSize(void* ptr) { return tlsf_block_size(ptr); }

size_t Heap::Overhead() { return tlsf_overhead(); }
