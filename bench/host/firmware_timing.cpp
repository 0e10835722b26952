// Timing of the running firmware on the virtual board.
//
//   firmware_timing FIRMWARE.elf TIMING.elf TIMING_ACCEL.elf SECONDS OUTDIR
//
// From a run of FIRMWARE.elf for SECONDS of simulated time: the boot times (reset to main, reset to
// the first SysTick interrupt), the deepest main-stack use (the board paints the stack at reset), and
// the lateness of every LED edge. From a run of TIMING.elf (the firmware with a cycle-counter mark
// before each thread step, bench/timing_main.cpp) for as long: the length of each main-loop pass and
// of each thread's step in modelled cycles, read from the board's log of the marks' counter reads.
// Instruction counts beside the cycles come from second runs that stop where they are counted (at
// each PF7 edge and its tick, at each mark), so the cycle runs are not disturbed. TIMING_ACCEL.elf is
// TIMING.elf with prefetch and both caches on (FLASH_ACR 0x705 for the firmware's 0x5): its passes
// give the cost of the firmware's flash setting.
//
// Writes OUTDIR/timing.md and OUTDIR/stack_measured.md (Markdown tables).

#include <algorithm>
#include <cmath>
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

// Instructions executed from the ideal time of each PF7 toggle (its tick) to the toggle, in a run
// of its own that stops at both: at the tick by time, at the toggle by the pin's level.
std::vector<uint64_t> Pf7Instructions(std::string const& elf, vboard::Picoseconds duration, uint32_t ticksAtMain,
                                      vboard::Picoseconds firstTick) {
  vboard::Board board;
  board.load(elf);
  std::vector<uint64_t> counts;
  for (uint64_t k = 1;; ++k) {
    vboard::Picoseconds const ideal = firstTick + (ticksAtMain + 50 * k - 1) * kTick;
    if (ideal >= duration) break;
    bool const level = board.pinHigh(kPF7);
    Expect(board.runFor(ideal - board.now()), vboard::StopReason::Limit, board, "the PF7 run to a tick");
    if (board.pinHigh(kPF7) != level) throw std::runtime_error("PF7 toggled before its tick");
    uint64_t const atTick = board.instructions();
    auto const toggled = [&board, level] { return board.pinHigh(kPF7) != level; };
    auto const result = board.runUntil(toggled, duration - board.now());
    if (result.reason == vboard::StopReason::Limit) break;  // the run ends before this toggle
    Expect(result, vboard::StopReason::Condition, board, "the PF7 run to a toggle");
    counts.push_back(board.instructions() - atTick);
  }
  return counts;
}

void FirmwareRun(std::string const& elf, vboard::Picoseconds duration, std::ostream& timing, std::ostream& stack) {
  vboard::Board board;
  board.load(elf);
  Expect(board.runUntil(Address(board, "main"), vboard::seconds(1)), vboard::StopReason::Address, board, "reset to main");
  vboard::Picoseconds const atMain = board.now();
  uint64_t const cyclesAtMain = board.cycles();
  uint64_t const instructionsAtMain = board.instructions();
  uint32_t const ticksAtMain = board.read32(Address(board, "Timer::_ticks"));
  Expect(board.runUntil(Address(board, "Timer::SystickInterruptHandler"), vboard::seconds(1)), vboard::StopReason::Address,
         board, "reset to the first tick");
  vboard::Picoseconds const firstTick = board.now();
  uint64_t const cyclesAtTick = board.cycles();
  uint64_t const instructionsAtTick = board.instructions();
  Expect(board.runFor(duration - board.now()), vboard::StopReason::Limit, board, "the timing run");

  timing << "| boot | simulated µs | cycles | instructions |\n|---|---:|---:|---:|\n"
         << "| reset to `main` | " << Micro(static_cast<double>(atMain)) << " | " << cyclesAtMain << " | " << instructionsAtMain
         << " |\n"
         << "| reset to the first SysTick interrupt | " << Micro(static_cast<double>(firstTick)) << " | " << cyclesAtTick << " | "
         << instructionsAtTick << " |\n";
  timing << "\nBoot cycles are counted at the clock of their moment (HSI 16 MHz until the PLL takes over).\n";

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
  // The clock stays at HCLK after boot: a lateness in time is a lateness in cycles.
  double const hclk = board.clocks().hclk;
  std::vector<double> pf7Cycles;
  for (double const t : pf7) pf7Cycles.push_back(std::round(t * hclk / 1e12));
  auto const pf7Instructions = Pf7Instructions(elf, duration, ticksAtMain, firstTick);
  auto const c = Summarise(pf7Cycles);
  auto const i = Summarise(pf7Instructions);
  timing << "\n| PF7 toggle k, lateness against tick (ticks at main + 50 k) | edges | min | median | max |\n|---|---:|---:|---:|---:|\n"
         << "| µs | " << pf7.size() << " | " << Micro(Summarise(pf7).min) << " | " << Micro(Summarise(pf7).median) << " | "
         << Micro(Summarise(pf7).max) << " |\n"
         << "| cycles at HCLK " << hclk / 1e6 << " MHz | " << c.count << " | " << c.min << " | " << c.median << " | " << c.max << " |\n"
         << "| instructions executed from the tick to the edge | " << i.count << " | " << i.min << " | " << i.median << " | " << i.max
         << " |\n";
  timing << "\nTimer::_ticks was " << ticksAtMain << " when `main` started; the controller's period timer starts"
         << " in the same millisecond, so its k-th period ends at tick " << ticksAtMain << " + 50 k. A PF6 phase runs from"
         << " one level change to the next; the first on phase starts when the pin bring-up drives PF6 high. Each phase"
         << " is timed from the tick count of the pass that started it, so it may end up to 1 ms early.\n";

  stack << "| main stack, measured | bytes |\n|---|---:|\n"
        << "| deepest use below the initial SP over " << duration / vboard::seconds(1) << " s (painted stack) | "
        << board.peakStackDepth() << " |\n";
}

// The lengths of each pass and each step from the values at the marks, which come in order before
// the flasher, the heap stress thread and the controller.
template <class T>
std::vector<std::vector<uint32_t>> Steps(std::vector<T> const& marks) {
  std::vector<std::vector<uint32_t>> steps(4);  // pass, flasher, thrasher, controller
  for (size_t i = 0; i + 3 < marks.size(); i += 3) {
    steps[0].push_back(static_cast<uint32_t>(marks[i + 3] - marks[i]));
    for (size_t s = 0; s < 3; ++s) steps[s + 1].push_back(static_cast<uint32_t>(marks[i + s + 1] - marks[i + s]));
  }
  return steps;
}

struct StepFigures {
  std::vector<std::vector<uint32_t>> cycles;
  std::vector<uint32_t> sites;  // the marks' counter reads, in the order they come in a pass
};

// The marks' cycle counts from the board's log of counter reads.
StepFigures StepCycles(std::string const& elf, vboard::Picoseconds duration) {
  vboard::BoardOptions options;
  options.recordMmio = true;
  vboard::Board board(options);
  board.load(elf);
  Expect(board.runFor(duration), vboard::StopReason::Limit, board, "the step run");
  if (board.mmioLogDropped() > 0) throw std::runtime_error("the board's access log overflowed: shorten the run");
  std::vector<uint32_t> marks;
  StepFigures figures;
  for (auto const& a : board.mmioLog()) {
    if (a.write || a.reg != "DWT.CYCCNT") continue;
    if (figures.sites.size() < 3 && std::find(figures.sites.begin(), figures.sites.end(), a.pc) == figures.sites.end())
      figures.sites.push_back(a.pc);
    marks.push_back(a.value);
  }
  figures.cycles = Steps(marks);
  return figures;
}

// The instructions executed at the marks, from a run that stops at each.
std::vector<std::vector<uint32_t>> StepInstructions(std::string const& elf, vboard::Picoseconds duration,
                                                    std::vector<uint32_t> const& sites) {
  vboard::Board board;
  board.load(elf);
  for (uint32_t const site : sites) board.addBreakpoint(site);
  std::vector<uint64_t> marks;
  uint32_t last = 0;
  for (;;) {
    auto const result = board.runFor(duration - board.now());
    if (result.reason == vboard::StopReason::Limit) break;
    Expect(result, vboard::StopReason::Breakpoint, board, "the step run to a mark");
    // An interrupt pending at the stop is taken before the mark, which stops there again: the
    // mark's read comes after the interrupt, as in the cycle run.
    if (!marks.empty() && result.pc == last) {
      marks.back() = board.instructions();
    } else {
      marks.push_back(board.instructions());
    }
    last = result.pc;
  }
  return Steps(marks);
}

void StepRun(std::string const& elf, std::string const& accelerated, vboard::Picoseconds duration, std::ostream& timing) {
  StepFigures const own = StepCycles(elf, duration);
  auto const instructions = StepInstructions(elf, duration, own.sites);
  timing << "\n| main loop, cycles (instructions) | count | min | median | max |\n|---|---:|---:|---:|---:|\n";
  char const* const names[] = {"pass (three steps)", "`flasher.Run` step", "`thrasher.Run` step", "`depthControl.Run` step"};
  for (size_t k = 0; k < 4; ++k) {
    auto const c = Summarise(own.cycles[k]);
    auto const i = Summarise(instructions[k]);
    timing << "| " << names[k] << " | " << c.count << " | " << c.min << " (" << i.min << ") | " << c.median << " (" << i.median
           << ") | " << c.max << " (" << i.max << ") |\n";
  }
  timing << "\nSteps and passes include the SysTick interrupts that fall into them. The board counts modelled"
         << " Cortex-M4 cycles (flash wait states included) and reads the cycle counter at the instruction that reads it;"
         << " the instruction counts come from a second run that stops at each mark.\n";

  auto const fast = Summarise(StepCycles(accelerated, duration).cycles[0]);
  auto const slow = Summarise(own.cycles[0]);
  std::ostringstream ratio;
  ratio << std::fixed << std::setprecision(2) << static_cast<double>(slow.median) / static_cast<double>(fast.median);
  timing << "\nCost of the firmware's flash setting: the main-loop pass takes " << slow.median << " cycles (median; min " << slow.min
         << ", max " << slow.max << ") with `FLASH_ACR` = 0x5 (5 wait states, prefetch and caches off, the firmware's own), "
         << fast.median << " (min " << fast.min << ", max " << fast.max << ") with 0x705 (prefetch and both caches on): "
         << ratio.str() << " times as long. The two images (`timing_firmware`, `timing_firmware_accel`) differ only in the value"
         << " their main stores in `FLASH_ACR`.\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: firmware_timing FIRMWARE.elf TIMING.elf TIMING_ACCEL.elf SECONDS OUTDIR\n";
    return 2;
  }
  try {
    vboard::Picoseconds const duration = vboard::seconds(std::stoul(argv[4]));
    std::string const dir = argv[5];
    std::ostringstream timing, stack;
    FirmwareRun(argv[1], duration, timing, stack);
    StepRun(argv[2], argv[3], duration, timing);
    std::ofstream(dir + "/timing.md") << timing.str();
    std::ofstream(dir + "/stack_measured.md") << stack.str();
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "firmware_timing: " << e.what() << '\n';
    return 1;
  }
}
