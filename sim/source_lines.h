#pragma once
// Source lines of a firmware image, from its DWARF line tables (elfutils' libdw): where an address
// comes from, as "src/sysinit.cpp:139". Paths inside the working directory are given relative to it.

#include <cstdint>
#include <optional>
#include <string>

using Dwarf = struct Dwarf;

namespace vboard {

class SourceLines {
 public:
  // An image without debug information (or unreadable) gives no lines.
  explicit SourceLines(std::string const& elfPath);
  ~SourceLines();
  SourceLines(SourceLines const&) = delete;
  SourceLines& operator=(SourceLines const&) = delete;

  struct Line {
    std::string file;
    unsigned line = 0;
  };
  std::optional<Line> lineAt(uint32_t address) const;

 private:
  int fd_ = -1;
  Dwarf* dwarf_ = nullptr;
};

}  // namespace vboard
