#include "hardware.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

MappedWindow::MappedWindow(uintptr_t address, size_t size) : _base(reinterpret_cast<void*>(address)), _size(size) {
  void* got = mmap(_base, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != _base) {
    std::fprintf(stderr, "cannot map %#lx..%#lx: %s\n", static_cast<unsigned long>(address),
                 static_cast<unsigned long>(address + size), got == MAP_FAILED ? std::strerror(errno) : "placed elsewhere");
    std::abort();
  }
}

MappedWindow::~MappedWindow() { munmap(_base, _size); }

void MappedWindow::Clear() { std::memset(_base, 0, _size); }
