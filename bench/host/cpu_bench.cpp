// The CPU benchmark (bench/cpu) on the virtual board and on QEMU's mps2-an386.
//
//   cpu_bench RUNS MPS2_IMAGE.elf BOARD_IMAGE.elf...
//
// RUNS rounds, each running QEMU once, Unicorn alone twice on the first board image (without any
// hook, and with a block hook that only counts: the floor of a board built on Unicorn's block
// hook) and every board image once, one after the other. Prints two Markdown tables: per board
// image its flash setting, iterations, DWT CYCCNT cycles and iterations per second per MHz
// (iterations / cycles * 1e6) with the ratio to the first image's; then the median wall time of
// each for the same work, its ratio to QEMU's and its speed against QEMU's (QEMU's time / its
// own). QEMU's time is its whole process (qemu-system-arm from PATH, deterministic with -icount
// shift=0); the board's and Unicorn's are the construction, the load and the run to the image's
// exit. Every run must exit 0 with the digest of the first board image's run, and a board image
// must report the same figures in every round, or the tool fails: a figure of wrong or different
// work is no figure.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bare_unicorn.h"
#include "board.h"

namespace {

// The image's report line, "cpu_bench key=value ...", as numbers by key.
using Figures = std::map<std::string, uint64_t>;

void AddFigure(Figures& figures, std::string const& word, std::string const& image) {
  auto const equals = word.find('=');
  if (equals == std::string::npos) throw std::runtime_error(image + ": not a figure: " + word);
  figures[word.substr(0, equals)] = std::stoull(word.substr(equals + 1));
}

Figures ParseReport(std::string const& output, std::string const& image) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "cpu_bench") continue;
    Figures figures;
    while (words >> word) AddFigure(figures, word, image);
    return figures;
  }
  throw std::runtime_error(image + " wrote no report line; its output:\n" + output);
}

uint64_t Get(Figures const& figures, std::string const& key, std::string const& image) {
  auto const found = figures.find(key);
  if (found == figures.end()) throw std::runtime_error(image + ": no " + key + " in its report");
  return found->second;
}

std::string BaseName(std::string const& path) { return path.substr(path.find_last_of('/') + 1); }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct BoardRun {
  Figures figures;
  uint64_t instructions;
  double wallSeconds;
};

BoardRun RunOnBoard(std::string const& elf) {
  auto const start = std::chrono::steady_clock::now();
  vboard::Board board;
  board.load(elf);
  // Generous: the slowest setting (5 wait states, no accelerator) takes about 57 s at 16 MHz.
  vboard::RunResult const result = board.runFor(vboard::seconds(600));
  double const wall = Seconds(std::chrono::steady_clock::now() - start);
  if (result.reason != vboard::StopReason::Exit || board.exitStatus() != 0) {
    std::string why = elf + " stopped before a successful exit";
    if (auto const trap = board.lastTrap()) why += ": " + trap->description;
    throw std::runtime_error(why + "; its output:\n" + board.semihostingOutput());
  }
  return {ParseReport(board.semihostingOutput(), elf), result.instructions, wall};
}

// A block hook that only counts its calls: the least a hook can do.
void OnBlockCounting(uc_engine*, uint64_t, uint32_t, void* user) { ++*static_cast<uint64_t*>(user); }

struct UnicornRun {
  double wallSeconds;
  uint64_t blocks;  // translated blocks run (with the block hook)
};

// The image on Unicorn alone (bare_unicorn.h), with a block hook that only counts or without one.
UnicornRun RunOnUnicorn(std::string const& elf, bool blockHook, uint64_t digest) {
  uint64_t blocks = 0;
  auto const start = std::chrono::steady_clock::now();
  bare::BareUnicorn unicorn(elf);
  bare::Check(
      uc_mem_map(unicorn.engine(), bare::BareUnicorn::kDwt, bare::BareUnicorn::kDwtSize, UC_PROT_READ | UC_PROT_WRITE),
      "map DWT");
  if (blockHook) {
    uc_hook hook = 0;
    bare::Check(
        uc_hook_add(unicorn.engine(), &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&OnBlockCounting), &blocks, 1, 0),
        "block hook");
  }
  std::string const output = unicorn.Run();
  double const wall = Seconds(std::chrono::steady_clock::now() - start);
  if (Get(ParseReport(output, elf), "digest", elf) != digest) {
    throw std::runtime_error(elf + " on Unicorn alone did other work: its digest differs from the board's");
  }
  return {wall, blocks};
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : _fd(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(Descriptor const&) = delete;
  Descriptor& operator=(Descriptor const&) = delete;
  int get() const { return _fd; }
  void Close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

 private:
  int _fd;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&_actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&_actions); }
  SpawnActions(SpawnActions const&) = delete;
  SpawnActions& operator=(SpawnActions const&) = delete;
  posix_spawn_file_actions_t* get() { return &_actions; }

 private:
  posix_spawn_file_actions_t _actions{};
};

struct QemuRun {
  Figures figures;
  double wallSeconds;
};

// The whole QEMU process, from spawn to its exit, with its standard output read through a pipe.
QemuRun RunOnQemu(std::string const& elf) {
  std::vector<std::string> arguments = {"qemu-system-arm", "-M", "mps2-an386", "-display", "none", "-monitor", "none",
                                        "-serial", "none", "-icount", "shift=0", "-chardev", "stdio,id=console",
                                        "-semihosting-config", "enable=on,target=native,chardev=console",
                                        "-kernel", elf};
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::array<int, 2> ends{};
  if (::pipe(ends.data()) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclose(actions.get(), readEnd.get());

  auto const start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int const spawned = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "cannot start qemu-system-arm");
  writeEnd.Close();
  std::string output;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(readEnd.get(), buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "reading qemu-system-arm's output");
    output.append(buffer.data(), static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  double const wall = Seconds(std::chrono::steady_clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("qemu-system-arm on " + elf + " did not exit 0; its output:\n" + output);
  }
  return {ParseReport(output, elf), wall};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

// "5 wait states, prefetch + I-cache + D-cache" from the value FLASH_ACR read back.
std::string Setting(uint64_t acr) {
  constexpr uint64_t kLatency = 0x7, kPrefetch = 1u << 8, kInstructionCache = 1u << 9, kDataCache = 1u << 10;
  std::string text = std::to_string(acr & kLatency) + " wait states";
  std::string accelerator;
  auto add = [&](uint64_t bit, char const* name) {
    if ((acr & bit) == 0) return;
    accelerator += accelerator.empty() ? ", " : " + ";
    accelerator += name;
  };
  add(kPrefetch, "prefetch");
  add(kInstructionCache, "I-cache");
  add(kDataCache, "D-cache");
  return text + (accelerator.empty() ? ", prefetch and caches off" : accelerator);
}

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << std::setw(3) << std::setfill('0') << value;
  return text.str();
}

void CheckDigest(uint64_t expected, Figures const& figures, std::string const& image) {
  if (Get(figures, "digest", image) != expected) {
    throw std::runtime_error(image + " did other work: its digest differs from the first board image's");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: cpu_bench RUNS MPS2_IMAGE.elf BOARD_IMAGE.elf...\n";
    return 2;
  }
  try {
    unsigned long const runs = std::stoul(argv[1]);
    if (runs == 0) throw std::runtime_error("at least one run");
    std::string const qemuImage = argv[2];
    std::vector<std::string> const boardImages(argv + 3, argv + argc);

    std::vector<double> qemuWall, unicornWall, unicornHookWall;
    uint64_t blocks = 0;
    std::vector<std::vector<double>> boardWall(boardImages.size());
    std::vector<BoardRun> boardFirst;  // the figures of each board image, from the first round
    uint64_t digest = 0;               // of the first board image: every run must match it
    for (unsigned long r = 0; r < runs; ++r) {
      QemuRun const qemu = RunOnQemu(qemuImage);
      qemuWall.push_back(qemu.wallSeconds);
      for (size_t i = 0; i < boardImages.size(); ++i) {
        BoardRun run = RunOnBoard(boardImages[i]);
        boardWall[i].push_back(run.wallSeconds);
        if (r == 0) {
          if (i == 0) digest = Get(run.figures, "digest", boardImages[0]);
          CheckDigest(digest, run.figures, boardImages[i]);
          boardFirst.push_back(std::move(run));
        } else if (run.figures != boardFirst[i].figures) {
          throw std::runtime_error(boardImages[i] + " reported other figures in another run: the board is deterministic");
        }
      }
      CheckDigest(digest, qemu.figures, qemuImage);
      unicornWall.push_back(RunOnUnicorn(boardImages[0], false, digest).wallSeconds);
      UnicornRun const hooked = RunOnUnicorn(boardImages[0], true, digest);
      unicornHookWall.push_back(hooked.wallSeconds);
      blocks = hooked.blocks;
    }

    std::cout << "| image | setting (`FLASH_ACR`) | iterations | cycles (DWT `CYCCNT`) | iterations / s / MHz | "
                 "against the first |\n|---|---|---:|---:|---:|---:|\n";
    double firstRate = 0;
    for (size_t i = 0; i < boardImages.size(); ++i) {
      Figures const& figures = boardFirst[i].figures;
      uint64_t const iterations = Get(figures, "iterations", boardImages[i]);
      uint64_t const cycles = Get(figures, "cycles", boardImages[i]);
      if (cycles == 0) throw std::runtime_error(boardImages[i] + " counted no cycles");
      double const rate = static_cast<double>(iterations) / static_cast<double>(cycles) * 1e6;
      if (i == 0) firstRate = rate;
      uint64_t const acr = Get(figures, "acr", boardImages[i]);
      std::cout << std::fixed << "| " << BaseName(boardImages[i]) << " | " << Setting(acr) << " (" << Hex(acr) << ") | "
                << iterations << " | " << cycles << " | " << std::setprecision(3) << rate << " | " << rate / firstRate
                << " |\n";
    }

    double const qemuMedian = Median(qemuWall);
    std::cout << "\n| the same work, median of " << runs << " rounds side by side | wall time (s) | "
              << "wall time / QEMU's | speed against QEMU's | simulated instructions per host second |\n"
              << "|---|---:|---:|---:|---:|\n";
    auto const row = [&](std::string const& what, double median, std::string const& rate) {
      std::cout << std::fixed << std::setprecision(3) << "| " << what << " | " << median << " | " << median / qemuMedian
                << " | " << qemuMedian / median << " | " << rate << " |\n";
    };
    auto const perSecond = [](uint64_t instructions, double seconds) {
      return std::to_string(static_cast<uint64_t>(static_cast<double>(instructions) / seconds));
    };
    row("QEMU `mps2-an386`, " + BaseName(qemuImage) + " (the whole process)", qemuMedian, "");
    std::string const first = BaseName(boardImages[0]);
    row("Unicorn alone, no hook, " + first, Median(unicornWall),
        perSecond(boardFirst[0].instructions, Median(unicornWall)));
    row("Unicorn alone, a block hook that only counts, " + first, Median(unicornHookWall),
        perSecond(boardFirst[0].instructions, Median(unicornHookWall)));
    for (size_t i = 0; i < boardImages.size(); ++i) {
      double const median = Median(boardWall[i]);
      row("board, " + BaseName(boardImages[i]) + " (load and run to exit)", median,
          perSecond(boardFirst[i].instructions, median));
    }
    std::cout << "\nUnicorn ran " << blocks << " translated blocks of " << first
              << " (the block hook's calls): the board's work at a block start costs " << std::setprecision(1)
              << (Median(boardWall[0]) - Median(unicornHookWall)) / static_cast<double>(blocks) * 1e9
              << " ns a block on this host, over the hook's own cost.\n";
    return 0;
  } catch (std::exception const& e) {
    std::cerr << "cpu_bench: " << e.what() << '\n';
    return 1;
  }
}
