/*
 * Reads an ELF executable through libelf into segments and symbols that own their data, and
 * answers look-ups by name and address on the result. readElf checks the file type, the program
 * headers and the overlaps in turn and throws LoadError at the first failure, whereas symbols it
 * cannot use are just skipped. The look-ups scan from the front and return the first match, so the
 * order of the vectors decides between several candidates.
 */
#include "elf_image.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vboard {

namespace {

// Owns the descriptor while the image is read. Copying is forbidden because two owners would close
// it twice.
class File {
 public:
  explicit File(std::string const& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    // A constructor that throws never gets its destructor run, so close() is not called on a
    // negative descriptor.
    if (fd_ < 0) {
      throw LoadError(path + ": " + std::strerror(errno));
    }
  }
  ~File() { ::close(fd_); }
  File(File const&) = delete;
  File& operator=(File const&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ElfDeleter {
  void operator()(Elf* elf) const { elf_end(elf); }
};

}  // namespace

std::string demangle(std::string const& name) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, hence the std::free deleter. A name that is not
  // mangled, such as "main", fails with a nonzero status and comes back unchanged.
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

ElfImage readElf(std::string const& path) {
  // libelf requires this call before it will open anything.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    throw LoadError("libelf: " + std::string(elf_errmsg(-1)));
  }
  File file(path);
  // Declared after file, so the handle is ended before the descriptor is closed on every way out,
  // exceptions included.
  std::unique_ptr<Elf, ElfDeleter> elf(elf_begin(file.fd(), ELF_C_READ, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    throw LoadError(path + ": not an ELF file");
  }
  GElf_Ehdr header;
  if (!gelf_getehdr(elf.get(), &header)) {
    throw LoadError(path + ": unreadable ELF header");
  }
  if (gelf_getclass(elf.get()) != ELFCLASS32 || header.e_machine != EM_ARM ||
      header.e_ident[EI_DATA] != ELFDATA2LSB) {
    throw LoadError(path + ": not a 32-bit little-endian ARM ELF");
  }
  if (header.e_type != ET_EXEC) {
    throw LoadError(path + ": not an executable (ELF type " + std::to_string(header.e_type) + ")");
  }

  ElfImage image;
  image.entry = static_cast<uint32_t>(header.e_entry);
  size_t fileSize = 0;
  char const* raw = elf_rawfile(elf.get(), &fileSize);
  size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) {
    throw LoadError(path + ": unreadable program headers");
  }
  // Every header is checked before any byte is copied, so that the copies are bounded by the
  // memories they could fill: loadable segments may not overlap. A segment's memory size is what the
  // program takes at its addresses: it must fit the address space, and no two segments' memories
  // may overlap where the program sees them.
  std::vector<GElf_Phdr> loadable, inMemory;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr program;
    if (!gelf_getphdr(elf.get(), static_cast<int>(i), &program)) {
      throw LoadError(path + ": unreadable program header");
    }
    if (program.p_type != PT_LOAD) {
      continue;
    }
    // The fields are 64 bits wide here, so the sums cannot wrap. A segment that ends exactly at
    // 0x100000000 still fits.
    if (program.p_vaddr + program.p_memsz > 0x100000000ULL || program.p_paddr + program.p_memsz > 0x100000000ULL) {
      char text[96];
      std::snprintf(text, sizeof text,
                    ": segment %zu (memory size 0x%llX) runs past the end of the 32-bit address space", i,
                    static_cast<unsigned long long>(program.p_memsz));
      throw LoadError(path + text);
    }
    // A segment with memory but no file bytes, as for zero-initialised data, takes part in the
    // memory overlap check although there is nothing to load for it.
    if (program.p_memsz > 0) {
      inMemory.push_back(program);
    }
    if (program.p_filesz == 0) {
      continue;
    }
    // The offset is tested first, so the subtraction after it cannot go below zero.
    if (program.p_offset > fileSize || program.p_filesz > fileSize - program.p_offset ||
        program.p_filesz > program.p_memsz || program.p_paddr + program.p_filesz > 0x100000000ULL) {
      throw LoadError(path + ": segment " + std::to_string(i) + " lies outside the file");
    }
    loadable.push_back(program);
  }
  if (loadable.empty()) {
    throw LoadError(path + ": nothing to load (no loadable segment)");
  }
  // Initialised data is stored at one address and used at another, so each kind of address gets
  // its own sorted list. Once sorted, comparing neighbours finds any overlap.
  std::sort(loadable.begin(), loadable.end(),
            [](GElf_Phdr const& a, GElf_Phdr const& b) { return a.p_paddr < b.p_paddr; });
  std::sort(inMemory.begin(), inMemory.end(),
            [](GElf_Phdr const& a, GElf_Phdr const& b) { return a.p_vaddr < b.p_vaddr; });
  auto const overlap = [&path](uint64_t first, uint64_t second) {
    char text[64];
    std::snprintf(text, sizeof text, ": loadable segments at 0x%08X and 0x%08X overlap", static_cast<unsigned>(first),
                  static_cast<unsigned>(second));
    return LoadError(path + text);
  };
  // Segments may touch: 0x100 bytes at 0x08000000 can be followed by a segment at 0x08000100.
  for (size_t i = 1; i < loadable.size(); ++i) {
    if (loadable[i - 1].p_paddr + loadable[i - 1].p_filesz > loadable[i].p_paddr) {
      throw overlap(loadable[i - 1].p_paddr, loadable[i].p_paddr);
    }
  }
  for (size_t i = 1; i < inMemory.size(); ++i) {
    if (inMemory[i - 1].p_vaddr + inMemory[i - 1].p_memsz > inMemory[i].p_vaddr) {
      throw overlap(inMemory[i - 1].p_vaddr, inMemory[i].p_vaddr);
    }
  }
  for (GElf_Phdr const& program : loadable) {
    Segment segment;
    segment.address = static_cast<uint32_t>(program.p_paddr);
    segment.virtualAddress = static_cast<uint32_t>(program.p_vaddr);
    // The bytes are copied because raw belongs to the ELF handle, which ends when this function
    // returns.
    segment.bytes.assign(raw + program.p_offset, raw + program.p_offset + program.p_filesz);
    image.segments.push_back(std::move(segment));
  }

  Elf_Scn* section = nullptr;
  // Only full symbol tables are read, so a stripped image loads with an empty symbol list.
  while ((section = elf_nextscn(elf.get(), section)) != nullptr) {
    GElf_Shdr sectionHeader;
    if (!gelf_getshdr(section, &sectionHeader) || sectionHeader.sh_type != SHT_SYMTAB) {
      continue;
    }
    Elf_Data* data = elf_getdata(section, nullptr);
    size_t const entries = sectionHeader.sh_entsize ? sectionHeader.sh_size / sectionHeader.sh_entsize : 0;
    for (size_t i = 0; data && i < entries; ++i) {
      GElf_Sym symbol;
      if (!gelf_getsym(data, static_cast<int>(i), &symbol)) {
        continue;
      }
      int const type = GELF_ST_TYPE(symbol.st_info);
      if ((type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) || symbol.st_shndx == SHN_UNDEF) {
        continue;
      }
      char const* name = elf_strptr(elf.get(), sectionHeader.sh_link, symbol.st_name);
      if (!name || !*name || name[0] == '$') {
        continue;  // mapping symbols ($t, $d) name no object
      }
      Symbol entry;
      entry.rawName = name;
      entry.name = demangle(name);
      entry.function = type == STT_FUNC;
      // Bit 0 of a function's value marks Thumb code and is no part of the address: 0x08000101
      // becomes 0x08000100. Other symbols keep it, since a byte object may lie at an odd address.
      entry.address = static_cast<uint32_t>(symbol.st_value) & (entry.function ? ~1u : ~0u);
      entry.size = static_cast<uint32_t>(symbol.st_size);
      image.symbols.push_back(std::move(entry));
    }
  }
  // Stable, so symbols that share an address keep their table order.
  std::stable_sort(image.symbols.begin(), image.symbols.end(),
                   [](Symbol const& a, Symbol const& b) { return a.address < b.address; });
  return image;
}

std::optional<uint32_t> ElfImage::symbol(std::string const& name) const {
  for (Symbol const& s : symbols) {
    // The last case matches up to the parameter list: "run" finds "run(int)" but not
    // "runner(int)", because the next character must be the parenthesis. Among overloads the
    // lowest address wins.
    if (s.name == name || s.rawName == name ||
        (s.function && s.name.size() > name.size() && s.name.compare(0, name.size(), name) == 0 &&
         s.name[name.size()] == '(')) {
      return s.address;
    }
  }
  return std::nullopt;
}

std::optional<Symbol> ElfImage::symbolAt(uint32_t address) const {
  for (Symbol const& s : symbols) {
    // Subtracting after the first test cannot wrap, unlike adding the size to the address. A
    // symbol of size 0 counts as one byte and so matches its own address only.
    if (address >= s.address && address - s.address < std::max<uint32_t>(s.size, 1)) {
      return s;
    }
  }
  return std::nullopt;
}

// The address must come with bit 0 clear, as function symbols are stored; a vector with its Thumb
// bit set finds nothing.
std::optional<std::string> ElfImage::functionAt(uint32_t address) const {
  for (Symbol const& s : symbols) {
    if (s.function && s.address == address) {
      return s.name;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> ElfImage::word(uint32_t address) const {
  for (Segment const& s : segments) {
    if (address >= s.virtualAddress && address - s.virtualAddress + 4 <= s.bytes.size()) {
      uint8_t const* b = &s.bytes[address - s.virtualAddress];
      // Assembled byte by byte, so the host's byte order and alignment do not matter: 78 56 34 12
      // gives 0x12345678. The top byte is widened first to keep the shift out of the sign bit of
      // an int.
      return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    }
  }
  return std::nullopt;
}

}  // namespace vboard
