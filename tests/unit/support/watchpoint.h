#pragma once
// Counts the CPU's loads and stores of one word (or byte) through the page trap (page_trap.h), with
// no limit on the count, so a test can check that a poll read its flag exactly 1001 times or that a
// byte store left its neighbour untouched.
//
// An access counts when the byte it starts at lies in the watched range: every access to an aligned
// register, or to a part of it, does. Every other access to the page, the test's own included, goes
// through uncounted. One watchpoint at a time, and no access recorder or store hooks beside it.

#include <atomic>
#include <cstdint>

#include "page_trap.h"

class Watchpoint : private PageTrap::Listener {
 public:
  // `length` is 1, 2 or 4 bytes, and `address` aligned to it.
  explicit Watchpoint(uintptr_t address, unsigned length = 4)
      : _address(address), _length(length), _trap({address}, *this) {}

  // Counts from zero again; the test's own setup accesses are thereby forgotten.
  void Restart() {
    _loads = _stores = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // before the accesses to be counted
  }

  uint64_t Loads() const { return Counted(_loads); }
  uint64_t Stores() const { return Counted(_stores); }

 private:
  static uint64_t Counted(uint64_t const& count) {
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the count as the handler left it
    return count;
  }

  void OnAccess(Access const& access) override {
    if (access.address - _address < _length) {
      ++(access.kind == Access::STORE ? _stores : _loads);
    }
  }

  uintptr_t _address;
  uintptr_t _length;
  uint64_t _loads = 0;
  uint64_t _stores = 0;
  PageTrap _trap;  // last: armed once the counts above exist, disarmed first
};
