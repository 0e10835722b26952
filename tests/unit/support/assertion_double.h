#pragma once
// Host stand-in for the assertion trap: records the failed check and unwinds out of it, so that a
// test can see which file and line a check reported.

#include <string>

struct AssertionFailed {
  std::string file;
  unsigned line;
};
