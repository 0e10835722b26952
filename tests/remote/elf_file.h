#pragma once
// The firmware image as the host sees it: its loadable bytes, its symbols (demangled) and its line
// table, so that what a probe reads can be compared with what was linked and addresses read back
// can be named. libelf and libdw from elfutils.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Dwarf;  // libdw's handle

namespace remote {

struct Symbol {
  std::string name;  // demangled
  uint32_t address;  // the Thumb bit cleared for functions
  uint32_t size;
  bool function;
};

struct SourceLine {
  std::string file;
  unsigned line;
};

class ElfFile {
 public:
  // Throws std::runtime_error when the file cannot be read as a 32-bit ARM ELF image.
  explicit ElfFile(std::string const& path);
  ElfFile(ElfFile const&) = delete;
  ElfFile& operator=(ElfFile const&) = delete;
  ~ElfFile();

  // By exact demangled name ("Timer::_ticks", "main") or, for functions, the name before its
  // parameter list ("AssertionFailure" finds "AssertionFailure(char const*, unsigned int)").
  std::optional<Symbol> find(std::string const& name) const;
  // The function or object that holds the address.
  std::optional<Symbol> at(uint32_t address) const;
  std::optional<SourceLine> lineAt(uint32_t address) const;
  // "Function+0xoff (file:line)", or the bare hex address when nothing is known.
  std::string describe(uint32_t address) const;

  // The bytes the image loads at [address, address + length) (flash contents as linked);
  // nullopt when any byte lies outside the image's loaded sections.
  std::optional<std::vector<uint8_t>> bytes(uint32_t address, uint32_t length) const;

 private:
  struct Section {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<Symbol> symbols_;
  std::vector<Section> sections_;
  int fd_ = -1;
  ::Dwarf* dwarf_ = nullptr;
};

}  // namespace remote
