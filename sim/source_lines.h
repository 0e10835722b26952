#pragma once
// Source file and line of an instruction, from the DWARF line tables of an image (elfutils' libdw).
// A small reusable piece: the board names where a stalled core polls; trap reports can use it too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vboard {

struct SourceLine {
  std::string file;  // as the image's debug information names it
  unsigned line = 0;
};

class SourceLines {
 public:
  // An image without debug information (or that cannot be read) answers nothing.
  explicit SourceLines(std::string const& elfPath);
  ~SourceLines();
  SourceLines(SourceLines const&) = delete;
  SourceLines& operator=(SourceLines const&) = delete;

  std::optional<SourceLine> at(uint32_t address) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace vboard
