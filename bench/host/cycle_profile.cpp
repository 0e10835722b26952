// Where the firmware's cycles go, from the board's profiler on the unchanged image: reset to `main`
// by function, and the average main-loop pass by function over SECONDS of simulated time from
// `main` on, inclusive and exclusive. (The compiler folds the threads' resume points into main's
// control flow, so no one instruction starts a pass; the heap check of every second pass counts
// them.) Prints Markdown.
//
//   cycle_profile FIRMWARE.elf SECONDS

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "board.h"
#include "profile.h"

namespace {

// The heap stress thread alternates between two kinds of step, so each second main-loop pass checks
// the heap: the passes are twice the calls of the check.
constexpr char kEverySecondPass[] = "Heap::Damaged()";
constexpr size_t kRows = 8;

// The functions with the most cycles, inclusive and exclusive, each divided by `per`.
void table(vboard::Profiler const& profiler, double per, char const* unit) {
  std::vector<uint64_t> const inclusive = profiler.inclusiveCycles();
  std::vector<uint64_t> exclusive(profiler.functions().size(), 0);
  for (size_t i = 1; i < profiler.nodes().size(); ++i) {  // node 0 is the root, above every function
    exclusive[profiler.nodes()[i].function] += profiler.nodes()[i].cycles;
  }
  double const total = static_cast<double>(profiler.totalCycles());
  auto const rows = [&](std::vector<uint64_t> const& by, char const* kind) {
    std::vector<size_t> order(by.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return by[a] > by[b]; });
    std::cout << "\n| function, by " << kind << " cycles | " << kind << " cycles " << unit << " | share | "
              << (kind[0] == 'i' ? "exclusive" : "inclusive") << " cycles " << unit << " |\n|---|---:|---:|---:|\n";
    for (size_t i = 0; i < std::min(kRows, order.size()) && by[order[i]]; ++i) {
      size_t const f = order[i];
      uint64_t const other = kind[0] == 'i' ? exclusive[f] : inclusive[f];
      char line[160];
      std::snprintf(line, sizeof line, " | %.0f | %.1f %% | %.0f |\n", static_cast<double>(by[f]) / per,
                    100.0 * static_cast<double>(by[f]) / total, static_cast<double>(other) / per);
      std::cout << "| `" << profiler.functions()[f].name << "`" << line;
    }
  };
  rows(inclusive, "inclusive");
  rows(exclusive, "exclusive");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cycle_profile FIRMWARE.elf SECONDS\n";
    return 2;
  }
  std::string const elf = argv[1];
  vboard::Board board;
  auto boot = std::make_unique<vboard::Profiler>(board);
  board.observe(boot.get());
  board.load(elf);
  uint32_t const main = board.symbol("main").value_or(0);
  if (!main || board.runUntil(main, vboard::seconds(1)).reason != vboard::StopReason::Address) {
    std::cerr << "cycle_profile: " << elf << ": no main, or main not reached\n";
    return 1;
  }
  boot->settle();
  std::cout << "Reset to `main`: " << board.cycles() << " cycles, by function (share of them):\n";
  table(*boot, 1, "");

  vboard::Profiler loop(board);
  board.observe(&loop);
  board.runFor(vboard::seconds(std::stoi(argv[2])));
  loop.settle();
  uint64_t checks = 0;
  for (vboard::Profiler::Call const& call : loop.calls()) {
    checks += loop.functions()[call.callee].name == kEverySecondPass ? call.count : 0;
  }
  uint64_t const passes = 2 * checks;
  if (passes == 0) {
    std::cerr << "cycle_profile: " << kEverySecondPass << " never called\n";
    return 1;
  }
  std::cout << "\nA main-loop pass: " << loop.totalCycles() << " cycles in " << passes << " passes from `main` on ("
            << checks << " heap checks), " << loop.totalCycles() / passes
            << " cycles a pass on average, by function (the SysTick interrupts that fall into them included):\n";
  table(loop, static_cast<double>(passes), "a pass");
  return 0;
}
