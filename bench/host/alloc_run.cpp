// Runs a benchmark image on the virtual board until it exits through semihosting and prints what
// it wrote. usage: alloc_run IMAGE.elf
#include <iostream>

#include "board.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: alloc_run IMAGE.elf\n";
    return 2;
  }
  try {
    vboard::Board board;
    board.load(argv[1]);
    board.setOutputSink([](std::string const& text) { std::cout << text << std::flush; });
    // Generous: the images end in a few simulated seconds at the reset clock.
    vboard::RunResult const result = board.runFor(vboard::seconds(600));
    if (result.reason != vboard::StopReason::Exit || board.exitStatus() != 0) {
      std::cerr << "alloc_run: " << argv[1] << " stopped before its exit";
      if (auto const trap = board.lastTrap()) std::cerr << ": " << trap->description;
      std::cerr << '\n';
      return 1;
    }
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "alloc_run: " << e.what() << '\n';
    return 1;
  }
}
