#pragma once
// A StoreHooks hook that records each store's word and the value it left, in order.

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "store_hooks.h"

struct LoggedStore {
  uintptr_t address;
  uint32_t value;
  bool operator==(LoggedStore const& other) const { return address == other.address && value == other.value; }
};

class StoreLog {
 public:
  explicit StoreLog(std::initializer_list<uintptr_t> words) : _hooks(words, Record) { _count = 0; }

  std::vector<LoggedStore> Stores() const {
    std::atomic_signal_fence(std::memory_order_seq_cst);  // the log as the handler left it
    return std::vector<LoggedStore>(_log.begin(), _log.begin() + _count);
  }

 private:
  static void Record(uintptr_t address) {
    if (_count == _log.size()) {
      PageTrap::Fail("store log: more than 64 stores");  // no allocation in a signal handler
    }
    _log[_count++] = LoggedStore{address, *reinterpret_cast<volatile uint32_t*>(address)};
  }

  static inline std::array<LoggedStore, 64> _log{};
  static inline size_t _count = 0;
  StoreHooks _hooks;
};

inline std::ostream& operator<<(std::ostream& out, LoggedStore const& s) {
  return out << std::hex << "[" << s.address << "] <- " << s.value << std::dec;
}
