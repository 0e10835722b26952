#pragma once
// Fast stores into data RAM on Debian's Unicorn 2.0.1.
//
// That Unicorn never marks RAM pages dirty, so QEMU sends every store through its slow path and its
// self-modifying-code check (a lock and a page-collection allocation per store): about 20 M stores
// per second at best. The board interposes QEMU's TLB fill (tlb_set_page_with_attrs_arm, an exported
// symbol of libunicorn.so) and, for pages of data RAM, clears the "not dirty" mark at once, so that
// stores take QEMU's inline fast path. This is sound while no code has been translated from RAM:
// then no translation can go stale. The first block executed from RAM turns the fast path off for
// the whole process (disable), and the board flushes its TLB so that every later store is checked.
// If the interposition does not take (a static link), stores are only slower.

#include <cstdint>

namespace vboard::fastpath {

// Guest ranges whose pages may take fast stores (SRAM, core-coupled RAM).
bool isDataRam(uint32_t address);
void disable();
bool enabled();
// TLB fills that took the fast path since the process started (0 means the interposition is inert).
uint64_t fills();

}  // namespace vboard::fastpath
