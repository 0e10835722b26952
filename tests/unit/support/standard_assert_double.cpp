/*
 * Turns a failed C assertion into a C++ exception.
 */
#include "standard_assert_double.h"

extern "C" [[noreturn]] void __assert_func(const char* file, int line, const char* function, const char* expression) {
  // Throwing keeps the noreturn promise.
  throw StandardAssertFailed{file, line, function, expression};
}
