#include "hardware.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define STRINGIFY(x) #x
#define SPACE(size) ".space " STRINGIFY(size) "\n"

// Reserves the peripheral windows in the executable's image: the link places this section at
// PERIPHERAL_WINDOWS_BASE (tests/unit/CMakeLists.txt). A window there is the executable's own memory,
// so mapping fresh pages over it cannot displace anything else.
asm(".section .peripheral_windows,\"aw\",@nobits\n" SPACE(PERIPHERAL_WINDOWS_SIZE) ".previous\n");

#ifdef SYSTEM_CONTROL_SHADOW
// Where AddressSanitizer looks for the system control window's shadow under qemu-user
// (tests/unit/CMakeLists.txt).
asm(".section .system_control_shadow,\"aw\",@nobits\n.space 0x1000\n.previous\n");
static_assert(((windows::kSystemControl >> 3) + 0x20000000) / 0x1000 * 0x1000 == SYSTEM_CONTROL_SHADOW &&
                  windows::kSystemControlSize == 0x1000,
              "the reserved page holds the window's whole shadow");
#endif

namespace {

constexpr uintptr_t kReservedBase = PERIPHERAL_WINDOWS_BASE;
constexpr uintptr_t kReservedEnd = PERIPHERAL_WINDOWS_BASE + PERIPHERAL_WINDOWS_SIZE;

constexpr bool Reserved(uintptr_t address, size_t size) {
  return address >= kReservedBase && address + size <= kReservedEnd;
}
static_assert(Reserved(windows::kAhb1, windows::kAhb1Size) && Reserved(windows::kUsart6, windows::kUsart6Size),
              "the peripheral windows lie in the executable's reserved range");
static_assert(!Reserved(windows::kSystemControl, windows::kSystemControlSize) &&
                  !Reserved(windows::kCoreCoupledRam, windows::kCoreCoupledRamSize),
              "the other windows are mapped where nothing is");

void* Map(uintptr_t address, size_t size, int protection, int placement) {
  return mmap(reinterpret_cast<void*>(address), size, protection, MAP_PRIVATE | MAP_ANONYMOUS | placement, -1, 0);
}

}  // namespace

MappedWindow::MappedWindow(uintptr_t address, size_t size) : _base(reinterpret_cast<void*>(address)), _size(size) {
  void* got = Map(address, size, PROT_READ | PROT_WRITE, Reserved(address, size) ? MAP_FIXED : MAP_FIXED_NOREPLACE);
  if (got != _base) {
    std::fprintf(stderr, "cannot map %#lx..%#lx: %s\n", static_cast<unsigned long>(address),
                 static_cast<unsigned long>(address + size), got == MAP_FAILED ? std::strerror(errno) : "placed elsewhere");
    std::abort();
  }
}

// A reserved window stays mapped until the next one opens it afresh: the range belongs to the
// executable's image, which LeakSanitizer reads at exit.
MappedWindow::~MappedWindow() {
  if (!Reserved(reinterpret_cast<uintptr_t>(_base), _size)) {
    munmap(_base, _size);
  }
}

// Word by word, as registers are written: under qemu-user AddressSanitizer's memset refuses the
// system control window, which lies beyond the top of the address space it believes in.
void MappedWindow::Clear() {
  auto const base = reinterpret_cast<uintptr_t>(_base);
  for (uintptr_t address = base; address < base + _size; address += sizeof(uint32_t)) {
    Word(address) = 0;
  }
}
