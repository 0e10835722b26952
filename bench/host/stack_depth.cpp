// Static worst case of the main stack: the deepest call chain from the reset handler plus one
// exception frame and handler chain for every priority level that can preempt it.
//
//   stack_depth ASSUMPTIONS IMAGE.elf IMAGE.dis FILE.ci...
//
// Frames and call edges of our own functions come from GCC (-fcallgraph-info=su: the .ci files carry
// each function's static frame and its calls, indirect ones included). Functions without a .ci
// entry (the C and C++ run-time libraries) are read from the disassembly (objdump -d): the frame is
// the sum of every push, vpush and sp subtraction in the body, which bounds the deepest point of any
// path through it; calls are bl and tail branches to other functions, and blx/bx through a register.
// Edges of both sources are merged, so that library calls the compiler emitted behind the call
// graph's back (division helpers, memset) are counted too. The handlers come from the vector table
// (g_pfnVectors) of the image. What an indirect call may reach is read from ASSUMPTIONS; an indirect
// call that it does not name makes the result "unbounded".
//
// ASSUMPTIONS lines (# starts a comment):
//   indirect CALLER TARGET...   the indirect calls in CALLER reach only these functions (none: none);
//                               a target @START..END stands for every function whose address is
//                               stored in the words from symbol START up to symbol END of the image
//   level HANDLER...            one exception priority level, lowest first; "*" stands for every
//                               vector-table handler named on no other level
//   recursion FUNCTION N        FUNCTION is active at most N times in any one chain

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_image.h"

namespace {

// Exception entry with a floating-point context: 26 words, plus 4 bytes to realign sp to 8.
constexpr unsigned kExceptionFrame = 26 * 4 + 4;
constexpr unsigned kVectorCount = 98;

struct Function {
  unsigned frame = 0;
  bool dynamic = false;            // frame depends on run-time data (alloca, VLA)
  bool fromGcc = false;            // frame from the .ci file
  unsigned indirectSites = 0;
  std::set<std::string> callees;
};

struct Assumptions {
  std::map<std::string, std::vector<std::string>> indirect;
  std::vector<std::vector<std::string>> levels;
  std::map<std::string, unsigned> recursion;
};

// "_ZN5Timer23SystickInterruptHandlerEv" -> "Timer::SystickInterruptHandler()"; clone suffixes stay.
std::string Demangle(std::string const& symbol) {
  auto const dot = symbol.find('.');
  std::string const base = symbol.substr(0, dot);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> const plain(abi::__cxa_demangle(base.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !plain) return symbol;
  return plain.get() + (dot == std::string::npos ? std::string() : symbol.substr(dot));
}

uint32_t SymbolValue(vboard::ElfImage const& image, std::string const& name) {
  auto const value = image.symbol(name);
  if (!value) throw std::runtime_error("the image has no symbol " + name);
  return *value;
}

uint32_t WordAt(vboard::ElfImage const& image, uint32_t address) {
  auto const word = image.word(address);
  if (!word) throw std::runtime_error("no segment of the image holds the word at " + std::to_string(address));
  return *word;
}

std::vector<std::string> Split(std::string const& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) tokens.push_back(token);
  return tokens;
}

// A .ci title of a file-local function is "path:symbol"; the image knows it as "symbol".
std::string SymbolOf(std::string const& title) {
  auto const colon = title.rfind(':');
  return colon == std::string::npos ? title : title.substr(colon + 1);
}

std::string Field(std::string const& line, std::string const& key) {
  auto const start = line.find(key + ": \"");
  if (start == std::string::npos) return {};
  auto const from = start + key.size() + 3;
  return line.substr(from, line.find('"', from) - from);
}

void ReadCallGraph(std::string const& path, std::map<std::string, Function>& functions) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  static std::regex const frame(R"(\\n([0-9]+) bytes \(([a-z,]+)\))");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("node:", 0) == 0) {
      std::smatch m;
      std::string const label = Field(line, "label");
      if (!std::regex_search(label, m, frame)) continue;  // declared here, defined elsewhere
      Function& f = functions[SymbolOf(Field(line, "title"))];
      f.frame = std::max<unsigned>(f.frame, static_cast<unsigned>(std::stoul(m[1])));
      f.dynamic = f.dynamic || m[2] != "static";
      f.fromGcc = true;
    } else if (line.rfind("edge:", 0) == 0) {
      Function& f = functions[SymbolOf(Field(line, "sourcename"))];
      std::string const target = Field(line, "targetname");
      if (target == "__indirect_call") {
        ++f.indirectSites;
      } else {
        f.callees.insert(SymbolOf(target));
      }
    }
  }
}

unsigned RegisterCount(std::string const& list) {
  // "{r4, r5, r6, lr}" or "{d8-d15}" / "{s16-s31}"
  unsigned count = 0;
  std::string const body = list.substr(1, list.find('}') - 1);
  std::istringstream in(body);
  for (std::string token; std::getline(in, token, ',');) {
    token.erase(std::remove(token.begin(), token.end(), ' '), token.end());
    auto const dash = token.find('-');
    if (dash == std::string::npos) {
      count += 1;
    } else {
      count += static_cast<unsigned>(std::stoul(token.substr(dash + 2)) - std::stoul(token.substr(1, dash - 1)) + 1);
    }
  }
  return count;
}

// objdump -d: "08000220 <name>:" starts a function; instruction lines are "addr:\tmnemonic\toperands".
void ReadDisassembly(std::string const& path, std::map<std::string, Function>& functions,
                     std::map<uint32_t, std::string>& byAddress) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  static std::regex const header(R"(^([0-9a-f]{8}) <([^>]+)>:$)");
  static std::regex const insn(R"(^ *[0-9a-f]+:\t([a-z.0-9]+)(?:\t(.*))?$)");
  static std::regex const target(R"(^[0-9a-f]+ <([^>+]+)>)");
  static std::regex const spImmediate(R"(^sp, (?:sp, )?#([0-9]+))");
  static std::regex const preDecrement(R"(\[sp, #-([0-9]+)\]!$)");
  std::map<std::string, Function> disassembled;
  Function* current = nullptr;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      name = m[2];
      byAddress[static_cast<uint32_t>(std::stoul(m[1], nullptr, 16))] = name;
      current = &disassembled[name];
      continue;
    }
    if (!current || !std::regex_match(line, m, insn)) continue;
    std::string const op = m[1];
    std::string const args = m[2];
    std::string base = op;
    for (char const* suffix : {".w", ".n"}) {
      if (base.size() > 2 && base.compare(base.size() - 2, 2, suffix) == 0) base.resize(base.size() - 2);
    }
    std::smatch t;
    if (base == "push" || base == "vpush") {
      unsigned const width = args.find("{d") == 0 ? 8 : 4;
      current->frame += width * RegisterCount(args);
    } else if ((base == "stmdb" || base == "vstmdb") && args.rfind("sp!, ", 0) == 0) {
      unsigned const width = args.find("{d") != std::string::npos ? 8 : 4;
      current->frame += width * RegisterCount(args.substr(5));
    } else if (base == "str" && std::regex_search(args, t, preDecrement)) {
      current->frame += static_cast<unsigned>(std::stoul(t[1]));
    } else if ((base == "sub" || base == "subw") && std::regex_search(args, t, spImmediate)) {
      current->frame += static_cast<unsigned>(std::stoul(t[1]));
    } else if ((base == "sub" || base == "subw" || base == "mov") && args.rfind("sp,", 0) == 0) {
      current->dynamic = true;  // sp set from a register: a run-time sized frame
    } else if ((base == "bl" || base == "b" || base == "bx" || base == "blx") && std::regex_search(args, t, target)) {
      if (t[1] != name) current->callees.insert(t[1]);  // a branch inside the body is no call
    } else if ((base == "blx" || (base == "bx" && args != "lr")) && !args.empty() && args[0] == 'r') {
      ++current->indirectSites;
    }
  }
  // GCC's figures win for our own functions; the disassembly adds the calls it cannot see.
  for (auto& [symbol, d] : disassembled) {
    Function& f = functions[symbol];
    f.callees.insert(d.callees.begin(), d.callees.end());
    if (!f.fromGcc) {
      f.frame = d.frame;
      f.dynamic = d.dynamic;
      f.indirectSites = d.indirectSites;
    }
  }
}

Assumptions ReadAssumptions(std::string const& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Assumptions a;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    auto t = Split(line);
    if (t.empty()) continue;
    if (t[0] == "indirect" && t.size() >= 2) {
      a.indirect[t[1]] = std::vector<std::string>(t.begin() + 2, t.end());
    } else if (t[0] == "recursion" && t.size() == 3) {
      a.recursion[t[1]] = static_cast<unsigned>(std::stoul(t[2]));
    } else if (t[0] == "level" && t.size() >= 2) {
      a.levels.emplace_back(t.begin() + 1, t.end());
    } else {
      throw std::runtime_error(path + ": cannot read \"" + line + "\"");
    }
  }
  return a;
}

struct Depth {
  unsigned bytes = 0;
  std::vector<std::string> path;
};

class Analysis {
 public:
  Analysis(std::map<std::string, Function> functions, Assumptions assumptions)
      : _functions(std::move(functions)), _assumptions(std::move(assumptions)) {}

  Depth Deepest(std::string const& name) { return Walk(name).depth; }

  std::set<std::string> const& Problems() const { return _problems; }
  std::set<std::string> const& UsedAssumptions() const { return _used; }

 private:
  struct Result {
    Depth depth;
    bool cut = false;  // a bounded recursion was cut short below: the figure holds only for this chain
  };

  Result Walk(std::string const& name) {
    if (auto const done = _memo.find(name); done != _memo.end()) return {done->second, false};
    unsigned const active = static_cast<unsigned>(std::count(_active.begin(), _active.end(), name));
    if (active > 0) {
      auto const bound = _assumptions.recursion.find(name);
      if (bound == _assumptions.recursion.end()) {
        _problems.insert("recursion through " + name + ": no bound");
        return {{}, true};
      }
      _used.insert("recursion " + name);
      if (active >= bound->second) return {{}, true};
    }
    auto const it = _functions.find(name);
    if (it == _functions.end()) {
      _problems.insert(name + ": neither in a .ci file nor in the image");
      return {{0, {name + " (unknown)"}}, false};
    }
    Function const& f = it->second;
    if (f.dynamic) _problems.insert(name + ": frame of run-time size");
    std::set<std::string> callees = f.callees;
    if (f.indirectSites > 0) {
      auto const assumed = _assumptions.indirect.find(name);
      if (assumed == _assumptions.indirect.end()) {
        _problems.insert(name + ": " + std::to_string(f.indirectSites) + " indirect call(s) with no assumed targets");
      } else {
        callees.insert(assumed->second.begin(), assumed->second.end());
        _used.insert("indirect " + name);
      }
    }
    _active.push_back(name);
    Result deepest;
    bool cut = false;
    for (auto const& callee : callees) {
      Result r = Walk(callee);
      cut = cut || r.cut;
      if (r.depth.bytes > deepest.depth.bytes || deepest.depth.path.empty()) deepest = r;
    }
    _active.pop_back();
    Depth result{f.frame + deepest.depth.bytes, {Describe(name, f)}};
    result.path.insert(result.path.end(), deepest.depth.path.begin(), deepest.depth.path.end());
    if (!cut) _memo[name] = result;
    return {result, cut};
  }

  static std::string Describe(std::string const& name, Function const& f) {
    return Demangle(name) + " " + std::to_string(f.frame) + (f.fromGcc ? "" : " (disassembly)");
  }

  std::map<std::string, Function> _functions;
  Assumptions _assumptions;
  std::map<std::string, Depth> _memo;
  std::vector<std::string> _active;
  std::set<std::string> _problems;
  std::set<std::string> _used;
};

std::string Join(std::vector<std::string> const& parts, char const* separator) {
  std::string out;
  for (auto const& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: stack_depth ASSUMPTIONS IMAGE.elf IMAGE.dis FILE.ci...\n";
    return 2;
  }
  try {
    Assumptions assumptions = ReadAssumptions(argv[1]);
    vboard::ElfImage const image = vboard::readElf(argv[2]);
    std::map<std::string, Function> functions;
    for (int i = 4; i < argc; ++i) ReadCallGraph(argv[i], functions);
    std::map<uint32_t, std::string> byAddress;
    ReadDisassembly(argv[3], functions, byAddress);

    auto const symbolAt = [&byAddress](uint32_t address) -> std::optional<std::string> {
      auto const it = byAddress.find(address & ~1u);
      if (it == byAddress.end()) return std::nullopt;
      return it->second;
    };
    for (auto& [caller, targets] : assumptions.indirect) {
      std::vector<std::string> expanded;
      for (auto const& target : targets) {
        auto const dots = target.find("..");
        if (target[0] != '@' || dots == std::string::npos) {
          expanded.push_back(target);
          continue;
        }
        uint32_t const end = SymbolValue(image, target.substr(dots + 2));
        for (uint32_t a = SymbolValue(image, target.substr(1, dots - 1)); a < end; a += 4) {
          auto const f = symbolAt(WordAt(image, a));
          if (!f) throw std::runtime_error(target + " holds a word that names no function");
          expanded.push_back(*f);
        }
      }
      targets = expanded;
    }
    uint32_t const vectorTable = SymbolValue(image, "g_pfnVectors");
    std::vector<uint32_t> vectors;
    for (unsigned slot = 0; slot < kVectorCount; ++slot) vectors.push_back(WordAt(image, vectorTable + 4 * slot));
    auto const reset = symbolAt(vectors[1]);
    if (!reset) throw std::runtime_error("the reset vector names no function");
    std::set<std::string> handlers;
    for (unsigned slot = 2; slot < kVectorCount; ++slot) {
      if (vectors[slot] == 0) continue;
      auto const h = symbolAt(vectors[slot]);
      if (!h) throw std::runtime_error("vector " + std::to_string(slot) + " names no function");
      handlers.insert(*h);
    }
    std::set<std::string> named;
    for (auto const& level : assumptions.levels) named.insert(level.begin(), level.end());

    Analysis analysis(std::move(functions), assumptions);
    Depth const thread = analysis.Deepest(*reset);
    unsigned total = thread.bytes;
    std::cout << "| context | worst case (bytes) | deepest chain (function frame) |\n|---|---:|---|\n";
    std::cout << "| thread, from " << Demangle(*reset) << " | " << thread.bytes << " | " << Join(thread.path, " → ") << " |\n";
    for (auto const& level : assumptions.levels) {
      std::vector<std::string> members;
      for (auto const& h : level) {
        if (h != "*") {
          if (handlers.count(h) == 0) throw std::runtime_error("level names " + h + ", which is no handler of the vector table");
          members.push_back(h);
        } else {
          for (auto const& other : handlers)
            if (named.count(other) == 0) members.push_back(other);
        }
      }
      Depth deepest;
      for (auto const& h : members) {
        Depth const d = analysis.Deepest(h);
        if (d.bytes > deepest.bytes || deepest.path.empty()) deepest = d;
      }
      unsigned const bytes = kExceptionFrame + deepest.bytes;
      total += bytes;
      std::cout << "| exception level of "
                << (members.size() == 1 ? Demangle(members[0]) : "the " + std::to_string(members.size()) + " other handlers")
                << " | " << bytes << " | " << kExceptionFrame << " (stacked frame with FP context) → "
                << Join(deepest.path, " → ") << " |\n";
    }
    bool const bounded = analysis.Problems().empty();
    std::cout << "| **main stack, worst case** | **" << total << (bounded ? "" : " (unbounded)") << "** | |\n";
    if (!analysis.UsedAssumptions().empty()) {
      std::cout << "\nAssumed where the call graph cannot tell (" << argv[1] << "):\n\n";
      for (auto const& used : analysis.UsedAssumptions()) {
        auto const space = used.find(' ');
        std::string const function = used.substr(space + 1);
        if (used.rfind("indirect", 0) == 0) {
          auto const& targets = assumptions.indirect[function];
          std::vector<std::string> names;
          for (auto const& t : targets) names.push_back(Demangle(t));
          std::cout << "- indirect calls in " << Demangle(function) << " reach " << (names.empty() ? "nothing" : Join(names, ", ")) << '\n';
        } else {
          std::cout << "- " << function << " is active at most " << assumptions.recursion[function] << " times in a chain\n";
        }
      }
    }
    if (!bounded) {
      std::cout << "\nNot bounded:\n\n";
      for (auto const& p : analysis.Problems()) std::cout << "- " << p << '\n';
    }
    return bounded ? 0 : 1;
  } catch (std::exception const& e) {
    std::cerr << "stack_depth: " << e.what() << '\n';
    return 1;
  }
}
