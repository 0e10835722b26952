#pragma once
// Counts the CPU's loads and stores of one word (or byte) with the x86 debug registers, through
// Linux perf hardware breakpoints: no page protection, no limit on the count, so a test can check
// that a poll read its flag exactly 1001 times or that a byte store left its neighbour untouched.
//
// x86 watches writes or reads-and-writes, never reads alone: loads = accesses - stores. One
// Watchpoint takes two of the four debug registers.
//
// Where the kernel refuses hardware breakpoints (perf_event_paranoid 3, some virtual machines)
// Available() is false and the test skips the count checks with GTEST_SKIP.

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

class Watchpoint {
 public:
  // `length` is 1, 2 or 4 bytes, and `address` aligned to it.
  explicit Watchpoint(uintptr_t address, unsigned length = 4)
      : _accesses(Open(address, length, HW_BREAKPOINT_RW)), _stores(Open(address, length, HW_BREAKPOINT_W)) {}
  ~Watchpoint() {
    Close(_accesses);
    Close(_stores);
  }
  Watchpoint(Watchpoint const&) = delete;
  Watchpoint& operator=(Watchpoint const&) = delete;

  bool Available() const { return _accesses >= 0 && _stores >= 0; }

  // Counts from zero again; the test's own setup accesses are thereby forgotten.
  void Restart() {
    ioctl(_accesses, PERF_EVENT_IOC_RESET, 0);
    ioctl(_stores, PERF_EVENT_IOC_RESET, 0);
  }

  uint64_t Loads() const { return Count(_accesses) - Count(_stores); }
  uint64_t Stores() const { return Count(_stores); }

 private:
  static int Open(uintptr_t address, unsigned length, unsigned type) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_type = type;
    attr.bp_addr = address;
    attr.bp_len = length == 1 ? HW_BREAKPOINT_LEN_1 : length == 2 ? HW_BREAKPOINT_LEN_2 : HW_BREAKPOINT_LEN_4;
    attr.sample_period = 0;  // count only
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }

  static void Close(int fd) {
    if (fd >= 0) {
      close(fd);
    }
  }

  static uint64_t Count(int fd) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
      return 0;
    }
    return count;
  }

  int _accesses;
  int _stores;
};

// Skips the rest of the test when the machine gives no hardware breakpoints.
#define REQUIRE_WATCHPOINTS(watchpoint) \
  if (!(watchpoint).Available()) GTEST_SKIP() << "no hardware breakpoints on this machine (perf_event_open)"
