#pragma once
// Reports every load and store that the CPU makes to a few pages of mapped memory, right after the
// instruction that made it and before the next one runs: the access's address, its kind, and the
// aligned word that holds it as the instruction left it. The access recorder, the store hooks and the
// watchpoint are built on it; it needs no debug registers, so it works wherever the tests run, under
// an emulator such as qemu-user too.
//
// While armed, the pages are inaccessible. An access faults; the SIGSEGV handler opens the page it
// touched and sets the x86 trap flag, so the CPU executes exactly the faulting instruction and raises
// SIGTRAP; the SIGTRAP handler reports the access and closes the page again. An instruction that
// touches two trapped pages (a store across a page boundary, a string move between them) faults once
// per page and is reported once per page. An x86 instruction that reads and writes memory in one shows
// as one store; the compiler emits separate loads and stores for volatile accesses, which the register
// tests rely on. A repeated string instruction (memset's `rep stos`) is reported per iteration.
//
// Every access to the pages traps, the test's own and library calls' too: they run as usual, one
// single step each, and the listener decides which of them it notes. The listener runs in the signal
// handler with every page of the trap open, so its own accesses are neither trapped nor reported; it
// must be async-signal-safe: no allocation, no locks, no output. One trap may be armed at a time.
// Arming and every step check the kernel's answer: a refusal ends the run with the reason on stderr.

#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ostream>

#if !defined(__i386__)
#error "the page trap single-steps 32-bit x86 code"
#endif

struct Access {
  enum Kind { LOAD, STORE };
  Kind kind;
  uintptr_t address;  // as the instruction named it
  uint32_t word;      // the aligned word that holds it: the value loaded, or the value after the store

  bool operator==(Access const& other) const {
    return kind == other.kind && address == other.address && word == other.word;
  }

  // How GoogleTest shows an access in a failure message.
  friend void PrintTo(Access const& access, std::ostream* out) {
    *out << (access.kind == LOAD ? "load " : "store ") << std::hex << std::showbase << access.address << " "
         << access.word;
  }
};

class PageTrap {
 public:
  static constexpr size_t kPage = 0x1000;
  static constexpr size_t kMaxPages = 4;

  class Listener {
   public:
    virtual void OnAccess(Access const& access) = 0;

   protected:
    ~Listener() = default;
  };

  // Traps the pages that hold `addresses` (repeats are one page); each must be mapped, readable and
  // writable.
  PageTrap(std::initializer_list<uintptr_t> addresses, Listener& listener)
      : PageTrap(addresses.begin(), addresses.end(), listener) {}

  PageTrap(uintptr_t const* first, uintptr_t const* last, Listener& listener) : _listener(listener) {
    for (; first != last; ++first) {
      AddPageOf(*first);
    }
    if (_pageCount == 0) {
      Fail("a page trap needs at least one page");
    }
    if (_armed != nullptr) {
      Fail("a page trap is already armed");
    }
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = OnFault;
    if (sigaction(SIGSEGV, &action, &_previousSegv) != 0) {
      FailWithErrno("cannot install the page trap's SIGSEGV handler");
    }
    action.sa_sigaction = OnStep;
    if (sigaction(SIGTRAP, &action, &_previousTrap) != 0) {
      FailWithErrno("cannot install the page trap's SIGTRAP handler");
    }
    _armed = this;
    ProtectAll(PROT_NONE);
  }

  ~PageTrap() { Disarm(); }

  PageTrap(PageTrap const&) = delete;
  PageTrap& operator=(PageTrap const&) = delete;

  // Ends the run with `reason` on stderr. Async-signal-safe: for a listener that cannot go on either.
  [[noreturn]] static void Fail(char const* reason) {
    Write(reason);
    Write("\n");
    std::abort();
  }

  // Opens the pages to everyone again; nothing is reported after this.
  void Disarm() {
    if (_armed != this) {
      return;
    }
    ProtectAll(PROT_READ | PROT_WRITE);
    _armed = nullptr;
    sigaction(SIGSEGV, &_previousSegv, nullptr);
    sigaction(SIGTRAP, &_previousTrap, nullptr);
  }

 private:
  static constexpr greg_t kTrapFlag = 1 << 8;
  static constexpr greg_t kWriteFault = 1 << 1;  // page-fault error code: the access was a write

  struct Pending {
    uintptr_t address;
    bool write;
  };

  void AddPageOf(uintptr_t address) {
    uintptr_t const page = address & ~uintptr_t{kPage - 1};
    for (size_t i = 0; i < _pageCount; ++i) {
      if (_pages[i] == page) {
        return;
      }
    }
    if (_pageCount == _pages.size()) {
      Fail("a page trap holds at most four pages");
    }
    _pages[_pageCount++] = page;
  }

  // The index of the trapped page that holds `address`, or _pageCount.
  size_t PageIndexOf(uintptr_t address) const {
    size_t i = 0;
    while (i < _pageCount && address - _pages[i] >= kPage) {
      ++i;
    }
    return i;
  }

  void Protect(size_t page, int protection) const {
    if (mprotect(reinterpret_cast<void*>(_pages[page]), kPage, protection) != 0) {
      FailWithErrno("page trap: mprotect failed");
    }
  }

  void ProtectAll(int protection) const {
    for (size_t i = 0; i < _pageCount; ++i) {
      Protect(i, protection);
    }
  }

  // qemu-i386 (7.2) enters a signal handler with the stack 4 bytes off the ABI's 16-byte alignment,
  // and AddressSanitizer's frame layout, which assumes it, then reports the handler's own locals:
  // both handlers realign on entry.
  __attribute__((force_align_arg_pointer)) static void OnFault(int, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    auto const address = reinterpret_cast<uintptr_t>(info->si_addr);
    PageTrap* const self = _armed;
    size_t const page = self == nullptr ? 0 : self->PageIndexOf(address);
    if (self == nullptr || page == self->_pageCount || (self->_openPages & (1u << page)) != 0) {
      // A real crash: the fault repeats once this handler returns, and the handler from before the
      // trap (AddressSanitizer's, or the default) reports it.
      if (self != nullptr) {
        sigaction(SIGSEGV, &self->_previousSegv, nullptr);
      } else {
        signal(SIGSEGV, SIG_DFL);
      }
      return;
    }
    self->Protect(page, PROT_READ | PROT_WRITE);
    self->_openPages |= 1u << page;
    // At most one fault per trapped page before the step: an open page does not fault again.
    self->_pending[self->_pendingCount++] = Pending{address, (uc->uc_mcontext.gregs[REG_ERR] & kWriteFault) != 0};
    uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }

  __attribute__((force_align_arg_pointer)) static void OnStep(int, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    PageTrap* const self = _armed;
    if (self == nullptr || self->_pendingCount == 0) {
      Fail("page trap: a SIGTRAP without a trapped access");
    }
    uc->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    // The listener may touch any of the pages; it sees them all open.
    for (size_t i = 0; i < self->_pageCount; ++i) {
      if ((self->_openPages & (1u << i)) == 0) {
        self->Protect(i, PROT_READ | PROT_WRITE);
      }
    }
    size_t const pendingCount = self->_pendingCount;
    self->_pendingCount = 0;
    for (size_t i = 0; i < pendingCount; ++i) {
      Pending const& pending = self->_pending[i];
      uint32_t const word = *reinterpret_cast<volatile uint32_t*>(pending.address & ~uintptr_t{3});
      self->_listener.OnAccess(Access{pending.write ? Access::STORE : Access::LOAD, pending.address, word});
    }
    self->_openPages = 0;
    self->ProtectAll(PROT_NONE);
  }

  // Async-signal-safe: these run in the handlers too.
  [[noreturn]] static void FailWithErrno(char const* reason) {
    char const* const name = strerrorname_np(errno);
    Write(reason);
    Write(": ");
    Write(name != nullptr ? name : "unknown error");
    Write("\n");
    std::abort();
  }

  static void Write(char const* text) {
    // Nothing is left to report a failed write with.
    [[maybe_unused]] ssize_t const written = write(STDERR_FILENO, text, std::strlen(text));
  }

  static inline PageTrap* _armed = nullptr;

  Listener& _listener;
  std::array<uintptr_t, kMaxPages> _pages{};
  size_t _pageCount = 0;
  unsigned _openPages = 0;  // one bit per page, open for the instruction being stepped
  std::array<Pending, kMaxPages> _pending{};  // the accesses of one instruction, one per page
  size_t _pendingCount = 0;
  struct sigaction _previousSegv {};
  struct sigaction _previousTrap {};
};
