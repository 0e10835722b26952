#pragma once
// Records every load and store that code makes to one page of mapped memory, in order, so that a test
// can see how many accesses a driver operation makes and what each store wrote, not just the end state.
// The page trap (page_trap.h) catches each access; the test must not touch the page itself while the
// recorder runs, or its own accesses are recorded too.
//
// An optional hook runs after each recorded access, with the page still open: a test plays reacting
// hardware with it (a ready flag that follows its enable bit). Its own accesses are not recorded; it
// runs in the signal handler and must be async-signal-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "page_trap.h"

class AccessRecorder : private PageTrap::Listener {
 public:
  static constexpr size_t kPage = PageTrap::kPage;

  using Hook = void (*)(Access const& access);

  // `page` must be mapped, readable and writable, and page-aligned.
  explicit AccessRecorder(uintptr_t page, Hook hook = nullptr) : _hook(hook), _trap({page}, *this) {}

  // Ends recording; the page is open to the test again.
  std::vector<Access> Stop() {
    _trap.Disarm();
    return std::vector<Access>(_accesses.begin(), _accesses.begin() + _count);
  }

 private:
  void OnAccess(Access const& access) override {
    if (_count == _accesses.size()) {
      PageTrap::Fail("access recorder: more than 256 accesses");  // no allocation in a signal handler
    }
    _accesses[_count++] = access;
    if (_hook != nullptr) {
      _hook(access);
    }
  }

  Hook _hook;
  std::array<Access, 256> _accesses{};
  size_t _count = 0;
  PageTrap _trap;  // last: armed once the log above is ready, disarmed before it goes
};
