/*
 * Finds the source line of an address with libdw. The constructor opens the image and keeps the
 * descriptor and DWARF session in a Handle; a failure there throws nothing but leaves the session
 * null, so at() answers nothing.
 */
#include "source_lines.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vboard {

struct SourceLines::Handle {
  int fd = -1;
  Dwarf* dwarf = nullptr;
  // The session ends first, because it may still use the descriptor, which dwarf_begin leaves to
  // its caller to close.
  ~Handle() {
    if (dwarf) {
      dwarf_end(dwarf);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

SourceLines::SourceLines(std::string const& elfPath) : handle_(std::make_unique<Handle>()) {
  handle_->fd = ::open(elfPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle_->fd >= 0) {
    handle_->dwarf = dwarf_begin(handle_->fd, DWARF_C_READ);
  }
}

// Defined here because unique_ptr needs the complete Handle to delete it.
SourceLines::~SourceLines() = default;

std::optional<SourceLine> SourceLines::at(uint32_t address) const {
  if (!handle_->dwarf) {
    return std::nullopt;
  }
  Dwarf_Die unit;
  if (!dwarf_addrdie(handle_->dwarf, address, &unit)) {
    return std::nullopt;
  }
  Dwarf_Line* row = dwarf_getsrc_die(&unit, address);
  int line = 0;
  char const* file = row ? dwarf_linesrc(row, nullptr, nullptr) : nullptr;
  if (!file || dwarf_lineno(row, &line) != 0 || line <= 0) {
    return std::nullopt;
  }
  namespace fs = std::filesystem;
  fs::path path = fs::path(file).lexically_normal();
  std::error_code error;
  fs::path const here = fs::current_path(error);
  if (!error && path.is_absolute()) {
    fs::path const relative = path.lexically_relative(here);
    // From /w, /w/src/a.c becomes src/a.c; from /w/b it would start with "..", so the absolute
    // path stays.
    if (!relative.empty() && *relative.begin() != "..") {
      path = relative;
    }
  }
  return SourceLine{path.string(), static_cast<unsigned>(line)};
}

}  // namespace vboard
