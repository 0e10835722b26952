#pragma once
// Records every load and store that code makes to one page of mapped memory, in order, so that a test
// can see how many accesses a driver operation makes and what each store wrote, not just the end state.
//
// While armed, the page is inaccessible. An access faults; the SIGSEGV handler notes it, opens the page
// and sets the x86 trap flag, so the CPU executes exactly the faulting instruction and raises SIGTRAP;
// the SIGTRAP handler notes the value the instruction left and closes the page again. One recorder may
// be armed at a time; the test must not touch the page itself while armed. An x86 instruction that
// reads and writes memory in one would show as one store; the compiler emits separate loads and stores
// for volatile accesses, which the register tests rely on.
//
// An optional hook runs after each recorded access, with the page still open: a test plays reacting
// hardware with it (a ready flag that follows its enable bit). Its own accesses are not recorded; it
// runs in the signal handler and must be async-signal-safe.

#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <vector>

#if !defined(__i386__)
#error "the access recorder single-steps 32-bit x86 code"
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

class AccessRecorder {
 public:
  static constexpr size_t kPage = 0x1000;

  using Hook = void (*)(Access const& access);

  // `page` must be mapped, readable and writable, and page-aligned.
  explicit AccessRecorder(uintptr_t page, Hook hook = nullptr) : _page(page), _hook(hook) {
    struct sigaction action {};
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    action.sa_sigaction = OnFault;
    sigaction(SIGSEGV, &action, &_previousSegv);
    action.sa_sigaction = OnStep;
    sigaction(SIGTRAP, &action, &_previousTrap);
    _armed = this;
    Protect(PROT_NONE);
  }

  ~AccessRecorder() {
    Protect(PROT_READ | PROT_WRITE);
    _armed = nullptr;
    sigaction(SIGSEGV, &_previousSegv, nullptr);
    sigaction(SIGTRAP, &_previousTrap, nullptr);
  }

  AccessRecorder(AccessRecorder const&) = delete;
  AccessRecorder& operator=(AccessRecorder const&) = delete;

  // Ends recording; the page is open to the test again.
  std::vector<Access> Stop() {
    Protect(PROT_READ | PROT_WRITE);
    _armed = nullptr;
    return std::vector<Access>(_accesses.begin(), _accesses.begin() + _count);
  }

 private:
  static constexpr uint32_t kTrapFlag = 1u << 8;
  static constexpr greg_t kWriteFault = 1 << 1;  // page-fault error code: the access was a write

  void Protect(int protection) const {
    if (mprotect(reinterpret_cast<void*>(_page), kPage, protection) != 0) {
      std::abort();
    }
  }

  static void OnFault(int, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    auto const address = reinterpret_cast<uintptr_t>(info->si_addr);
    AccessRecorder* const self = _armed;
    if (self == nullptr || address - self->_page >= kPage) {
      std::abort();  // a real crash
    }
    self->Protect(PROT_READ | PROT_WRITE);
    self->_pendingAddress = address;
    self->_pendingWrite = (uc->uc_mcontext.gregs[REG_ERR] & kWriteFault) != 0;
    self->_pendingBefore = Word(address);
    uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }

  static void OnStep(int, siginfo_t*, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    uc->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(kTrapFlag);
    AccessRecorder* const self = _armed;
    if (self == nullptr) {
      std::abort();
    }
    if (self->_count == self->_accesses.size()) {
      std::abort();  // no allocation in a signal handler: the log has a fixed size
    }
    uintptr_t const address = self->_pendingAddress;
    Access const& access = self->_accesses[self->_count++] =
        self->_pendingWrite ? Access{Access::STORE, address, Word(address)}
                            : Access{Access::LOAD, address, self->_pendingBefore};
    if (self->_hook != nullptr) {
      self->_hook(access);
    }
    self->Protect(PROT_NONE);
  }

  static uint32_t Word(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address & ~uintptr_t{3}); }

  static inline AccessRecorder* _armed = nullptr;

  uintptr_t _page;
  Hook _hook;
  uintptr_t _pendingAddress = 0;
  bool _pendingWrite = false;
  uint32_t _pendingBefore = 0;
  std::array<Access, 256> _accesses{};
  size_t _count = 0;
  struct sigaction _previousSegv {};
  struct sigaction _previousTrap {};
};
