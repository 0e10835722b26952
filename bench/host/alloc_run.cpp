// Runs a benchmark image on the virtual board until it exits through semihosting and prints what
// it wrote.
//
//   alloc_run [--instructions] IMAGE.elf
//
// With --instructions, every read of the image's cycle counter (its function Now()) returns the
// board's instruction count instead: the same run, the same statistics, in instructions executed
// rather than modelled cycles. The board stops at the return of Now(), after its counter read, and
// puts the count of instructions executed so far into the result register.
#include <cstdint>
#include <iostream>
#include <string>

#include "board.h"

namespace {

constexpr uint16_t kBxLr = 0x4770;

// The address of the `bx lr` that ends Now().
uint32_t NowReturn(vboard::Board const& board) {
  auto const address = board.symbol("(anonymous namespace)::Now");
  if (!address) throw std::runtime_error("the image has no function Now()");
  auto const symbol = board.symbolAt(*address);
  uint32_t const end = *address + (symbol ? symbol->size : 0);
  for (uint32_t a = *address; a + 2 <= end; a += 2) {
    if (board.read16(a) == kBxLr) return a;
  }
  throw std::runtime_error("Now() has no bx lr");
}

bool Exited(vboard::Board const& board, vboard::RunResult const& result, char const* image) {
  if (result.reason == vboard::StopReason::Exit && board.exitStatus() == 0) return true;
  std::cerr << "alloc_run: " << image << " stopped before its exit";
  if (auto const trap = board.lastTrap()) std::cerr << ": " << trap->description;
  std::cerr << '\n';
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool const instructions = argc == 3 && std::string(argv[1]) == "--instructions";
  if (argc != 2 && !instructions) {
    std::cerr << "usage: alloc_run [--instructions] IMAGE.elf\n";
    return 2;
  }
  char const* const image = argv[argc - 1];
  try {
    vboard::Board board;
    board.load(image);
    board.setOutputSink([](std::string const& text) { std::cout << text << std::flush; });
    // Generous: the images end in a few simulated seconds at the reset clock.
    vboard::Picoseconds const limit = vboard::seconds(600);
    if (!instructions) return Exited(board, board.runFor(limit), image) ? 0 : 1;
    board.addBreakpoint(NowReturn(board));
    for (;;) {
      vboard::RunResult const result = board.runFor(limit - board.now());
      if (result.reason != vboard::StopReason::Breakpoint) return Exited(board, result, image) ? 0 : 1;
      board.setReg(vboard::Reg::R0, static_cast<uint32_t>(board.instructions()));
    }
  } catch (std::exception const& e) {
    std::cerr << "alloc_run: " << e.what() << '\n';
    return 1;
  }
}
