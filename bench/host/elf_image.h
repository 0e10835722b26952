#pragma once
// The words and symbols of a linked ARM image, read with libelf.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ElfImage {
 public:
  struct Function {
    std::string name;
    uint32_t start;  // Thumb bit cleared
    uint32_t size;
  };

  explicit ElfImage(std::string const& path);

  // Value of a symbol; throws when there is none.
  uint32_t Symbol(std::string const& name) const;
  // The little-endian word at an address of an allocated section; throws outside them.
  uint32_t Word(uint32_t address) const;
  // Function symbols in address order.
  std::vector<Function> const& Functions() const { return _functions; }
  // The function whose body holds the address, or null.
  Function const* FunctionAt(uint32_t address) const;

 private:
  struct Section {
    uint32_t address;
    std::vector<unsigned char> bytes;
  };
  std::map<std::string, uint32_t> _symbols;
  std::vector<Section> _sections;
  std::vector<Function> _functions;
};
