#pragma once
// A firmware image read from an ELF32 ARM executable: its loadable segments (at their physical, load
// addresses) and its symbols, C++ names demangled.

#include <string>
#include <vector>

#include "board.h"

namespace vboard {

struct Segment {
  uint32_t address = 0;  // load (physical) address
  std::vector<uint8_t> bytes;  // the file's bytes; the rest up to the memory size is not loaded
};

struct ElfImage {
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;  // sorted by address
  uint32_t entry = 0;
};

// Throws LoadError with a one-line message for a missing or unreadable file, a file that is not an
// ELF, or an ELF that is not a 32-bit little-endian ARM executable.
ElfImage readElf(std::string const& path);

std::string demangle(std::string const& name);

}  // namespace vboard
