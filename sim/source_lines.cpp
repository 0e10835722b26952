#include "source_lines.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vboard {

SourceLines::SourceLines(std::string const& elfPath) : fd_(::open(elfPath.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ >= 0) {
    dwarf_ = dwarf_begin(fd_, DWARF_C_READ);
  }
}

SourceLines::~SourceLines() {
  if (dwarf_) {
    dwarf_end(dwarf_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::optional<SourceLines::Line> SourceLines::lineAt(uint32_t address) const {
  Dwarf_Die unit;
  if (!dwarf_ || !dwarf_addrdie(dwarf_, address, &unit)) {
    return std::nullopt;
  }
  Dwarf_Line* line = dwarf_getsrc_die(&unit, address);
  int number = 0;
  char const* file = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
  if (!file || dwarf_lineno(line, &number) != 0) {
    return std::nullopt;
  }
  namespace fs = std::filesystem;
  fs::path path = fs::path(file).lexically_normal();
  std::error_code error;
  fs::path const here = fs::current_path(error);
  if (!error && path.is_absolute()) {
    fs::path const relative = path.lexically_relative(here);
    if (!relative.empty() && *relative.begin() != "..") {
      path = relative;
    }
  }
  return Line{path.string(), static_cast<unsigned>(number)};
}

}  // namespace vboard
