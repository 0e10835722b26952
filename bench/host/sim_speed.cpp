// Speed of the virtual board: simulated instructions and modelled cycles per host second and
// simulated time over wall time, the median of several runs of each image.
//
//   sim_speed SECONDS RUNS IMAGE.elf...
//
// Each run loads the image afresh and runs it for SECONDS of simulated time. Prints a Markdown table.

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "board.h"

namespace {

struct Sample {
  double instructionsPerSecond;
  double cyclesPerSecond;
  double simulatedOverWall;
  double wallSeconds;
};

Sample Run(std::string const& elf, vboard::Picoseconds duration) {
  vboard::Board board;
  board.load(elf);
  auto const start = std::chrono::steady_clock::now();
  vboard::RunResult const result = board.runFor(duration);
  double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.reason != vboard::StopReason::Limit) throw std::runtime_error(elf + " stopped before the end of its run");
  return {static_cast<double>(result.instructions) / wall, static_cast<double>(board.cycles()) / wall,
          static_cast<double>(duration) / 1e12 / wall, wall};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: sim_speed SECONDS RUNS IMAGE.elf...\n";
    return 2;
  }
  try {
    unsigned long const seconds = std::stoul(argv[1]);
    unsigned long const runs = std::stoul(argv[2]);
    if (runs == 0) throw std::runtime_error("at least one run");
    std::cout << "| image | simulated instructions per host second | modelled cycles per host second | simulated time / wall time |"
                 " wall time of a run (s) |\n"
              << "|---|---:|---:|---:|---:|\n";
    for (int i = 3; i < argc; ++i) {
      std::vector<double> rate, cycleRate, ratio, wall;
      for (unsigned long r = 0; r < runs; ++r) {
        Sample const s = Run(argv[i], vboard::seconds(seconds));
        rate.push_back(s.instructionsPerSecond);
        cycleRate.push_back(s.cyclesPerSecond);
        ratio.push_back(s.simulatedOverWall);
        wall.push_back(s.wallSeconds);
      }
      std::string name = argv[i];
      name = name.substr(name.find_last_of('/') + 1);
      std::cout << std::fixed << "| " << name << " | " << std::setprecision(0) << Median(rate) << " | " << Median(cycleRate) << " | " << std::setprecision(3)
                << Median(ratio) << " | " << std::setprecision(2) << Median(wall) << " |\n";
    }
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "sim_speed: " << e.what() << '\n';
    return 1;
  }
}
