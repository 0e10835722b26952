#pragma once
// Text for an SVG (XML) element or attribute: the characters markup gives a meaning written as
// entities. The board's pictures (the pin waveforms, the flame graph) share it.
#include <string>

namespace vboard {

inline std::string xmlEscaped(std::string const& text) {
  std::string out;
  for (char const c : text) {
    out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
  }
  return out;
}

}  // namespace vboard
