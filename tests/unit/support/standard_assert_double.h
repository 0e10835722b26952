#pragma once
// Host stand-in for the C library's assertion handler (newlib's __assert_func), through which the
// allocator's checks report: records what the check passed and unwinds out of it, so that a test
// can see the file, line, function and expression texts.

#include <string>

struct StandardAssertFailed {
  std::string file;
  int line;
  std::string function;
  std::string expression;
};
