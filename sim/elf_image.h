#pragma once
// A firmware image read from an ELF32 ARM executable: its loadable segments (at their physical, load
// addresses) and its symbols, C++ names demangled. The board loads it; the host tools read it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types.h"

namespace vboard {

struct Segment {
  uint32_t address = 0;         // load (physical) address
  uint32_t virtualAddress = 0;  // where the program sees it (differs for initialised data)
  std::vector<uint8_t> bytes;  // the file's bytes; the rest up to the memory size is not loaded
};

struct ElfImage {
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;  // sorted by address
  uint32_t entry = 0;

  // By demangled name ("Timer::_ticks", "main"; a function also by its name without parameters) or
  // by raw ELF name; the first in address order.
  std::optional<uint32_t> symbol(std::string const& name) const;
  // The symbol whose range holds `address`.
  std::optional<Symbol> symbolAt(uint32_t address) const;
  // The function that starts at `address`.
  std::optional<std::string> functionAt(uint32_t address) const;
  // The image's initial little-endian word at a virtual address, if a segment holds it.
  std::optional<uint32_t> word(uint32_t address) const;
};

// Throws LoadError with a one-line message for a missing or unreadable file, a file that is not an
// ELF, or an ELF that is not a 32-bit little-endian ARM executable.
ElfImage readElf(std::string const& path);

std::string demangle(std::string const& name);

}  // namespace vboard
