#pragma once
// Bit scans of the TLSF allocator. On the Cortex-M4 each is one count-leading-zeros instruction
// (with a bit reversal in front for tlsf_ffs); the zero test in front of it is the only branch,
// and the compiler drops it wherever the argument is known to be non-zero.

#include <cstddef>
#include <cstdint>

// 1-based position of the highest set bit; 0 for 0.
inline int tlsf_fls_generic(uint32_t word) { return word == 0 ? 0 : 32 - __builtin_clz(word); }

// 0-based index of the highest set bit; -1 for 0.
inline int tlsf_fls(uint32_t word) { return tlsf_fls_generic(word) - 1; }

// 0-based index of the lowest set bit; -1 for 0.
inline int tlsf_ffs(uint32_t word) { return word == 0 ? -1 : __builtin_ctz(word); }

// Sizes are scanned with the same function: size_t is 32 bits wide on the chip and on the host build.
static_assert(sizeof(size_t) == sizeof(uint32_t), "the allocator assumes a 32-bit size_t");
inline int tlsf_fls_sizet(size_t size) { return tlsf_fls(static_cast<uint32_t>(size)); }
