#include "store_fast_path.h"

#include <dlfcn.h>

#include <atomic>

#include "guest_memory.h"

namespace vboard::fastpath {

namespace {
std::atomic<bool> g_enabled{true};
std::atomic<uint64_t> g_fills{0};
}  // namespace

bool isDataRam(uint32_t address) {
  return (address >= kSramBase && address < kSramBase + kSramSize) ||
         (address >= kCcmBase && address < kCcmBase + kCcmSize);
}

void disable() { g_enabled = false; }
bool enabled() { return g_enabled; }
uint64_t fills() { return g_fills; }

}  // namespace vboard::fastpath

// QEMU 5.0's signatures as built into libunicorn 2.0.1 for the ARM target: target_ulong is 32 bits,
// hwaddr 64 bits, MemTxAttrs a 32-bit bit-field struct passed in a register.
extern "C" {

void tlb_set_dirty_arm(void* cpu, uint32_t vaddr);

void tlb_set_page_with_attrs_arm(void* cpu, uint32_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                                 int mmuIndex, uint32_t size) {
  using Fill = void (*)(void*, uint32_t, uint64_t, uint32_t, int, int, uint32_t);
  static Fill const original = reinterpret_cast<Fill>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
  original(cpu, vaddr, paddr, attrs, prot, mmuIndex, size);
  if (vboard::fastpath::g_enabled.load(std::memory_order_relaxed) && vboard::fastpath::isDataRam(vaddr)) {
    tlb_set_dirty_arm(cpu, vaddr);
    vboard::fastpath::g_fills.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // extern "C"
