#pragma once
// Two-level segregated fit allocator: constant-time allocation and release from one pool that lives
// entirely inside the region it manages. Operations on one pool must not overlap.

#include <cstddef>

// Handle of a pool: the start of its region.
typedef void* tlsf_pool;

// Builds a pool over [mem, mem + bytes); mem must be 4-aligned. Null when the region cannot hold a
// pool (fewer than 3208 bytes, or a payload of 2^30 bytes or more); the region is then untouched.
tlsf_pool tlsf_create(void* mem, size_t bytes);
// Does nothing: the owner may reuse the region afterwards.
void tlsf_destroy(tlsf_pool pool);

// Payload of at least size bytes, 4-aligned; null for 0, 2^30 or more, or when no block fits.
void* tlsf_malloc(tlsf_pool tlsf, size_t size);
// As tlsf_malloc, at a multiple of align (a power of two; 0 asks for no more than 4).
void* tlsf_memalign(tlsf_pool tlsf, size_t align, size_t size);
// tlsf_realloc_aligned with the allocator's own alignment of 4.
void* tlsf_realloc(tlsf_pool tlsf, void* ptr, size_t size);
// Resizes in place where possible, otherwise moves (copying the smaller of old payload and size).
// Size 0 releases ptr and gives null; a null ptr allocates. On failure the old block is unchanged.
void* tlsf_realloc_aligned(tlsf_pool tlsf, void* ptr, size_t align, size_t size);
// Null is ignored.
void tlsf_free(tlsf_pool tlsf, void* ptr);

// Payload size of a live block (may exceed what was asked for); 0 for null.
size_t tlsf_block_size(void* ptr);
// Bytes of a region that a pool keeps for itself: 3196.
size_t tlsf_overhead();

// Heap walk: walker(payload, payload size, 1 if used else 0, user) for every block in address order.
// The walker must not change the block layout. A null walker visits without doing anything.
typedef void (*tlsf_walker)(void* ptr, size_t size, int used, void* user);
void tlsf_walk_heap(tlsf_pool pool, tlsf_walker walker, void* user);

// 0 for a sound pool, otherwise minus the number of failed checks. With the allocator's assertions
// enabled (the firmware's build) the first failed check stops the program in the C library's
// assertion handler instead.
int tlsf_check_heap(tlsf_pool tlsf);
