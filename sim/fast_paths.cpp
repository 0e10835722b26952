#include "fast_paths.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "guest_memory.h"

namespace vboard::fastpath {

namespace {
std::atomic<bool> g_enabled{true};
std::atomic<uint64_t> g_fills{0};
std::atomic<int> g_hookedEngines{0};
std::atomic<uint64_t> g_direct{0};

// The function of libunicorn that the board's one of the same name stands in front of.
template <class Function>
Function original(char const* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
}  // namespace

bool isDataRam(uint32_t address) {
  return (address >= kSramBase && address < kSramBase + kSramSize) ||
         (address >= kCcmBase && address < kCcmBase + kCcmSize);
}

void disable() { g_enabled = false; }
bool enabled() { return g_enabled; }
uint64_t fills() { return g_fills; }

void accessesHooked(bool hooked) { g_hookedEngines += hooked ? 1 : -1; }
uint64_t directAccesses() { return g_direct; }

}  // namespace vboard::fastpath

// QEMU 5.0's signatures as built into libunicorn 2.0.1 for the ARM target: target_ulong is 32 bits,
// hwaddr 64 bits, MemTxAttrs a 32-bit bit-field struct passed in a register, TCGMemOpIdx 32 bits
// with the MMU index in its low 4 bits.
extern "C" {

void tlb_set_dirty_arm(void* cpu, uint32_t vaddr);
void* tlb_vaddr_to_host_arm(void* env, uint32_t addr, int accessType, int mmuIndex);

void tlb_set_page_with_attrs_arm(void* cpu, uint32_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                                 int mmuIndex, uint32_t size) {
  using Fill = void (*)(void*, uint32_t, uint64_t, uint32_t, int, int, uint32_t);
  static Fill const fill = vboard::fastpath::original<Fill>("tlb_set_page_with_attrs_arm");
  fill(cpu, vaddr, paddr, attrs, prot, mmuIndex, size);
  if (vboard::fastpath::g_enabled.load(std::memory_order_relaxed) && vboard::fastpath::isDataRam(vaddr)) {
    tlb_set_dirty_arm(cpu, vaddr);
    vboard::fastpath::g_fills.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // extern "C"

namespace {

enum Access { kLoad = 0, kStore = 1 };  // QEMU's MMUAccessType

// The host address of a naturally aligned access QEMU's TLB maps to plain memory, or null. A store
// also needs the store fast path (no code in RAM) and an address in data RAM: a flash page's entry
// discards writes, and its write protection is Unicorn's to report.
template <class T>
void* direct(void* env, uint32_t address, uint32_t oi, Access access) {
  using namespace vboard::fastpath;
  if (address % sizeof(T) != 0 || g_hookedEngines.load(std::memory_order_relaxed) != 0 ||
      (access == kStore && !(g_enabled.load(std::memory_order_relaxed) && isDataRam(address)))) {
    return nullptr;
  }
  void* const host = tlb_vaddr_to_host_arm(env, address, access, static_cast<int>(oi & 15));
  if (host) {
    g_direct.fetch_add(1, std::memory_order_relaxed);
  }
  return host;
}

using LoadHelper = uint64_t (*)(void*, uint32_t, uint32_t, uintptr_t);
template <class T>
using StoreHelper = void (*)(void*, uint32_t, T, uint32_t, uintptr_t);

template <class T>
uint64_t load(LoadHelper helper, void* env, uint32_t address, uint32_t oi, uintptr_t retaddr) {
  if (void const* host = direct<T>(env, address, oi, kLoad)) {
    T value;
    std::memcpy(&value, host, sizeof value);
    return value;
  }
  return helper(env, address, oi, retaddr);
}

template <class T>
void store(StoreHelper<T> helper, void* env, uint32_t address, T value, uint32_t oi, uintptr_t retaddr) {
  if (void* host = direct<T>(env, address, oi, kStore)) {
    std::memcpy(host, &value, sizeof value);
    return;
  }
  helper(env, address, value, oi, retaddr);
}

using vboard::fastpath::original;

}  // namespace

extern "C" {

uint64_t helper_ret_ldub_mmu_arm(void* env, uint32_t address, uint32_t oi, uintptr_t retaddr) {
  static LoadHelper const helper = original<LoadHelper>("helper_ret_ldub_mmu_arm");
  return load<uint8_t>(helper, env, address, oi, retaddr);
}
uint64_t helper_le_lduw_mmu_arm(void* env, uint32_t address, uint32_t oi, uintptr_t retaddr) {
  static LoadHelper const helper = original<LoadHelper>("helper_le_lduw_mmu_arm");
  return load<uint16_t>(helper, env, address, oi, retaddr);
}
uint64_t helper_le_ldul_mmu_arm(void* env, uint32_t address, uint32_t oi, uintptr_t retaddr) {
  static LoadHelper const helper = original<LoadHelper>("helper_le_ldul_mmu_arm");
  return load<uint32_t>(helper, env, address, oi, retaddr);
}
void helper_ret_stb_mmu_arm(void* env, uint32_t address, uint8_t value, uint32_t oi, uintptr_t retaddr) {
  static StoreHelper<uint8_t> const helper = original<StoreHelper<uint8_t>>("helper_ret_stb_mmu_arm");
  store<uint8_t>(helper, env, address, value, oi, retaddr);
}
void helper_le_stw_mmu_arm(void* env, uint32_t address, uint16_t value, uint32_t oi, uintptr_t retaddr) {
  static StoreHelper<uint16_t> const helper = original<StoreHelper<uint16_t>>("helper_le_stw_mmu_arm");
  store<uint16_t>(helper, env, address, value, oi, retaddr);
}
void helper_le_stl_mmu_arm(void* env, uint32_t address, uint32_t value, uint32_t oi, uintptr_t retaddr) {
  static StoreHelper<uint32_t> const helper = original<StoreHelper<uint32_t>>("helper_le_stl_mmu_arm");
  store<uint32_t>(helper, env, address, value, oi, retaddr);
}

}  // extern "C"
