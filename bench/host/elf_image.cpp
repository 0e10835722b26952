/*
 * Copies from a linked ELF file what the lookups need: symbol values, the bytes of allocated
 * sections and the sized functions. The constructor does all reading and throws if the file can't
 * be opened or parsed; the lookups then search only these tables, so libelf and the file are
 * closed by then.
 */
#include "elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

struct File {
  explicit File(std::string const& path) : fd(open(path.c_str(), O_RDONLY)) {}
  ~File() {
    if (fd >= 0) close(fd);
  }
  File(File const&) = delete;
  File& operator=(File const&) = delete;
  int const fd;
};

}  // namespace

ElfImage::ElfImage(std::string const& path) {
  elf_version(EV_CURRENT);
  // Declared before `elf`, so it is destroyed after it: `elf_end` runs while the descriptor is
  // still open, also when the constructor throws.
  File const file(path);
  if (file.fd < 0) throw std::runtime_error("cannot read " + path);
  std::unique_ptr<Elf, int (*)(Elf*)> const elf(elf_begin(file.fd, ELF_C_READ, nullptr), elf_end);
  if (!elf) throw std::runtime_error(path + " is no ELF file");
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr)) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || !data->d_buf) continue;
    if (shdr.sh_type == SHT_SYMTAB) {
      for (size_t i = 0; i < shdr.sh_size / shdr.sh_entsize; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
        char const* name = elf_strptr(elf.get(), shdr.sh_link, sym.st_name);
        if (!name || !*name) continue;
        // Of several symbols with one name the last in the table wins. The value keeps its Thumb
        // bit: a function at 0x198 gives 0x199 here but starts at 0x198 in `_functions`.
        _symbols[name] = static_cast<uint32_t>(sym.st_value);
        if (GELF_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_size > 0)
          _functions.push_back({name, static_cast<uint32_t>(sym.st_value) & ~1u, static_cast<uint32_t>(sym.st_size)});
      }
    } else if (shdr.sh_type != SHT_NOBITS && (shdr.sh_flags & SHF_ALLOC)) {
      // The bytes are copied because libelf's buffer goes with `elf_end`.
      auto const* bytes = static_cast<unsigned char const*>(data->d_buf);
      _sections.push_back({static_cast<uint32_t>(shdr.sh_addr), std::vector<unsigned char>(bytes, bytes + data->d_size)});
    }
  }
  std::sort(_functions.begin(), _functions.end(), [](Function const& a, Function const& b) { return a.start < b.start; });
}

uint32_t ElfImage::Symbol(std::string const& name) const {
  auto const it = _symbols.find(name);
  if (it == _symbols.end()) throw std::runtime_error("the image has no symbol " + name);
  return it->second;
}

uint32_t ElfImage::Word(uint32_t address) const {
  for (auto const& s : _sections) {
    // The first test keeps the unsigned subtraction from wrapping. All four bytes must lie in one
    // section: with 8 bytes at 0x100, 0x104 passes and 0x105 doesn't.
    if (address >= s.address && address - s.address + 4 <= s.bytes.size()) {
      auto const* b = &s.bytes[address - s.address];
      return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    }
  }
  throw std::runtime_error("no section of the image holds the word at " + std::to_string(address));
}

ElfImage::Function const* ElfImage::FunctionAt(uint32_t address) const {
  // Needs the constructor's sort. The candidate is the last function starting at or below the
  // address; its size then rules out gaps: with 0x10 bytes at 0x100, 0x10f is found and 0x110
  // gives null.
  auto it = std::upper_bound(_functions.begin(), _functions.end(), address,
                             [](uint32_t a, Function const& f) { return a < f.start; });
  if (it == _functions.begin()) return nullptr;
  --it;
  return address < it->start + it->size ? &*it : nullptr;
}
