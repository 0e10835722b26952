#pragma once
// A heap over one fixed region: a TLSF pool (tlsf.h) with allocation, release and a damage test.
// Every operation is one call into the constant-time allocator, except Damaged, which walks the pool.
// A heap whose region cannot hold a pool (too small, or too large) has none: every allocation gives
// null, releases are ignored and it is never damaged.

#include <cstddef>

#include "tlsf.h"

class Heap {
 public:
  Heap(void* baseAddress, size_t size);
  ~Heap();

  // At least size bytes, 4-aligned; null for 0 bytes or when nothing fits.
  void* Allocate(size_t size);
  // At least size bytes at a multiple of alignment (a power of two).
  void* AllocateAligned(size_t alignment, size_t size);
  // count elements of size bytes each, not cleared; null also when count * size overflows.
  void* AllocateN(size_t count, size_t size);
  void* AllocateNAligned(size_t alignment, size_t count, size_t size);
  // Null is ignored.
  void Release(void* ptr);
  // Resized in place or moved with its contents; size 0 releases and gives null; on failure the old
  // block is left as it was.
  void* Reallocate(void* ptr, size_t size);
  void* ReallocateAligned(void* ptr, size_t alignment, size_t size);
  // The integrity check of the pool found a broken invariant.
  bool Damaged();
  // Payload bytes of a live block, which may exceed what was asked for; 0 for null.
  size_t BlockSize(void* ptr);
  // Bytes of the region the pool keeps for itself.
  size_t Overhead();

 private:
  tlsf_pool _mp;
};
