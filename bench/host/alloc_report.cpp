// Tables and goals of the allocator benchmark, from the console output of its images.
//
//   alloc_report CYCLES INSTRUCTIONS [CYCLES INSTRUCTIONS]...
//
// Each pair is what one image (bench/alloc_bench.cpp) printed: run as it stands, its figures in
// modelled cycles (alloc_run IMAGE), and run with its counter reads answering the instruction count
// (alloc_run --instructions IMAGE). Each figure is printed as "cycles (instructions)"; the goals are
// on cycles. TLSF runs in every image; the first image's TLSF figures are reported, and any other
// image whose TLSF figures differ is named. Prints Markdown; the exit status is 0 when every input was
// complete, whatever the goals say.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// One row's figures for an allocator, workload and operation. Whether they are cycles or
// instructions depends on which Results holds them.
struct Stats {
  uint32_t count = 0;
  uint32_t min = 0;
  uint32_t median = 0;
  uint32_t p99 = 0;
  uint32_t max = 0;
  // Exact equality on all five figures: a TLSF row that is off by one in a later image already
  // produces a note.
  bool operator==(Stats const& o) const {
    return std::tie(count, min, median, p99, max) == std::tie(o.count, o.min, o.median, o.p99, o.max);
  }
};

// Kept as text because the values are only copied into a table, never compared or calculated with.
struct End {
  std::string largest;
  std::string peakLive;
  std::string firstFailure;
};

using Key = std::tuple<std::string, std::string, std::string>;  // allocator, workload, operation

// Splits at the first '=' of each word and drops the leading word, so "row alloc=tlsf op=free"
// gives alloc → tlsf and op → free. Words without '=' are ignored, and a repeated key keeps its
// last value.
std::map<std::string, std::string> Fields(std::string const& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string token;
  in >> token;
  while (in >> token) {
    auto const eq = token.find('=');
    if (eq != std::string::npos) fields[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return fields;
}

// A numeric field is mandatory: a missing one throws here, and std::stoul throws on text that does
// not start with a number. Text fields are read with operator[] instead, which yields an empty
// string when absent.
uint32_t Number(std::map<std::string, std::string> const& f, char const* key) {
  auto const it = f.find(key);
  if (it == f.end()) throw std::runtime_error(std::string("a row without ") + key);
  return static_cast<uint32_t>(std::stoul(it->second));
}

// Everything gathered from one kind of run. Cycle and instruction runs need separate objects,
// since their rows have identical keys.
struct Results {
  std::map<Key, Stats> rows;
  std::map<std::string, End> ends;  // workload b, per allocator
  std::vector<std::string> allocators;  // in order of appearance
  std::vector<std::string> notes;
};

// Merges one console output into results. The call with first set has to come before the others,
// because later TLSF rows are checked against the rows it stored.
void Read(std::string const& path, bool first, Results& results) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  bool done = false;
  std::string libc;
  for (std::string line; std::getline(in, line);) {
    // Remembered for the notes below, so the start line must precede the rows for a note to name
    // its image.
    if (line.rfind("start ", 0) == 0) libc = Fields(line)["libc"];
    if (line == "done") done = true;
    bool const row = line.rfind("row ", 0) == 0;
    bool const end = line.rfind("end ", 0) == 0;
    if (!row && !end) continue;
    auto f = Fields(line);
    std::string const allocator = f["alloc"];
    bool const tlsf = allocator == "tlsf";
    // TLSF lines of a later image are compared but not stored, which keeps the first image's
    // figures in the report. A row the first image lacks counts as a difference too; end lines are
    // passed over.
    if (tlsf && !first) {
      if (row) {
        Stats const s{Number(f, "count"), Number(f, "min"), Number(f, "median"), Number(f, "p99"), Number(f, "max")};
        auto const it = results.rows.find({allocator, f["workload"], f["op"]});
        if (it == results.rows.end() || !(it->second == s))
          results.notes.push_back("TLSF in the " + libc + " image differs on workload " + f["workload"] + ", " + f["op"]);
      }
      continue;
    }
    // The order of first appearance becomes the order of rows in the printed tables.
    if (std::find(results.allocators.begin(), results.allocators.end(), allocator) == results.allocators.end())
      results.allocators.push_back(allocator);
    if (row) {
      // Assignment replaces an earlier entry, so if another allocator's row occurs twice, the last
      // one read is reported.
      results.rows[{allocator, f["workload"], f["op"]}] =
          Stats{Number(f, "count"), Number(f, "min"), Number(f, "median"), Number(f, "p99"), Number(f, "max")};
    } else {
      results.ends[allocator] = End{f["largest"], f["peak_live"], f["first_failure"]};
    }
  }
  // Output cut off partway would otherwise yield plausible but incomplete tables.
  if (!done) throw std::runtime_error(path + " ends before the benchmark's \"done\"");
}

// For display only; the verdicts compare unrounded figures. A zero median prints 0.00 instead of
// dividing by zero.
std::string Ratio(uint32_t max, uint32_t median) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << (median == 0 ? 0.0 : static_cast<double>(max) / median);
  return out.str();
}

char const* Verdict(bool met) { return met ? "met" : "**missed**"; }

// A figure in cycles with its instruction count beside it.
std::string Both(uint32_t cycles, uint32_t instructions) {
  return std::to_string(cycles) + " (" + std::to_string(instructions) + ")";
}

// Walks the cycle rows and looks up each one's instruction counterpart, then derives the goals
// from the cycle figures alone. It writes as it goes, so a mismatch found here throws after part
// of the report is already out.
void Print(Results const& r, Results const& insns) {
  std::vector<std::string> workloads;
  // Fixes the row order, with each refused variant right after its operation. An operation missing
  // from this list would not appear in the tables.
  std::vector<std::string> const ops = {"malloc", "malloc-null", "free", "memalign", "memalign-null", "realloc", "realloc-null"};
  // The map is sorted by allocator, then workload, so workloads come out in the first allocator's
  // sorted order, followed by those found only under later allocators.
  for (auto const& [key, stats] : r.rows) {
    if (std::find(workloads.begin(), workloads.end(), std::get<1>(key)) == workloads.end())
      workloads.push_back(std::get<1>(key));
  }
  std::map<std::string, char const*> const titles = {
      {"a", "(a) firmware pattern: 100 × 100-byte blocks, released in order, 50 rounds"},
      {"b", "(b) random mix: log-uniform 1-2048 bytes, live set near 70% of the region, 120000 operations, seed 0x2545F491"},
      {"c1", "(c1) region carved into 16-60-byte holes, holes released in address order, 1024-byte requests, merging releases"},
      {"c2", "(c2) region carved into 1016-1060-byte holes, holes released in address order, 1068-byte requests, merging releases"},
      {"c3", "(c3) release between two free neighbours alone in their size classes"}};

  for (auto const& w : workloads) {
    // A workload without a title here is still printed, under its bare code.
    auto const title = titles.find(w);
    std::cout << "\n**" << (title != titles.end() ? title->second : w.c_str()) << "** (cycles (instructions))\n\n"
              << "| allocator | operation | count | min | median | p99 | max |\n"
              << "|---|---|---:|---:|---:|---:|---:|\n";
    for (auto const& a : r.allocators) {
      for (auto const& op : ops) {
        auto const it = r.rows.find({a, w, op});
        if (it == r.rows.end()) continue;
        Stats const& s = it->second;
        auto const other = insns.rows.find(it->first);
        // Both runs must have done the same work for the paired figures to mean anything, so a
        // missing row or a different count ends the report.
        if (other == insns.rows.end()) throw std::runtime_error("no instruction counts for " + a + ", " + w + ", " + op);
        Stats const& i = other->second;
        if (i.count != s.count) throw std::runtime_error("the instruction run differs from the cycle run: " + a + ", " + w + ", " + op);
        // The length test comes first because the subtraction is unsigned: "free" has 4
        // characters, and 4 - 5 would wrap around. "malloc-null" has 11, so the comparison starts
        // at 6 and leaves "malloc".
        std::string const name = op.size() > 5 && op.compare(op.size() - 5, 5, "-null") == 0
                                     ? op.substr(0, op.size() - 5) + " → null (refused)"
                                     : op;
        std::cout << "| " << a << " | " << name << " | " << s.count << " | " << Both(s.min, i.min) << " | "
                  << Both(s.median, i.median) << " | " << Both(s.p99, i.p99) << " | " << Both(s.max, i.max) << " |\n";
      }
    }
  }

  std::cout << "\n**(b) at the end of the random mix**\n\n"
            << "| allocator | largest block still allocatable (bytes) | peak live bytes before the first failure | first failed operation |\n"
            << "|---|---:|---:|---:|\n";
  for (auto const& a : r.allocators) {
    auto const it = r.ends.find(a);
    if (it == r.ends.end()) continue;
    std::cout << "| " << a << " | " << it->second.largest << " | " << it->second.peakLive << " | " << it->second.firstFailure << " |\n";
  }

  // Goals on TLSF.
  auto const statIn = [](Results const& in, std::string const& a, std::string const& w, std::string const& op) -> std::optional<Stats> {
    auto const it = in.rows.find({a, w, op});
    if (it == in.rows.end()) return std::nullopt;
    return it->second;
  };
  auto const stat = [&r, &statIn](std::string const& a, std::string const& w, std::string const& op) { return statIn(r, a, w, op); };
  std::cout << "\n**Goals for TLSF** (on modelled cycles)\n\n| goal | workload | figure | verdict |\n|---|---|---|---|\n";
  uint32_t worstMalloc = 0;
  uint32_t worstFree = 0;
  for (auto const& w : workloads) {
    // These bounds look at served requests only; the "-null" rows are left out.
    for (auto const& [op, bound] : {std::pair<std::string, double>{"malloc", 1.5}, {"free", 2.0}}) {
      auto const s = stat("tlsf", w, op);
      if (!s) continue;
      // Uses the exact values, not the printed ratio: a maximum of 376 over a median of 250 prints
      // as 1.50 but misses the 1.5 bound, which ends at 375.
      bool const met = s->max <= bound * s->median;
      std::cout << "| tlsf_" << op << " (served) max ≤ " << bound << " × median | " << w << " | " << s->max << " / " << s->median << " = "
                << Ratio(s->max, s->median) << " | " << Verdict(met) << " |\n";
    }
  }
  // An operation's worst case counts the requests that were refused, too.
  auto const worstIn = [&statIn](Results const& in, std::string const& a, std::string const& w, std::string const& op) {
    // Stays 0 when the allocator has neither variant in this workload, which leaves the maxima
    // built from it unchanged.
    uint32_t m = 0;
    for (auto const& variant : {op, op + "-null"})
      if (auto const s = statIn(in, a, w, variant)) m = std::max(m, s->max);
    return m;
  };
  auto const worst = [&r, &worstIn](std::string const& a, std::string const& w, std::string const& op) { return worstIn(r, a, w, op); };
  for (auto const& w : workloads) {
    for (auto const& op : {std::string("malloc"), std::string("free")}) {
      uint32_t const own = worst("tlsf", w, op);
      // Carried across workloads for the absolute cycle limits printed further down.
      if (op == "malloc") worstMalloc = std::max(worstMalloc, own);
      if (op == "free") worstFree = std::max(worstFree, own);
      for (auto const& a : r.allocators) {
        if (a == "tlsf") continue;
        uint32_t const other = worst(a, w, op);
        // The comparison is strict, so a tie counts as missed.
        std::cout << "| worst " << op << " below " << a << "'s | " << w << " | " << own << " vs " << other << " | "
                  << Verdict(own < other) << " |\n";
      }
    }
  }
  // Compares overall maxima, which may come from different workloads. With TLSF at 120 and 90 and
  // the other at 100 and 130, the first workload is missed, yet the total is met at 120 against
  // 130.
  for (auto const& op : {std::string("malloc"), std::string("free")}) {
    for (auto const& a : r.allocators) {
      if (a == "tlsf") continue;
      uint32_t own = 0;
      uint32_t other = 0;
      for (auto const& w : workloads) {
        own = std::max(own, worst("tlsf", w, op));
        other = std::max(other, worst(a, w, op));
      }
      std::cout << "| worst " << op << " below " << a << "'s | all | " << own << " vs " << other << " | " << Verdict(own < other)
                << " |\n";
    }
  }
  // The limit is inclusive: 200 is met and 201 is missed. The extra word is added from 149
  // downwards.
  std::cout << "| tlsf_malloc worst case ≤ 200 cycles (150 excellent) | all | " << worstMalloc << " | " << Verdict(worstMalloc <= 200)
            << (worstMalloc < 150 ? ", excellent" : "") << " |\n";
  std::cout << "| tlsf_free worst case ≤ 160 cycles (150 excellent) | all | " << worstFree << " | " << Verdict(worstFree <= 160)
            << (worstFree < 150 ? ", excellent" : "") << " |\n";
  for (auto const& n : r.notes) std::cout << "\nNote: " << n << '\n';
  for (auto const& n : insns.notes) std::cout << "\nNote (instruction run): " << n << '\n';

  std::cout << "\n**Worst case over all workloads** (cycles (instructions))\n\n| allocator | malloc | free |\n|---|---:|---:|\n";
  for (auto const& a : r.allocators) {
    std::cout << "| " << a;
    for (auto const& op : {std::string("malloc"), std::string("free")}) {
      uint32_t cycles = 0;
      uint32_t instructions = 0;
      for (auto const& w : workloads) {
        // The two maxima are taken independently, so the cycles and instructions in one cell can
        // stem from different workloads or variants.
        cycles = std::max(cycles, worstIn(r, a, w, op));
        instructions = std::max(instructions, worstIn(insns, a, w, op));
      }
      std::cout << " | " << Both(cycles, instructions);
    }
    std::cout << " |\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With the program name counted, complete pairs make argc odd: one pair gives 3, two give 5. An
  // even value means a file without its partner.
  if (argc < 3 || argc % 2 == 0) {
    std::cerr << "usage: alloc_report CYCLES INSTRUCTIONS [CYCLES INSTRUCTIONS]...\n";
    return 2;
  }
  try {
    Results cycles;
    Results instructions;
    // Only the first pair is read with first set, once for each kind of run, so both get their own
    // TLSF reference.
    for (int i = 1; i + 1 < argc; i += 2) {
      Read(argv[i], i == 1, cycles);
      Read(argv[i + 1], i == 1, instructions);
    }
    // Starts only after every input has been read completely, so an unreadable or truncated file
    // produces no tables at all.
    Print(cycles, instructions);
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "alloc_report: " << e.what() << '\n';
    return 1;
  }
}
