// libFuzzer target for the board's ELF loader: each input is read as an image file, and must load or
// be refused with a LoadError, within bounded memory (libFuzzer's -rss_limit_mb), never crash.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  int const fd = ::memfd_create("elf", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    __builtin_trap();
  }
  try {
    vboard::ElfImage const image = vboard::readElf("/proc/self/fd/" + std::to_string(fd));
    for (vboard::Segment const& segment : image.segments) {
      if (segment.bytes.empty() || segment.bytes.size() > size) {
        __builtin_trap();  // a loaded segment comes from the file's own bytes
      }
    }
  } catch (vboard::LoadError const&) {
  }
  ::close(fd);
  return 0;
}
