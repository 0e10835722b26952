#pragma once
// The firmware image as the host sees it: its loadable bytes, its symbols (demangled) and its line
// table, so that what a probe reads can be compared with what was linked and addresses read back
// can be named. Read with the board's own ELF reader and line lookup; nothing here runs the board.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"
#include "source_lines.h"

namespace remote {

using vboard::SourceLine;
using vboard::Symbol;

class ElfFile {
 public:
  // Throws std::runtime_error (vboard::LoadError) when the file cannot be read as a 32-bit ARM ELF image.
  explicit ElfFile(std::string const& path);

  // By exact demangled name ("Timer::_ticks", "main") or, for functions, the name before its
  // parameter list ("AssertionFailure" finds "AssertionFailure(char const*, unsigned int)").
  std::optional<Symbol> find(std::string const& name) const;
  // The function or object that holds the address.
  std::optional<Symbol> at(uint32_t address) const;
  std::optional<SourceLine> lineAt(uint32_t address) const;
  // "Function+0xoff (file:line)", or the bare hex address when nothing is known.
  std::string describe(uint32_t address) const;

  // Where the core reads the image's vectors at reset: the lowest address it loads (the start of
  // flash for an image that boots from flash).
  uint32_t vectorTable() const;

  // The bytes the image loads at [address, address + length) (flash contents as linked);
  // nullopt when any byte lies outside the image's loaded segments.
  std::optional<std::vector<uint8_t>> bytes(uint32_t address, uint32_t length) const;

 private:
  vboard::ElfImage image_;
  vboard::SourceLines lines_;
};

}  // namespace remote
