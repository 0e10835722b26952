#pragma once
// Source file and line of an instruction, from the DWARF line tables of an image (elfutils' libdw).
// The board names where a stalled core polls; vboard's trap lines where a trap came from.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vboard {

struct SourceLine {
  std::string file;  // relative to the working directory when it lies inside it, else as the image names it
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
