#pragma once
// What a trap is, told for people: where it was called from or returns to, and the decoded fault
// status flags with their meanings. The timeline and the JSON show a trap through these lines.

#include <functional>
#include <string>
#include <vector>

#include "types.h"

namespace vboard {

// Where a code address lies: its function and source line, as far as the image tells.
struct CodeLocation {
  std::string function;  // "SetupClocks()"
  std::string file;      // "src/sysinit.cpp"
  unsigned line = 0;
  std::string text() const;  // "SetupClocks() at src/sysinit.cpp:139"; empty if nothing is known
};
using Locator = std::function<CodeLocation(uint32_t address)>;

// `text` fit for a terminal: control characters, C1 controls and bytes that form no UTF-8 character
// as \xNN, so that a string taken from the image (an assertion's file text, a symbol, a source
// path) can neither move the cursor nor recolour the timeline, nor break its line.
std::string printable(std::string const& text);

// Detail lines of a trap: where it was called from or returns to, the decoded fault status.
std::vector<std::string> trapDetails(Trap const& trap, Locator const& locate);

}  // namespace vboard
