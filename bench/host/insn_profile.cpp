// Instruction profile of functions of a self-contained benchmark image (bench/alloc_bench.cpp).
//
//   insn_profile IMAGE.elf FUNCTION...
//
// Runs the image on Unicorn's Cortex-M4 with a per-instruction hook, which the virtual board does not
// offer, and counts for every call of each named function (demangled name without parameters, e.g.
// tlsf_malloc) the instructions from its entry to its return, split by the innermost function each
// instruction belongs to after inlining (from the debug information). It counts instructions, not
// the board's modelled cycles.
//
// Only what such an image uses is modelled (bare_unicorn.h), and DWT CYCCNT as the instruction
// count. A profile needs the image to end through semihosting.
//
// Prints, per function: calls, instructions per call (min, mean, max), and where the instructions
// of the average call and of the longest calls (those within 5% of the maximum) go. A profiled call
// made inside another (tlsf_malloc inside tlsf_realloc) counts in the outer one.

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bare_unicorn.h"
#include "elf_image.h"
#include "inline_map.h"

namespace {

// "tlsf_malloc(void*, unsigned int)" -> "tlsf_malloc";
// "(anonymous namespace)::block_remove(pool_t*, block_header_t*)" -> "block_remove".
std::string WithoutParameters(std::string name) {
  std::string const anonymous = "(anonymous namespace)::";
  for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
  return name.substr(0, name.find('('));
}

struct Call {
  uint32_t returnAddress;
  uint64_t startCount;
  std::map<uint32_t, uint64_t> pcs;  // instructions per address during this call
};

struct Profile {
  std::string name;
  uint32_t entry = 0;
  uint64_t calls = 0;
  uint64_t minInstructions = UINT64_MAX;
  uint64_t maxInstructions = 0;
  uint64_t totalInstructions = 0;
  std::map<uint32_t, uint64_t> pcs;  // over all calls
  // Per call length: how many calls had it, and their per-address counts summed.
  std::map<uint64_t, std::pair<uint64_t, std::map<uint32_t, uint64_t>>> byLength;
};

class Tracer {
 public:
  Tracer(vboard::ElfImage const& image, std::vector<std::string> const& functions) {
    for (auto const& f : functions) {
      Profile p;
      p.name = f;
      for (auto const& candidate : image.symbols) {
        // A clone ("tlsf_free(void*, void*) [clone .part.0]") is not the function's entry.
        if (candidate.function && candidate.size > 0 && candidate.rawName.find('.') == std::string::npos &&
            WithoutParameters(candidate.name) == f)
          p.entry = candidate.address;
      }
      if (p.entry == 0) throw std::runtime_error("the image has no function " + f);
      _byEntry[p.entry] = _profiles.size();
      _profiles.push_back(p);
    }
  }

  void Instruction(uint32_t pc, uint32_t lr) {
    ++_count;
    if (_active) {
      if (pc == _active->returnAddress) {
        Finish();
      } else {
        ++_active->pcs[pc];
        return;
      }
    }
    auto const it = _byEntry.find(pc);
    if (it == _byEntry.end()) return;
    _activeProfile = it->second;
    _active = std::make_unique<Call>(Call{lr & ~1u, _count, {}});
    ++_active->pcs[pc];
  }

  uint64_t Count() const { return _count; }
  std::vector<Profile> const& Profiles() const { return _profiles; }

 private:
  void Finish() {
    Profile& p = _profiles[_activeProfile];
    uint64_t const n = _count - _active->startCount;
    ++p.calls;
    p.totalInstructions += n;
    p.minInstructions = std::min(p.minInstructions, n);
    for (auto const& [pc, c] : _active->pcs) p.pcs[pc] += c;
    p.maxInstructions = std::max(p.maxInstructions, n);
    auto& bucket = p.byLength[n];
    ++bucket.first;
    for (auto const& [pc, c] : _active->pcs) bucket.second[pc] += c;
    _active.reset();
  }

  std::vector<Profile> _profiles;
  std::map<uint32_t, size_t> _byEntry;
  std::unique_ptr<Call> _active;  // a profiled call made inside another counts in the outer one
  size_t _activeProfile = 0;
  uint64_t _count = 0;
};

struct HookContext {
  Tracer* tracer = nullptr;
};

void OnCode(uc_engine* uc, uint64_t address, uint32_t, void* user) {
  auto& context = *static_cast<HookContext*>(user);
  uint32_t lr = 0;
  uc_reg_read(uc, UC_ARM_REG_LR, &lr);
  context.tracer->Instruction(static_cast<uint32_t>(address), lr);
}

uint64_t OnDwtRead(uc_engine*, uint64_t offset, unsigned, void* user) {
  auto& context = *static_cast<HookContext*>(user);
  return offset == 4 ? static_cast<uint32_t>(context.tracer->Count()) : 0;
}

void OnDwtWrite(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}

void Run(std::string const& path, Tracer& tracer) {
  bare::BareUnicorn board(path);
  uc_engine* uc = board.engine();
  HookContext context;
  context.tracer = &tracer;
  bare::Check(
      uc_mmio_map(uc, bare::BareUnicorn::kDwt, bare::BareUnicorn::kDwtSize, OnDwtRead, &context, OnDwtWrite, &context),
      "map DWT");
  uc_hook code = 0;
  bare::Check(uc_hook_add(uc, &code, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), &context, 1, 0), "code hook");
  board.Run();
}

// Instructions per innermost function, divided by `calls`, largest first.
void Breakdown(std::map<uint32_t, uint64_t> const& pcs, double calls, InlineMap const& inlines, std::ostream& out) {
  std::map<std::string, double> perFunction;
  for (auto const& [pc, count] : pcs) {
    auto const& chain = inlines.Chain(pc);
    std::string const name = chain.empty() || chain.front().empty() || chain.front() == "??" ? "(no name in the debug information)"
                                                                                         : WithoutParameters(chain.front());
    perFunction[name] += static_cast<double>(count) / calls;
  }
  std::vector<std::pair<std::string, double>> rows(perFunction.begin(), perFunction.end());
  std::sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return a.second > b.second; });
  for (auto const& [name, share] : rows) {
    if (share < 0.5) continue;
    out << "| " << name << " | " << std::fixed << std::setprecision(1) << share << " |\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: insn_profile IMAGE.elf FUNCTION...\n";
    return 2;
  }
  try {
    vboard::ElfImage const image = vboard::readElf(argv[1]);
    Tracer tracer(image, std::vector<std::string>(argv + 2, argv + argc));
    Run(argv[1], tracer);
    std::vector<uint32_t> addresses;
    for (auto const& p : tracer.Profiles())
      for (auto const& [pc, count] : p.pcs) addresses.push_back(pc);
    InlineMap const inlines(argv[1], addresses);
    for (auto const& p : tracer.Profiles()) {
      double const mean = p.calls ? static_cast<double>(p.totalInstructions) / static_cast<double>(p.calls) : 0;
      std::cout << "\n**" << p.name << "**: " << p.calls << " calls, instructions per call min " << (p.calls ? p.minInstructions : 0)
                << ", mean " << std::fixed << std::setprecision(1) << mean << ", max " << p.maxInstructions << "\n\n"
                << "| inlined function | instructions in the mean call |\n|---|---:|\n";
      Breakdown(p.pcs, static_cast<double>(p.calls), inlines, std::cout);
      std::map<uint32_t, uint64_t> longest;
      uint64_t longestCalls = 0;
      for (auto const& [n, bucket] : p.byLength) {
        if (n * 100 < p.maxInstructions * 95) continue;
        longestCalls += bucket.first;
        for (auto const& [pc, c] : bucket.second) longest[pc] += c;
      }
      std::cout << "\n| inlined function | instructions per call in the " << longestCalls << " longest calls (≥ 95% of "
                << p.maxInstructions << ") |\n|---|---:|\n";
      Breakdown(longest, static_cast<double>(longestCalls), inlines, std::cout);
    }
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "insn_profile: " << e.what() << '\n';
    return 1;
  }
}
