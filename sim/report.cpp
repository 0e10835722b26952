#include "report.h"

#include <cstdio>

namespace vboard {

std::string stamp(Picoseconds time) {
  char text[40];
  std::snprintf(text, sizeof text, "[%16s]", formatTime(time).c_str());
  return text;
}

std::string number(double value, int decimals) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace vboard
