/*
 * Turns the run counts a profiler gathered into an lcov trace that maps them back to source lines,
 * functions and branches. The ELF image is read twice through one descriptor: first for its code
 * sections and mapping symbols, then for its DWARF line tables and functions, which are kept only
 * where those sections hold their address. The counts, keyed by instruction address, are then
 * joined to the line rows by address and gathered into one record per source file. File names are
 * shared as pointers into one set, so the debug information has to outlive the records built on
 * it. The sink at the end runs all this when a run finishes.
 */
#include "coverage.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace vboard {

namespace {

// Addresses [begin, end) whose code a line of a file holds.
struct Row {
  uint32_t begin = 0, end = 0;
  // Points into DebugInfo::files. A set's elements keep their address when others are inserted or
  // the set is moved, so the pointer lasts as long as that set does.
  std::string const* file = nullptr;
  unsigned line = 0;
};

// What the ELF tells of its code: the sections that hold it, and the ARM mapping symbols, where
// code ($t) and data such as literal pools ($d) start.
struct CodeMap {
  std::vector<std::pair<uint32_t, uint32_t>> sections;  // [begin, end)
  // An entry holds from its address up to the next one.
  std::map<uint32_t, bool> regions;                     // address -> data follows
  bool holds(uint32_t address) const {
    return std::any_of(sections.begin(), sections.end(),
                       [&](auto const& s) { return address >= s.first && address < s.second; });
  }
};

// If the ELF cannot be opened, the map comes back empty; holds() is then false for any address, so
// no row or function gets through later.
CodeMap codeMap(int fd) {
  CodeMap map;
  std::map<uint32_t, bool>& regions = map.regions;
  // libelf requires this call before elf_begin.
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  Elf_Scn* section = nullptr;
  while (elf && (section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr header;
    if (!gelf_getshdr(section, &header)) {
      continue;
    }
    // Both flags are needed: the section must take up memory in the target and hold instructions.
    if ((header.sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR) && header.sh_size) {
      map.sections.emplace_back(static_cast<uint32_t>(header.sh_addr),
                                static_cast<uint32_t>(header.sh_addr + header.sh_size));
    }
    if (header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) {
      continue;
    }
    Elf_Data* data = elf_getdata(section, nullptr);
    for (size_t i = 0; data && i < header.sh_size / header.sh_entsize; ++i) {
      GElf_Sym symbol;
      char const* name =
          gelf_getsym(data, static_cast<int>(i), &symbol) ? elf_strptr(elf, header.sh_link, symbol.st_name) : nullptr;
      // Takes the bare symbol or one with a suffix, such as "$d" or "$d.12", but not a longer name
      // such as "$data".
      if (name && name[0] == '$' && (name[1] == 'd' || name[1] == 't') && (name[2] == 0 || name[2] == '.')) {
        regions[static_cast<uint32_t>(symbol.st_value)] = name[1] == 'd';
      }
    }
  }
  if (elf) {
    elf_end(elf);
  }
  return map;
}

// A function with code of its own (not only inlined), where its source declares it.
struct SourceFunction {
  std::string name;  // the linkage name (genhtml --demangle-cpp demangles it)
  std::string const* file = nullptr;
  unsigned line = 0;
  uint32_t address = 0;
};

struct DebugInfo {
  std::set<std::string> files;
  std::vector<Row> rows;  // every line-table row with the code it covers, by address
  std::vector<SourceFunction> functions;
};

// Interns the path, so that equal paths give the same pointer. Normalizing joins different
// spellings: "../src/a.c" in "/w/build" and "/w/src/a.c" both become "/w/src/a.c".
std::string const* fileName(DebugInfo& info, char const* name, char const* directory) {
  std::filesystem::path path(name);
  if (path.is_relative() && directory) {
    path = std::filesystem::path(directory) / path;
  }
  return &*info.files.insert(path.lexically_normal().string()).first;
}

struct FunctionWalk {
  DebugInfo* info;
  CodeMap const* code;
  char const* directory;
};

// Callback of dwarf_getfuncs, which goes on as long as it returns DWARF_CB_OK. A function without
// a low PC, such as one that was only inlined, is passed over.
int addFunction(Dwarf_Die* die, void* argument) {
  auto& walk = *static_cast<FunctionWalk*>(argument);
  Dwarf_Addr address = 0;
  Dwarf_Attribute attribute;
  // The integrating lookup also follows a DIE's abstract origin or specification, where the
  // linkage name of an out-of-line C++ function often stands. Without one, the plain name serves.
  char const* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute));
  name = name ? name : dwarf_diename(die);
  char const* file = dwarf_decl_file(die);
  int line = 0;
  if (dwarf_lowpc(die, &address) == 0 && walk.code->holds(static_cast<uint32_t>(address)) && name && file &&
      dwarf_decl_line(die, &line) == 0 && line > 0) {
    // Bit 0 is cleared because the run counts are looked up by instruction address, without a
    // Thumb bit.
    walk.info->functions.push_back(SourceFunction{name, fileName(*walk.info, file, walk.directory),
                                                  static_cast<unsigned>(line), static_cast<uint32_t>(address & ~1u)});
  }
  return DWARF_CB_OK;
}

// Every compilation unit's line table and functions, of the code the image holds (the debug
// information of code the linker dropped stays, at address 0); file names absolute.
DebugInfo debugInfo(int fd, CodeMap const& code) {
  DebugInfo info;
  std::vector<Row>& rows = info.rows;
  Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
  if (!dwarf) {
    return info;
  }
  Dwarf_Off offset = 0, next = 0;
  size_t headerSize = 0;
  // Ends at the last unit and also on a read error, keeping what was gathered up to then.
  while (dwarf_nextcu(dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_offdie(dwarf, offset + headerSize, &unit) && dwarf_getsrclines(&unit, &lines, &count) == 0) {
      Dwarf_Attribute attribute;
      char const* directory = dwarf_formstring(dwarf_attr(&unit, DW_AT_comp_dir, &attribute));
      FunctionWalk walk{&info, &code, directory};
      dwarf_getfuncs(&unit, addFunction, &walk, 0);
      for (size_t i = 0; i + 1 < count; ++i) {
        Dwarf_Line* line = dwarf_onesrcline(lines, i);
        Dwarf_Line* after = dwarf_onesrcline(lines, i + 1);
        Dwarf_Addr begin = 0, end = 0;
        bool ends = false;
        int number = 0;
        char const* name = dwarf_linesrc(line, nullptr, nullptr);
        if (!name || dwarf_lineaddr(line, &begin) != 0 || dwarf_lineaddr(after, &end) != 0 ||
            dwarf_lineendsequence(line, &ends) != 0 || ends || end <= begin || dwarf_lineno(line, &number) != 0 ||
            number <= 0 || !code.holds(static_cast<uint32_t>(begin))) {
          continue;
        }
        std::string const* file = fileName(info, name, directory);
        rows.push_back(
            Row{static_cast<uint32_t>(begin), static_cast<uint32_t>(end), file, static_cast<unsigned>(number)});
      }
    }
    offset = next;
  }
  dwarf_end(dwarf);
  // The binary search for an address in writeCoverage relies on this order.
  std::sort(rows.begin(), rows.end(), [](Row const& a, Row const& b) { return a.begin < b.begin; });
  return info;
}

struct FileRecord {
  std::map<unsigned, uint64_t> lines;  // line -> runs
  std::vector<std::pair<SourceFunction const*, uint64_t>> functions;
  std::map<uint32_t, unsigned> branches;  // conditional branches by address -> their line
};

}  // namespace

// Throws LoadError if the image cannot be opened. The records below point into `info`, which
// therefore stays alive and unchanged until the output is written.
void writeCoverage(std::ostream& out, Profiler const& profiler, Board const& board, std::string const& image) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> const file(std::fopen(image.c_str(), "rb"), &std::fclose);
  if (!file) {
    throw LoadError(image + ": cannot read it again for coverage");
  }
  CodeMap const code = codeMap(fileno(file.get()));
  DebugInfo const info = debugInfo(fileno(file.get()), code);
  std::vector<Row> const& rows = info.rows;
  std::map<uint32_t, bool> const& regions = code.regions;
  // Finds the last row that begins at or before the address, then checks its end: an address in a
  // gap between rows has no line.
  auto const rowAt = [&](uint32_t address) -> Row const* {
    auto const after =
        std::upper_bound(rows.begin(), rows.end(), address, [](uint32_t a, Row const& r) { return a < r.begin; });
    return after != rows.begin() && address < (after - 1)->end ? &*(after - 1) : nullptr;
  };
  // The nearest mapping symbol at or before the address decides; an address ahead of the first one
  // counts as code.
  auto const isData = [&](uint32_t address) {
    auto const after = regions.upper_bound(address);
    return after != regions.begin() && std::prev(after)->second;
  };

  // Runs of each instruction that ran, and each conditional branch's outcomes.
  std::map<uint32_t, uint64_t> const runs = profiler.instructionRuns();
  // Keyed by the address of the branch: first the times it was taken, second the times it was not.
  // Blocks entered at different places may end in the same branch, so their counts are added.
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> outcomes;
  for (Profiler::Block const* block : profiler.blocks()) {
    if (block->flow == thumb::Flow::Conditional) {
      outcomes[block->last()].first += block->taken;
      outcomes[block->last()].second += block->notTaken;
    }
  }
  auto const runsAt = [&](uint32_t address) {
    auto const found = runs.find(address);
    return found == runs.end() ? uint64_t{0} : found->second;
  };

  // Ordered by the path's text instead of the pointer, so the output order is the same from run to
  // run.
  std::map<std::string const*, FileRecord, bool (*)(std::string const*, std::string const*)> files(
      [](std::string const* a, std::string const* b) { return *a < *b; });
  for (Row const& row : rows) {
    // A line counts as often as its most-run instruction. Summing would count one pass several
    // times: instructions run 3, 3 and 1 times give 3, not 7. A line that never ran still gets its
    // entry, with 0.
    uint64_t most = 0;
    for (auto at = runs.lower_bound(row.begin); at != runs.end() && at->first < row.end; ++at) {
      most = std::max(most, at->second);
    }
    uint64_t& line = files[row.file].lines[row.line];
    line = std::max(line, most);
  }
  for (Symbol const& symbol : board.symbols()) {
    if (!symbol.function || !symbol.size || !rowAt(symbol.address)) {
      continue;
    }
    // The function's conditional branches, found by walking its code (literal pools skipped).
    std::vector<uint8_t> const code = board.readMemory(symbol.address, symbol.size);
    // Walking the code also finds branches that never ran, which the profiler's blocks cannot
    // show. The bound leaves room for the halfword read below.
    for (uint32_t offset = 0; offset + 1 < symbol.size;) {
      uint32_t const at = symbol.address + offset;
      bool const wide = thumb::isWide(static_cast<uint16_t>(code[offset] | (code[offset + 1] << 8)));
      // Data is skipped by halfwords whatever its bits look like, since a literal resembling a
      // wide instruction would put the walk out of step with the code after it.
      if (isData(at)) {
        offset += 2;
        continue;
      }
      // The whole instruction must lie within the symbol: in one of 6 bytes, a wide instruction at
      // offset 4 would need byte 7 and is not decoded.
      if (offset + (wide ? 3 : 1) < symbol.size && thumb::flowOf(&code[offset]) == thumb::Flow::Conditional) {
        if (Row const* branchRow = rowAt(at)) {
          files[branchRow->file].branches[at] = branchRow->line;
        }
      }
      offset += wide ? 4 : 2;
    }
  }
  // A function's count is that of its first instruction, 0 if it never ran.
  for (SourceFunction const& function : info.functions) {
    files[function.file].functions.emplace_back(&function, runsAt(function.address));
  }
  // Adds branches that ran outside the symbols walked above. One found both ways stays a single
  // entry, as the map is keyed by address.
  for (auto const& [address, outcome] : outcomes) {
    if (Row const* row = rowAt(address)) {
      files[row->file].branches[address] = row->line;
    }
  }

  for (auto& [name, record] : files) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(*name, error)) {
      continue;  // the toolchain's libraries name the sources of the machine that built them
    }
    out << "TN:\nSF:" << *name << "\n";
    unsigned hit = 0;
    for (auto const& [function, count] : record.functions) {
      out << "FN:" << function->line << ',' << function->name << "\n";
    }
    for (auto const& [function, count] : record.functions) {
      out << "FNDA:" << count << ',' << function->name << "\n";
      hit += count > 0;
    }
    out << "FNF:" << record.functions.size() << "\nFNH:" << hit << "\n";
    // Per line, its branches in address order, each with its taken (0) and not-taken (1) outcome.
    std::map<unsigned, unsigned> blocksOnLine;
    unsigned branches = 0;
    hit = 0;
    for (auto const& [address, line] : record.branches) {
      unsigned const block = blocksOnLine[line]++;
      auto const outcome = outcomes.find(address);
      // Tells a branch that never ran, written as "-", from one that ran but never went this way,
      // written as 0.
      bool const reached = runsAt(address) > 0;
      uint64_t const counts[2] = {outcome != outcomes.end() ? outcome->second.first : 0,
                                  outcome != outcomes.end() ? outcome->second.second : 0};
      for (unsigned b = 0; b < 2; ++b) {
        out << "BRDA:" << line << ',' << block << ',' << b << ',';
        if (reached) {
          out << counts[b] << "\n";
        } else {
          out << "-\n";
        }
        ++branches;
        hit += counts[b] > 0;
      }
    }
    out << "BRF:" << branches << "\nBRH:" << hit << "\n";
    hit = 0;
    // Comes from a map keyed by line number, so the lines are written in ascending order.
    for (auto const& [line, count] : record.lines) {
      out << "DA:" << line << ',' << count << "\n";
      hit += count > 0;
    }
    out << "LF:" << record.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
  }
}

namespace {

class CoverageSink : public OutputSink {
 public:
  CoverageSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler, std::string image)
      : file_(std::move(file)), profiler_(std::move(profiler)), image_(std::move(image)) {}
  OutputFile* file() override { return file_.get(); }
  // Returns the error text when the image cannot be read again, or nothing on success.
  std::optional<std::string> finish(RunSummary const&, Board const& board) override {
    profiler_->settle();
    // The trace is built in memory first, so a LoadError leaves the output file without a partial
    // trace.
    std::ostringstream text;
    try {
      writeCoverage(text, *profiler_, board, image_);
    } catch (LoadError const& e) {
      return file_->option() + " " + file_->path() + ": " + e.what();
    }
    file_->write(text.str());
    return std::nullopt;
  }

 private:
  std::unique_ptr<OutputFile> file_;
  std::shared_ptr<Profiler> profiler_;
  std::string image_;
};

}  // namespace

std::unique_ptr<OutputSink> coverageSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler,
                                         std::string image) {
  return std::make_unique<CoverageSink>(std::move(file), std::move(profiler), std::move(image));
}

}  // namespace vboard
