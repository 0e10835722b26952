// Timing of the running firmware on the virtual board.
//
//   firmware_timing FIRMWARE.elf TIMING.elf SECONDS OUTDIR
//
// From a run of FIRMWARE.elf for SECONDS of simulated time: the boot times (reset to main, reset to
// the first SysTick interrupt), the deepest main-stack use (the board paints the stack at reset), and
// the lateness of every LED edge. From a run of TIMING.elf (the firmware with a cycle-counter mark
// before each thread step, bench/timing_main.cpp) for as long: the length of each main-loop pass and
// of each thread's step, read from the board's log of the marks' counter reads.
//
// Writes OUTDIR/timing.md and OUTDIR/stack_measured.md (Markdown tables).

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"

namespace {

constexpr uint8_t kPF6 = 5 * 16 + 6;
constexpr uint8_t kPF7 = 5 * 16 + 7;
constexpr vboard::Picoseconds kTick = vboard::milliseconds(1);

template <class T>
struct Summary {
  size_t count = 0;
  T min{}, median{}, max{};
};

template <class T>
Summary<T> Summarise(std::vector<T> values) {
  Summary<T> s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.median = values[(values.size() - 1) / 2];
  s.max = values.back();
  return s;
}

std::string Micro(double picoseconds) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << picoseconds / 1e6;
  return out.str();
}

uint32_t Address(vboard::Board const& board, std::string const& name) {
  auto const a = board.symbol(name);
  if (!a) throw std::runtime_error("the image has no symbol " + name);
  return *a;
}

void Expect(vboard::RunResult const& result, vboard::StopReason wanted, vboard::Board const& board, char const* what) {
  if (result.reason == wanted) return;
  std::string why = "the run stopped early";
  if (auto const trap = board.lastTrap()) why = trap->description;
  throw std::runtime_error(std::string(what) + ": " + why);
}

// The edges of one pin at which its driven level changed.
std::vector<vboard::PinEdge> LevelChanges(std::vector<vboard::PinEdge> const& edges, uint8_t pin) {
  std::vector<vboard::PinEdge> changes;
  bool known = false;
  bool level = false;
  for (auto const& e : edges) {
    if (e.pin != pin || !e.driven) continue;
    if (known && e.high != level) changes.push_back(e);
    known = true;
    level = e.high;
  }
  return changes;
}

void FirmwareRun(std::string const& elf, vboard::Picoseconds duration, std::ostream& timing, std::ostream& stack) {
  vboard::Board board;
  board.load(elf);
  Expect(board.runUntil(Address(board, "main"), vboard::seconds(1)), vboard::StopReason::Address, board, "reset to main");
  vboard::Picoseconds const atMain = board.now();
  uint32_t const ticksAtMain = board.read32(Address(board, "Timer::_ticks"));
  Expect(board.runUntil(Address(board, "Timer::SystickInterruptHandler"), vboard::seconds(1)), vboard::StopReason::Address,
         board, "reset to the first tick");
  vboard::Picoseconds const firstTick = board.now();
  Expect(board.runFor(duration - board.now()), vboard::StopReason::Limit, board, "the timing run");

  timing << "| boot | simulated µs |\n|---|---:|\n"
         << "| reset to `main` | " << Micro(static_cast<double>(atMain)) << " |\n"
         << "| reset to the first SysTick interrupt | " << Micro(static_cast<double>(firstTick)) << " |\n";

  // Tick n (Timer::_ticks becoming n) comes 1 ms after tick n - 1: the first one starts the count.
  auto const tickTime = [firstTick](uint64_t n) { return firstTick + (n - 1) * kTick; };
  std::vector<double> pf7;
  auto const pf7Edges = LevelChanges(board.pinEdges(), kPF7);
  for (size_t k = 0; k < pf7Edges.size(); ++k) {
    vboard::Picoseconds const ideal = tickTime(ticksAtMain + 50 * (k + 1));
    pf7.push_back(static_cast<double>(pf7Edges[k].time) - static_cast<double>(ideal));
  }
  std::vector<double> on, off;
  auto const pf6Edges = LevelChanges(board.pinEdges(), kPF6);
  for (size_t i = 1; i < pf6Edges.size(); ++i) {
    double const phase = static_cast<double>(pf6Edges[i].time - pf6Edges[i - 1].time);
    // A falling edge ends an on phase (900 ms), a rising one an off phase (100 ms).
    if (!pf6Edges[i].high) {
      on.push_back(phase - static_cast<double>(vboard::milliseconds(900)));
    } else {
      off.push_back(phase - static_cast<double>(vboard::milliseconds(100)));
    }
  }
  timing << "\n| LED edge lateness | edges | min µs | median µs | max µs |\n|---|---:|---:|---:|---:|\n";
  auto const row = [&timing](char const* name, std::vector<double> const& values) {
    auto const s = Summarise(values);
    timing << "| " << name << " | " << s.count << " | " << Micro(s.min) << " | " << Micro(s.median) << " | " << Micro(s.max)
           << " |\n";
  };
  row("PF7 toggle k, against tick (ticks at main + 50 k)", pf7);
  row("PF6 on phase, length − 900 ms", on);
  row("PF6 off phase, length − 100 ms", off);
  timing << "\nTimer::_ticks was " << ticksAtMain << " when `main` started; the controller's period timer starts"
         << " in the same millisecond, so its k-th period ends at tick " << ticksAtMain << " + 50 k. A PF6 phase runs from"
         << " one level change to the next; the first on phase starts when the pin bring-up drives PF6 high. Each phase"
         << " is timed from the tick count of the pass that started it, so it may end up to 1 ms early.\n";

  stack << "| main stack, measured | bytes |\n|---|---:|\n"
        << "| deepest use below the initial SP over " << duration / vboard::seconds(1) << " s (painted stack) | "
        << board.peakStackDepth() << " |\n";
}

void StepRun(std::string const& elf, vboard::Picoseconds duration, std::ostream& timing) {
  vboard::BoardOptions options;
  options.recordMmio = true;
  vboard::Board board(options);
  board.load(elf);
  Expect(board.runFor(duration), vboard::StopReason::Limit, board, "the step run");
  if (board.mmioLogDropped() > 0) throw std::runtime_error("the board's access log overflowed: shorten the run");

  // The marks come in order before the flasher, the heap stress thread and the controller.
  std::vector<uint32_t> marks;
  std::vector<uint32_t> sites;
  for (auto const& a : board.mmioLog()) {
    if (a.write || a.reg != "DWT.CYCCNT") continue;
    if (sites.size() < 3 && std::find(sites.begin(), sites.end(), a.pc) == sites.end()) sites.push_back(a.pc);
    marks.push_back(a.value);
  }
  std::vector<uint32_t> pass, flasher, thrasher, controller;
  for (size_t i = 0; i + 3 < marks.size(); i += 3) {
    flasher.push_back(marks[i + 1] - marks[i]);
    thrasher.push_back(marks[i + 2] - marks[i + 1]);
    controller.push_back(marks[i + 3] - marks[i + 2]);
    pass.push_back(marks[i + 3] - marks[i]);
  }
  timing << "\n| main loop (cycles) | count | min | median | max |\n|---|---:|---:|---:|---:|\n";
  auto const row = [&timing](char const* name, std::vector<uint32_t> const& values) {
    auto const s = Summarise(values);
    timing << "| " << name << " | " << s.count << " | " << s.min << " | " << s.median << " | " << s.max << " |\n";
  };
  row("pass (three steps)", pass);
  row("`flasher.Run` step", flasher);
  row("`thrasher.Run` step", thrasher);
  row("`depthControl.Run` step", controller);
  timing << "\nSteps and passes include the SysTick interrupts that fall into them. The board counts modelled"
         << " Cortex-M4 cycles (flash wait states included) and reads the cycle counter at the instruction that reads it.\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: firmware_timing FIRMWARE.elf TIMING.elf SECONDS OUTDIR\n";
    return 2;
  }
  try {
    vboard::Picoseconds const duration = vboard::seconds(std::stoul(argv[3]));
    std::string const dir = argv[4];
    std::ostringstream timing, stack;
    FirmwareRun(argv[1], duration, timing, stack);
    StepRun(argv[2], duration, timing);
    std::ofstream(dir + "/timing.md") << timing.str();
    std::ofstream(dir + "/stack_measured.md") << stack.str();
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "firmware_timing: " << e.what() << '\n';
    return 1;
  }
}
