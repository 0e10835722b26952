// Flash and RAM per memory region and per module, read from a GNU ld map file.
//
//   footprint firmware.map
//
// Prints two Markdown tables: the regions (used, size, share) and the modules (bytes each object file
// or library places in each region, largest first), then the largest library members. A module's
// initialised data counts twice, in its RAM region and in flash, where its load image lies.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Region {
  std::string name;
  uint64_t origin = 0;
  uint64_t length = 0;
  // Summed from whole output sections by `Account`, not from the placements, so the region table
  // and the module table are counted independently.
  uint64_t used = 0;
};

struct OutputSection {
  uint64_t vma = 0;
  // Empty when the section's line shows no load address; the section then counts only where it
  // runs.
  std::optional<uint64_t> lma;
};

struct Placement {
  std::string module;  // object file or library
  std::string member;  // library member, empty for an object file
  uint64_t vma = 0;
  std::optional<uint64_t> lma;
  uint64_t size = 0;
};

// Gives nothing for whatever isn't wholly a 0x number, so the parser can use it to tell figures
// from names and keywords.
std::optional<uint64_t> ParseHex(std::string const& token) {
  if (token.size() < 3 || token.compare(0, 2, "0x") != 0) return std::nullopt;
  try {
    size_t used = 0;
    uint64_t const value = std::stoull(token, &used, 16);
    // `stoull` stops quietly at the first character that is no hex digit, so a token such as 0x10z
    // is caught here. A number beyond 64 bits throws instead and ends in the handler below.
    if (used != token.size()) return std::nullopt;
    return value;
  } catch (std::exception const&) {
    return std::nullopt;
  }
}

std::vector<std::string> Split(std::string const& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  return tokens;
}

// "CMakeFiles/firmware.dir/src/main.cpp.obj" -> "src/main.cpp";
// "/usr/lib/.../libc_nano.a(lib_a-memcpy.o)" -> "libc_nano.a" with member "lib_a-memcpy.o".
void NameModule(std::string const& file, Placement& placement) {
  auto const open = file.find('(');
  if (open != std::string::npos && file.back() == ')') {
    std::string const archive = file.substr(0, open);
    // Without a slash `find_last_of` gives npos, and npos + 1 wraps to 0: a bare archive name is
    // kept whole.
    placement.module = archive.substr(archive.find_last_of('/') + 1);
    // The 2 stands for both parentheses: in "libc.a(x.o)", 11 characters with `open` at 6, 3
    // characters from position 7 give "x.o".
    placement.member = file.substr(open + 1, file.size() - open - 2);
    return;
  }
  std::string name = file;
  auto const dir = name.find(".dir/");
  if (dir != std::string::npos) name = name.substr(dir + 5);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".obj") == 0) name.resize(name.size() - 4);
  placement.module = name;
}

// Reads the whole map in the constructor, regions first, because the layout pass charges sections
// and placements to regions by address. The stream isn't needed afterwards.
class MapFile {
 public:
  explicit MapFile(std::istream& in) {
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    size_t i = 0;
    while (i < lines.size() && lines[i] != "Memory Configuration") ++i;
    // Skips the title, the blank line and the column headings; the table ends at the next blank
    // line. Without the title `i` is already past the end, so no region is stored and `main`
    // reports it.
    for (i += 3; i < lines.size() && !lines[i].empty(); ++i) {
      auto const t = Split(lines[i]);
      // ld's *default* region spans the whole address space and would claim every address, so it
      // is left out.
      if (t.size() >= 3 && t[0] != "*default*") _regions.push_back({t[0], *ParseHex(t[1]), *ParseHex(t[2]), 0});
    }
    while (i < lines.size() && lines[i] != "Linker script and memory map") ++i;
    ParseLayout(lines, i);
  }

  std::vector<Region> const& Regions() const { return _regions; }
  std::vector<Placement> const& Placements() const { return _placements; }

  // The end of a region is exclusive. The pointer refers into `_regions` and is null for an
  // address in no region.
  Region const* RegionOf(uint64_t address) const {
    for (auto const& r : _regions)
      if (address >= r.origin && address < r.origin + r.length) return &r;
    return nullptr;
  }

 private:
  // Output sections start in column 0 ("name addr size [load address lma]"); input sections, fills
  // and data statements are indented. A long section name stands alone, its figures on the next line.
  void ParseLayout(std::vector<std::string> const& lines, size_t i) {
    // The output section that the indented lines below it belong to, carried from line to line.
    // Each column 0 line replaces it, and one that is no section with figures empties it, so the
    // lines that follow are dropped.
    std::optional<OutputSection> section;
    for (; i < lines.size(); ++i) {
      std::string const& line = lines[i];
      if (line.empty()) continue;
      auto tokens = Split(line);
      bool const output = line[0] != ' ';
      // Exactly one leading space marks an input section or a fill; symbols and data statements
      // are indented deeper.
      bool const input = !output && line.size() > 1 && line[1] != ' ';
      if ((output || input) && tokens.size() == 1 && i + 1 < lines.size()) {
        auto const next = Split(lines[i + 1]);
        // Joins a wrapped entry: ".text.longName" followed by "0x8000200 0x1c main.cpp.obj"
        // becomes the same four tokens as an entry on one line. Two hex figures are required, so
        // that a lone pattern such as "*(.text)" doesn't swallow the line after it.
        if (next.size() >= 2 && ParseHex(next[0]) && ParseHex(next[1])) {
          tokens.insert(tokens.end(), next.begin(), next.end());
          // The line of figures is used up and must not be read again as an entry of its own.
          ++i;
        }
      }
      if (output) {
        section = ParseOutputSection(tokens);
        continue;
      }
      if (!section || tokens.size() < 3) continue;
      Placement placement;
      auto const vma = ParseHex(tokens[1]);
      auto const size = ParseHex(tokens[2]);
      // A fill names no file, so three tokens suffice; an input section needs the fourth, its
      // file.
      if (input && vma && size && tokens[0] == "*fill*") {
        placement.module = "(alignment fill)";
      } else if (input && vma && size && tokens[0][0] == '.' && tokens.size() >= 4) {
        NameModule(tokens[3], placement);
      } else if (!input && ParseHex(tokens[0]) && vma &&
                 (tokens[2] == "LONG" || tokens[2] == "SHORT" || tokens[2] == "BYTE" || tokens[2] == "QUAD")) {
        // Data statements of the linker script (the section tables): "addr size LONG value ...".
        placement.module = "(linker script)";
        // A data statement has no name, so its figures stand one place further left: `vma`, parsed
        // from the second token, holds the size here.
        placement.vma = *ParseHex(tokens[0]);
        placement.size = *vma;
        AddPlacement(placement, *section);
        continue;
      } else {
        continue;
      }
      placement.vma = *vma;
      placement.size = *size;
      AddPlacement(placement, *section);
    }
  }

  // ld prints a load address only for sections with a load image apart from their run address.
  std::optional<OutputSection> ParseOutputSection(std::vector<std::string> const& tokens) {
    if (tokens.size() < 3) return std::nullopt;
    auto const vma = ParseHex(tokens[1]);
    auto const size = ParseHex(tokens[2]);
    if (!vma || !size) return std::nullopt;
    OutputSection section{*vma, std::nullopt};
    // In ".data 0x20000000 0x64 load address 0x8001000" the tokens 3 and 4 are the words "load
    // address" and token 5 is the figure.
    if (tokens.size() >= 6 && tokens[3] == "load") section.lma = ParseHex(tokens[5]);
    Account(section, *size);
    return section;
  }

  void AddPlacement(Placement placement, OutputSection const& section) {
    // Drops empty entries and those outside every region, such as debug sections that ld lists at
    // address 0 when no region covers it.
    if (placement.size == 0 || !RegionOf(placement.vma)) return;
    // The load image has the layout of the running section, so the offset carries over: for a
    // section at 0x20000000 loaded at 0x8001000, a placement at 0x20000010 loads at 0x8001010.
    if (section.lma) placement.lma = *section.lma + (placement.vma - section.vma);
    _placements.push_back(placement);
  }

  // Charges the full size to the region holding the section's start, and once more to the one
  // holding its load address if that differs. 0x64 bytes of .data thus add 100 to RAM and 100 to
  // flash.
  void Account(OutputSection const& section, uint64_t size) {
    for (auto& r : _regions) {
      if (section.vma >= r.origin && section.vma < r.origin + r.length) r.used += size;
      if (section.lma && *section.lma != section.vma && *section.lma >= r.origin && *section.lma < r.origin + r.length)
        r.used += size;
    }
  }

  std::vector<Region> _regions;
  std::vector<Placement> _placements;
};

// NOBITS sections have no load image: ld prints a load address only for sections that have one.
void PrintTables(MapFile const& map) {
  auto const& regions = map.Regions();
  std::cout << "| region | used (bytes) | size (bytes) | used |\n|---|---:|---:|---:|\n";
  for (auto const& r : regions) {
    char share[32];
    std::snprintf(share, sizeof share, "%.2f%%", 100.0 * static_cast<double>(r.used) / static_cast<double>(r.length));
    std::cout << "| " << r.name << " | " << r.used << " | " << r.length << " | " << share << " |\n";
  }

  std::map<std::string, std::vector<uint64_t>> modules;
  std::map<std::string, uint64_t> members;
  for (auto const& p : map.Placements()) {
    auto& row = modules[p.module];
    // Gives a new module one zero per region, in the order of `regions`; for a known module it
    // changes nothing.
    row.resize(regions.size());
    for (size_t k = 0; k < regions.size(); ++k) {
      Region const& r = regions[k];
      auto const inRegion = [&r](uint64_t a) { return a >= r.origin && a < r.origin + r.length; };
      if (inRegion(p.vma)) row[k] += p.size;
      // Same rule as in `Account`: equal load and run addresses count once.
      if (p.lma && *p.lma != p.vma && inRegion(*p.lma)) row[k] += p.size;
    }
    // Members count each placement once, whatever its load address, so initialised data isn't
    // doubled here as it is in the module rows.
    if (!p.member.empty()) members[p.module + "(" + p.member + ")"] += p.size;
  }

  std::vector<std::pair<std::string, std::vector<uint64_t>>> rows(modules.begin(), modules.end());
  auto const total = [](std::vector<uint64_t> const& v) {
    uint64_t sum = 0;
    for (auto x : v) sum += x;
    return sum;
  };
  // The rows come out of the map in name order and the sort is stable, so modules with equal
  // totals stay alphabetical.
  std::stable_sort(rows.begin(), rows.end(), [&](auto const& a, auto const& b) { return total(a.second) > total(b.second); });
  std::cout << "\n| module |";
  for (auto const& r : regions) std::cout << ' ' << r.name << " |";
  std::cout << "\n|---|";
  for (size_t k = 0; k < regions.size(); ++k) std::cout << "---:|";
  std::cout << '\n';
  for (auto const& [name, row] : rows) {
    std::cout << "| " << name << " |";
    for (auto x : row) std::cout << ' ' << x << " |";
    std::cout << '\n';
  }

  // Copied out of the map because a map can only be ordered by its key, and here the bytes decide;
  // ties again keep name order.
  std::vector<std::pair<std::string, uint64_t>> biggest(members.begin(), members.end());
  std::stable_sort(biggest.begin(), biggest.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
  if (biggest.size() > 10) biggest.resize(10);
  std::cout << "\n| largest library members | bytes |\n|---|---:|\n";
  for (auto const& [name, size] : biggest) std::cout << "| " << name << " | " << size << " |\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: footprint firmware.map\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "footprint: cannot read " << argv[1] << '\n';
    return 1;
  }
  MapFile const map(in);
  // Also catches a readable file that is no ld map: the constructor doesn't fail on one, it just
  // finds no regions.
  if (map.Regions().empty()) {
    std::cerr << "footprint: " << argv[1] << " has no memory configuration\n";
    return 1;
  }
  PrintTables(map);
  return 0;
}
