/*
 * Answers name and address lookups from one ELF image and its line table, both loaded by the
 * constructor and only read afterwards. A name is resolved to an address first and then to the
 * symbol there, while describe() joins the symbol and line lookups into text.
 */
#include "elf_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace remote {

ElfFile::ElfFile(std::string const& path) : image_(vboard::readElf(path)), lines_(path) {}

std::optional<Symbol> ElfFile::find(std::string const& name) const {
  auto const address = image_.symbol(name);
  if (!address) return std::nullopt;
  for (Symbol const& symbol : image_.symbols) {
    // Symbols can share an address, so the name is compared again. Including the "(" keeps "run"
    // from matching "runFor(int)".
    if (symbol.address == *address && (symbol.name == name || symbol.rawName == name ||
                                       symbol.name.compare(0, name.size() + 1, name + "(") == 0)) {
      return symbol;
    }
  }
  return std::nullopt;
}

std::optional<Symbol> ElfFile::at(uint32_t address) const { return image_.symbolAt(address); }

std::optional<SourceLine> ElfFile::lineAt(uint32_t address) const { return lines_.at(address); }

std::string ElfFile::describe(uint32_t address) const {
  char text[64];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(address));
  std::string described = text;
  if (auto const symbol = at(address)) {
    std::snprintf(text, sizeof text, "+0x%x", static_cast<unsigned>(address - symbol->address));
    described += " " + symbol->name + (address != symbol->address ? text : "");
  }
  if (auto const line = lineAt(address)) {
    described += " (" + line->file + ":" + std::to_string(line->line) + ")";
  }
  return described;
}

uint32_t ElfFile::vectorTable() const {
  // Stays UINT32_MAX when no segment has bytes.
  uint32_t lowest = UINT32_MAX;
  for (vboard::Segment const& segment : image_.segments) {
    if (!segment.bytes.empty()) lowest = std::min(lowest, segment.address);
  }
  return lowest;
}

std::optional<std::vector<uint8_t>> ElfFile::bytes(uint32_t address, uint32_t length) const {
  for (vboard::Segment const& segment : image_.segments) {
    // The range must fit in one segment; crossing into an adjacent one gives nullopt. The 64-bit
    // sums keep the end from wrapping: 0xfffffff0 + 0x20 would become 0x10 in 32 bits and pass.
    if (address >= segment.address && uint64_t{address} + length <= uint64_t{segment.address} + segment.bytes.size()) {
      auto const from = segment.bytes.begin() + (address - segment.address);
      return std::vector<uint8_t>(from, from + length);
    }
  }
  return std::nullopt;
}

}  // namespace remote
