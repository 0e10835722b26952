/*
 * Small text formatters without shared state, each returning a new string.
 */
#include "report.h"

#include <cstdio>
#include <cstring>

namespace vboard {

// Right-aligns the time to 16 characters so that stamps line up; the buffer caps the text at 39.
std::string stamp(Picoseconds time) {
  char text[40];
  std::snprintf(text, sizeof text, "[%16s]", formatTime(time).c_str());
  return text;
}

std::string signalName(int signal) { return std::string("SIG") + ::sigabbrev_np(signal); }

std::string number(double value, int decimals) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace vboard
