/*
 * Maps instruction addresses to their chains of inlined functions through one shell run of
 * addr2line. The constructor writes the addresses to a temporary file, feeds it to the tool as
 * standard input and parses the output into _chains. Chain() afterwards only looks results up
 * there.
 */
#include "inline_map.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

// A file of the addresses for addr2line to read, removed again on destruction.
class AddressFile {
 public:
  explicit AddressFile(std::vector<uint32_t> const& addresses) {
    char name[] = "/tmp/bench-addresses-XXXXXX";
    int const fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    close(fd);
    _path = name;
    std::ofstream out(_path);
    for (auto a : addresses) out << "0x" << std::hex << a << '\n';
  }
  ~AddressFile() { unlink(_path.c_str()); }
  AddressFile(AddressFile const&) = delete;
  AddressFile& operator=(AddressFile const&) = delete;
  std::string const& Path() const { return _path; }

 private:
  std::string _path;
};

std::string Quoted(std::string const& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds \' and
  // reopens it: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

InlineMap::InlineMap(std::string const& elf, std::vector<uint32_t> const& addresses) {
  if (addresses.empty()) return;
  // Declared before the pipe and so destroyed after it: pclose waits for the command before the
  // file is unlinked.
  AddressFile const file(addresses);
  std::string const command = "arm-none-eabi-addr2line -a -i -f -C -e " + Quoted(elf) + " < " + Quoted(file.Path());
  std::unique_ptr<FILE, int (*)(FILE*)> const pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run arm-none-eabi-addr2line");
  // Output per address: "0x08001234", then pairs of lines "function" / "file:line", innermost first.
  std::vector<std::string>* chain = nullptr;
  bool functionLine = false;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("0x", 0) == 0) {
      // The echoed address is the key; a repeated address appends to the same chain.
      chain = &_chains[static_cast<uint32_t>(std::stoul(line, nullptr, 16))];
      functionLine = true;
      continue;
    }
    if (chain && functionLine) chain->push_back(line);
    // Alternates so that names are kept and "file:line" lines dropped.
    functionLine = !functionLine;
  }
}

std::vector<std::string> const& InlineMap::Chain(uint32_t address) const {
  // Static, so the returned reference outlives the call.
  static std::vector<std::string> const none;
  auto const it = _chains.find(address);
  return it == _chains.end() ? none : it->second;
}
