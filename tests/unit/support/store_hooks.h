#pragma once
// Calls a hook right after every CPU store to one of up to four watched words, before the next
// instruction runs: the x86 debug registers, armed through Linux perf hardware breakpoints that
// raise a synchronous SIGTRAP. A test plays reacting hardware with it (a ready flag that follows
// its enable bit, a switch status that follows the switch), and records the order of stores.
//
// The hook runs in the signal handler with the breakpoints off, so its own stores do not recurse.
// It must be async-signal-safe: no allocation, no locks, no output. One StoreHooks at a time.
// Where the kernel refuses (perf_event_paranoid 3, kernels before 5.13, some virtual machines)
// Available() is false; tests skip with REQUIRE_STORE_HOOKS.

#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

class StoreHooks {
 public:
  using Hook = void (*)(uintptr_t address);

  // The hook follows every store to `words`, and every load or store of `readWords` (x86 watches
  // reads only together with writes).
  StoreHooks(std::initializer_list<uintptr_t> words, Hook hook, std::initializer_list<uintptr_t> readWords = {}) {
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = OnTrap;
    sigaction(SIGTRAP, &action, &_previous);
    _hook = hook;
    for (uintptr_t const word : words) {
      _events[_count++] = Open(word, HW_BREAKPOINT_W);
    }
    for (uintptr_t const word : readWords) {
      _events[_count++] = Open(word, HW_BREAKPOINT_RW);
    }
  }

  ~StoreHooks() {
    for (size_t i = 0; i < _count; ++i) {
      if (_events[i] >= 0) {
        close(_events[i]);
      }
    }
    _count = 0;
    _hook = nullptr;
    sigaction(SIGTRAP, &_previous, nullptr);
  }

  StoreHooks(StoreHooks const&) = delete;
  StoreHooks& operator=(StoreHooks const&) = delete;

  bool Available() const {
    for (size_t i = 0; i < _count; ++i) {
      if (_events[i] < 0) {
        return false;
      }
    }
    return _count > 0;
  }

 private:
  static int Open(uintptr_t word, unsigned type) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof attr;
    attr.bp_type = type;
    attr.bp_addr = word;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.sample_period = 1;
    attr.sample_type = PERF_SAMPLE_ADDR;  // the signal's si_addr names the word
    attr.sigtrap = 1;
    attr.remove_on_exec = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }

  static void Switch(unsigned long request) {
    for (size_t i = 0; i < _count; ++i) {
      ioctl(_events[i], request, 0);
    }
  }

  static void OnTrap(int, siginfo_t* info, void*) {
    if (_hook == nullptr) {
      return;
    }
    Switch(PERF_EVENT_IOC_DISABLE);
    _hook(reinterpret_cast<uintptr_t>(info->si_addr));
    Switch(PERF_EVENT_IOC_ENABLE);
  }

  static inline Hook _hook = nullptr;
  static inline std::array<int, 4> _events{};
  static inline size_t _count = 0;
  struct sigaction _previous {};
};

#define REQUIRE_STORE_HOOKS(hooks) \
  if (!(hooks).Available()) GTEST_SKIP() << "no synchronous hardware breakpoints on this machine (perf sigtrap)"
