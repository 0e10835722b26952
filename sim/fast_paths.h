#pragma once
// Fast loads and stores of plain memory on Debian's Unicorn 2.0.1.
//
// Stores. That Unicorn never marks RAM pages dirty, so QEMU sends every store through its slow path
// and its self-modifying-code check (a lock and a page-collection allocation per store): about 20 M
// stores per second at best. The board interposes QEMU's TLB fill (tlb_set_page_with_attrs_arm, an
// exported symbol of libunicorn.so) and, for pages of data RAM, clears the "not dirty" mark at once,
// so that stores take QEMU's inline fast path. This is sound while no code has been translated from
// RAM: then no translation can go stale. The first block executed from RAM turns the fast path off
// for the whole process (disable), and the board flushes its TLB so that every later store is
// checked.
//
// Loads and stores that miss QEMU's TLB. Its TLB is indexed by the page's number, so a flash page
// and an SRAM page at the same offset (a literal pool and the data it points at, say) take the same
// entry and push each other out at every turn. QEMU then finds the page again in its victim TLB,
// but only after its slow path and Unicorn's checks around it (a search of the memory map, the
// hooks): about as long as the rest of the instruction's block. The board interposes the slow path's
// helpers of naturally aligned loads and stores (helper_le_ldul_mmu_arm and the others) and, while
// no engine of the process has a hook on memory accesses, makes the access itself when QEMU's
// TLB (victim entries included, through tlb_vaddr_to_host_arm) maps the page to plain host memory
// with nothing to check. Everything else (peripherals, unmapped and protected addresses, flash
// stores, pages with code in them) takes the helpers as before.
//
// If the interposition does not take (a static link), accesses are only slower.

#include <cstdint>

namespace vboard::fastpath {

// Guest ranges whose pages may take fast stores (SRAM, core-coupled RAM).
bool isDataRam(uint32_t address);
void disable();
bool enabled();
// TLB fills that took the fast path since the process started (0 means the interposition is inert).
uint64_t fills();

// An engine of the process starts (true) or stops (false) having hooks on memory accesses (the
// debugger's watchpoints): while any has, every slow-path access goes through Unicorn, which calls them.
void accessesHooked(bool hooked);
// Slow-path loads and stores made directly since the process started.
uint64_t directAccesses();

}  // namespace vboard::fastpath
