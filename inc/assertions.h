#pragma once
// Design-by-contract checks. A failed check ends in AssertionFailure(file, line), which never returns:
// a debugger stopped in it shows the file text and the line of the broken promise.
//
// Each file that checks writes DEFINE_THIS_FILE once. Its text is the file's __FILE__ without the
// extension; the build spells __FILE__ relative to the tree, so src/sysinit.cpp reads "../src/sysinit".

#include <cstddef>

[[noreturn]] void AssertionFailure(char const* file, unsigned line);

namespace assertions {

template <std::size_t N>
struct FileText {
  char text[N];
};

// The path without its extension, computed while compiling.
template <std::size_t N>
constexpr FileText<N> WithoutExtension(char const (&path)[N]) {
  std::size_t end = N - 1;
  for (std::size_t i = N - 1; i > 0; --i) {
    if (path[i - 1] == '/') {
      break;
    }
    if (path[i - 1] == '.') {
      end = i - 1;
      break;
    }
  }
  FileText<N> result{};
  for (std::size_t i = 0; i < end; ++i) {
    result.text[i] = path[i];
  }
  return result;
}

}  // namespace assertions

#define DEFINE_THIS_FILE \
  static constexpr ::assertions::FileText<sizeof(__FILE__)> THIS_FILE__ = ::assertions::WithoutExtension(__FILE__)

#define ASSERT(test_) ((test_) ? static_cast<void>(0) : AssertionFailure(THIS_FILE__.text, __LINE__))
#define ALLEGE(test_) ASSERT(test_)
#define REQUIRE(test_) ASSERT(test_)
#define ENSURE(test_) ASSERT(test_)
#define INVARIANT(test_) ASSERT(test_)
