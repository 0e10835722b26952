#include "helpers.h"

#include <sys/stat.h>

extern "C" {

int _open(const char*, int, int) { return -1; }

int _close(int) { return 0; }

// End of file, buffer untouched.
int _read(int, void*, size_t) { return 0; }

// There is no output device: the data are discarded and nothing is reported written.
int _write(int, void*, size_t) { return 0; }

long _lseek(int, long, int) { return 0; }

// Every descriptor is a character device: the library's buffering decision then reads a defined
// st_mode instead of whatever the caller's stack held. It changes no outcome here (a stream's buffer
// comes from malloc, which fails, so every stream ends unbuffered). The other fields are left alone.
int _fstat(int, struct stat* buf) {
  buf->st_mode = S_IFCHR;
  return 0;
}

int _isatty(int) { return 0; }

int _getpid() { return 0; }

// abort() raises SIGABRT through here: no signal is delivered, so abort goes on to _exit.
int _kill(int, int) { return 0; }

// The heap lives in core-coupled RAM behind new/delete; the library gets no memory, not even 0 bytes.
void* _sbrk(int) { return reinterpret_cast<void*>(-1); }

void _exit(int) {
  for (;;) {
    __asm volatile("");
  }
}

// Destructors of static objects are never registered: nothing is destroyed, main never returns.
int __aeabi_atexit(void*, void (*)(void*), void*) { return 0; }

void __aeabi_unwind_cpp_pr1() {}
void __aeabi_unwind_cpp_pr2() {}

}  // extern "C"
