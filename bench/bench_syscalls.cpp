// System calls of the benchmark images. Unlike the firmware's, _sbrk hands the C library the
// benchmark region, output goes to the debugger through semihosting and _exit ends the run.

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "bench_region.h"
#include "semihosting.h"

extern "C" {

void* _sbrk(ptrdiff_t increment) {
  static uintptr_t brk = bench::kRegionStart;
  uintptr_t const end = bench::kRegionStart + bench::kRegionSize;
  if ((increment > 0 && static_cast<size_t>(increment) > end - brk) ||
      (increment < 0 && static_cast<size_t>(-increment) > brk - bench::kRegionStart)) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  uintptr_t const old = brk;
  brk += increment;
  return reinterpret_cast<void*>(old);
}

// Only the C library's own messages (a failed assertion) come this way.
int _write(int, char const* data, size_t length) {
  char chunk[65];
  size_t done = 0;
  while (done < length) {
    size_t n = 0;
    while (n < sizeof chunk - 1 && done < length) chunk[n++] = data[done++];
    chunk[n] = '\0';
    semihosting::Write(chunk);
  }
  return static_cast<int>(length);
}

void _exit(int status) { semihosting::Exit(status); }

int _open(char const*, int, int) { return -1; }
int _close(int) { return -1; }
int _read(int, void*, size_t) { return 0; }
long _lseek(int, long, int) { return 0; }
int _fstat(int, struct stat* st) {
  st->st_mode = S_IFCHR;
  return 0;
}
int _isatty(int) { return 1; }
int _getpid() { return 1; }
int _kill(int, int) { return -1; }

}  // extern "C"
