// What the board's history costs and how fast it travels, on the firmware:
//
//   time_travel FIRMWARE.elf [MINUTES]
//
// - a forward run of 10 s simulated without a history and with one (checkpoints every 10 ms): 7
//   pairs run one after the other, the median of each and of the pairs' ratios (on a loaded host
//   the ratio of neighbours holds better than either time);
// - reverse-continue across 1 s of history (a watchpoint on a word nothing writes, so the search
//   goes back through all of it to the start), and with a watchpoint that is hit (the SysTick
//   handler's count, 1 ms back); reverse-stepi, the median of 100;
// - the checkpoints and the memory they take after MINUTES (default 10) of simulated firmware time
//   with the default interval and budget.
// Prints a Markdown table.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board.h"

namespace {

double secondsOf(std::function<void()> const& work) {
  auto const start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double forwardRun(std::string const& elf, bool history) {
  vboard::Board board;
  board.load(elf);
  if (history) {
    board.keepHistory({});
  }
  return secondsOf([&] { board.runFor(vboard::seconds(10)); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: time_travel FIRMWARE.elf [MINUTES]\n");
    return 2;
  }
  std::string const elf = argv[1];
  uint64_t const minutes = argc > 2 ? std::stoull(argv[2]) : 10;

  std::vector<double> without, with, ratios;
  for (int i = 0; i < 7; ++i) {
    without.push_back(forwardRun(elf, false));
    with.push_back(forwardRun(elf, true));
    ratios.push_back(with.back() / without.back());
  }
  std::printf("| What | Host time |\n|---|---|\n");
  std::printf("| forward run, 10 s simulated, no history | %.2f s |\n", median(without));
  std::printf("| the same with a history (checkpoints every 10 ms) | %.2f s (the pairs' median %+.1f %%) |\n",
              median(with), 100 * (median(ratios) - 1));

  vboard::Board board;
  board.load(elf);
  board.keepHistory({});
  board.runFor(vboard::seconds(1));
  vboard::Watchpoint untouched;
  untouched.address = 0x2001A000;  // below the stack's deepest reach
  board.addWatchpoint(untouched);
  double const across = secondsOf([&] { board.reverseContinue(); });
  std::printf("| reverse-continue across 1 s of history to its start | %.2f s |\n", across);
  board.removeWatchpoint(untouched);
  board.runFor(vboard::seconds(1));  // back at the end, through the history, then live
  vboard::Watchpoint ticks;
  ticks.address = *board.symbol("Timer::_ticks");
  board.addWatchpoint(ticks);
  double const hit = secondsOf([&] { board.reverseContinue(); });
  std::printf("| reverse-continue to the last write of the tick count | %.3f s |\n", hit);
  board.removeWatchpoint(ticks);
  std::vector<double> steps;
  for (int i = 0; i < 100; ++i) {
    steps.push_back(secondsOf([&] { board.reverseStep(); }));
  }
  std::printf("| reverse-stepi (median of 100) | %.1f ms |\n", 1e3 * median(steps));

  vboard::Board long_run;
  long_run.load(elf);
  long_run.keepHistory({});
  double const wall = secondsOf([&] { long_run.runFor(vboard::seconds(60 * minutes)); });
  auto const list = long_run.checkpoints();
  std::printf("| checkpoints after %llu simulated minutes (%.0f s of host time) | %zu in %.1f MB (budget 256 MB) |\n",
              static_cast<unsigned long long>(minutes), wall, list.size(),
              static_cast<double>(long_run.historyBytes()) / (1 << 20));
  return 0;
}
