#pragma once
// System-call routines under the standard library and the ARM run-time ABI hooks. A system with no
// files, no processes and no memory to give away: every routine reports nothing done.

#include <cstddef>

struct stat;

extern "C" {
int _open(const char* name, int flags, int mode);
int _close(int filedes);
int _read(int filedes, void* buf, size_t nbytes);
int _write(int filedes, void* buf, size_t nbytes);
long _lseek(int filedes, long offset, int whence);
int _fstat(int filedes, struct stat* buf);
int _isatty(int filedes);
int _getpid();
int _kill(int pid, int sig);
void* _sbrk(int incr);
[[noreturn]] void _exit(int status);
int __aeabi_atexit(void* object, void (*dtor)(void*), void* dso_handle);
void __aeabi_unwind_cpp_pr1();
void __aeabi_unwind_cpp_pr2();
}
