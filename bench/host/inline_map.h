#pragma once
// Which functions an instruction belongs to once inlining is taken into account, from the image's
// debug information (arm-none-eabi-addr2line -i).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class InlineMap {
 public:
  // Looks up every address at once (one addr2line run).
  InlineMap(std::string const& elf, std::vector<uint32_t> const& addresses);

  // The functions the instruction at address is part of, innermost first; the last is the
  // out-of-line function. Empty for an address that was not looked up.
  std::vector<std::string> const& Chain(uint32_t address) const;

 private:
  std::map<uint32_t, std::vector<std::string>> _chains;
};
