#include "elf_file.h"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace remote {

namespace {

std::string demangle(char const* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> const plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

}  // namespace

ElfFile::ElfFile(std::string const& path) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is too old");
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  std::unique_ptr<Elf, ElfCloser> const elf(elf_begin(fd_, ELF_C_READ, nullptr));
  GElf_Ehdr header;
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr || header.e_machine != EM_ARM ||
      gelf_getclass(elf.get()) != ELFCLASS32) {
    ::close(fd_);
    throw std::runtime_error(path + " is not a 32-bit ARM ELF image");
  }
  for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr; section = elf_nextscn(elf.get(), section)) {
    GElf_Shdr info;
    if (gelf_getshdr(section, &info) == nullptr) continue;
    if (info.sh_type == SHT_PROGBITS && (info.sh_flags & SHF_ALLOC) != 0 && info.sh_size > 0) {
      Elf_Data* data = elf_getdata(section, nullptr);
      if (data == nullptr || data->d_buf == nullptr) continue;
      auto const* begin = static_cast<uint8_t const*>(data->d_buf);
      sections_.push_back({static_cast<uint32_t>(info.sh_addr), std::vector<uint8_t>(begin, begin + data->d_size)});
    }
    if (info.sh_type == SHT_SYMTAB) {
      Elf_Data* data = elf_getdata(section, nullptr);
      std::size_t const count = info.sh_entsize ? info.sh_size / info.sh_entsize : 0;
      for (std::size_t i = 0; data != nullptr && i < count; ++i) {
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
        int const type = GELF_ST_TYPE(symbol.st_info);
        if ((type != STT_FUNC && type != STT_OBJECT) || symbol.st_shndx == SHN_UNDEF) continue;
        char const* name = elf_strptr(elf.get(), info.sh_link, symbol.st_name);
        if (name == nullptr || *name == '\0') continue;
        symbols_.push_back({demangle(name), static_cast<uint32_t>(symbol.st_value) & (type == STT_FUNC ? ~1u : ~0u),
                            static_cast<uint32_t>(symbol.st_size), type == STT_FUNC});
      }
    }
  }
  // The line table is optional: without debug information addresses are named by symbol only.
  dwarf_ = dwarf_begin(fd_, DWARF_C_READ);
}

ElfFile::~ElfFile() {
  if (dwarf_ != nullptr) dwarf_end(dwarf_);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Symbol> ElfFile::find(std::string const& name) const {
  for (auto const& symbol : symbols_) {
    if (symbol.name == name) return symbol;
  }
  for (auto const& symbol : symbols_) {
    if (symbol.function && symbol.name.size() > name.size() && symbol.name.compare(0, name.size(), name) == 0 &&
        symbol.name[name.size()] == '(') {
      return symbol;
    }
  }
  return std::nullopt;
}

std::optional<Symbol> ElfFile::at(uint32_t address) const {
  for (auto const& symbol : symbols_) {
    if (address >= symbol.address && address - symbol.address < std::max<uint32_t>(symbol.size, 1)) return symbol;
  }
  return std::nullopt;
}

std::optional<SourceLine> ElfFile::lineAt(uint32_t address) const {
  if (dwarf_ == nullptr) return std::nullopt;
  Dwarf_Die unit;
  if (dwarf_addrdie(dwarf_, address, &unit) == nullptr) return std::nullopt;
  Dwarf_Line* line = dwarf_getsrc_die(&unit, address);
  if (line == nullptr) return std::nullopt;
  int number = 0;
  char const* file = dwarf_linesrc(line, nullptr, nullptr);
  if (file == nullptr || dwarf_lineno(line, &number) != 0) return std::nullopt;
  return SourceLine{file, static_cast<unsigned>(number)};
}

std::string ElfFile::describe(uint32_t address) const {
  char text[64];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(address));
  std::string described = text;
  if (auto const symbol = at(address)) {
    std::snprintf(text, sizeof text, "+0x%x", static_cast<unsigned>(address - symbol->address));
    described += " " + symbol->name + (address != symbol->address ? text : "");
  }
  if (auto const line = lineAt(address)) {
    // Keep the path short: from the tree's own folders on.
    std::string file = line->file;
    for (char const* folder : {"/src/", "/drivers/", "/startup/", "/inc/"}) {
      auto const at = file.rfind(folder);
      if (at != std::string::npos) {
        file = file.substr(at + 1);
        break;
      }
    }
    described += " (" + file + ":" + std::to_string(line->line) + ")";
  }
  return described;
}

std::optional<std::vector<uint8_t>> ElfFile::bytes(uint32_t address, uint32_t length) const {
  for (auto const& section : sections_) {
    if (address >= section.address && uint64_t{address} + length <= uint64_t{section.address} + section.bytes.size()) {
      auto const from = section.bytes.begin() + (address - section.address);
      return std::vector<uint8_t>(from, from + length);
    }
  }
  return std::nullopt;
}

}  // namespace remote
