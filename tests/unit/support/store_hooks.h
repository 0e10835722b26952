#pragma once
// Calls a hook right after every CPU store to one of a few watched words, before the next instruction
// runs, through the page trap (page_trap.h). A test plays reacting hardware with it (a ready flag that
// follows its enable bit, a switch status that follows the switch), and records the order of stores.
//
// A store to any byte of a watched word counts; the hook is given the word's address. Every other
// access to the words' pages, the test's own included, goes through unnoticed. The hook runs in the
// signal handler with the pages open, so its own stores do not recurse. It must be async-signal-safe:
// no allocation, no locks, no output. One StoreHooks at a time, and no access recorder or watchpoint
// beside it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "page_trap.h"

class StoreHooks : private PageTrap::Listener {
 public:
  using Hook = void (*)(uintptr_t word);

  static constexpr size_t kMaxWords = 8;

  // The hook follows every store to `words`, and every load or store of `readWords`.
  StoreHooks(std::initializer_list<uintptr_t> words, Hook hook, std::initializer_list<uintptr_t> readWords = {})
      : _hook(hook), _watched(Watch(words, readWords)), _trap(_watched.words.data(), _watched.words.data() + _watched.count, *this) {}

 private:
  struct Watched {
    std::array<uintptr_t, kMaxWords> words{};
    std::array<bool, kMaxWords> loadsToo{};
    size_t count = 0;
  };

  static Watched Watch(std::initializer_list<uintptr_t> words, std::initializer_list<uintptr_t> readWords) {
    Watched watched;
    for (auto const& [list, loadsToo] : {std::pair{words, false}, std::pair{readWords, true}}) {
      for (uintptr_t const word : list) {
        if (watched.count == kMaxWords) {
          PageTrap::Fail("store hooks: more than eight words");
        }
        watched.words[watched.count] = word;
        watched.loadsToo[watched.count] = loadsToo;
        ++watched.count;
      }
    }
    return watched;
  }

  void OnAccess(Access const& access) override {
    for (size_t i = 0; i < _watched.count; ++i) {
      if (access.address - _watched.words[i] < 4 && (access.kind == Access::STORE || _watched.loadsToo[i])) {
        _hook(_watched.words[i]);
        return;
      }
    }
  }

  Hook _hook;
  Watched _watched;
  PageTrap _trap;  // last: armed once the words above are known, disarmed first
};
