// vboard FIRMWARE.elf [options]: runs a firmware image on the virtual board and shows what a scope
// and a debugger would show. Exit status: 0 the run lasted its time without trap or board error,
// 1 it ended in a trap or lockup (or a semihosting exit status that does not fit one), 2 bad input
// or an output that could not be written, 3 board errors, 4 it ended at a stall (--stop-at-stall),
// 130 interrupted (SIGINT); an image that exits through semihosting gives its own status.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "board.h"
#include "coverage.h"
#include "options.h"
#include "output_file.h"
#include "profile_output.h"
#include "report.h"
#include "serve_board.h"

namespace {

using namespace vboard;

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void onInterrupt(int) {
  gInterrupted = 1;
  std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends vboard at once
}

// A one-line error that ends vboard with status 2 after the outputs were discarded.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Outputs {
  std::unique_ptr<OutputFile> vcd, svg, trace, json, serial;
  std::unique_ptr<OutputFile> profile, callgrind, flameGraph, coverage;

  std::vector<OutputFile*> all() const {
    std::vector<OutputFile*> files;
    for (auto const* file : {&vcd, &svg, &trace, &json, &serial, &profile, &callgrind, &flameGraph, &coverage}) {
      if (*file) {
        files.push_back(file->get());
      }
    }
    return files;
  }
};

Outputs openOutputs(Options const& o) {
  Outputs out;
  auto const make = [](char const* option, std::optional<std::string> const& path) {
    return path ? std::make_unique<OutputFile>(option, *path) : nullptr;
  };
  out.vcd = make("--vcd", o.vcd);
  out.svg = make("--svg", o.svg);
  out.trace = make("--trace-mmio", o.trace);
  out.json = make("--json", o.json);
  out.profile = make("--profile", o.profile);
  out.callgrind = make("--profile-callgrind", o.callgrind);
  out.flameGraph = make("--flame-graph", o.flameGraph);
  out.coverage = make("--coverage", o.coverage);
  if (o.serial && *o.serial != "-") {
    out.serial = make("--serial", o.serial);
  }
  std::vector<OutputFile*> const opened = out.all();
  std::vector<OutputFile const*> const files(opened.begin(), opened.end());
  if (auto const conflict = conflictingOutputs(o.image, files)) {
    throw UsageError(*conflict);
  }
  std::string failures;
  for (OutputFile* file : out.all()) {
    if (!file->open()) {
      failures += (failures.empty() ? "" : "\nvboard: ") + file->error();
    }
  }
  if (!failures.empty()) {
    for (OutputFile* file : out.all()) {
      file->discard();
    }
    throw OutputError(failures);
  }
  return out;
}

Ending ending(Board const& board, RunResult const& result, bool trapped, bool keepRunning, bool interrupted) {
  Ending e;
  if (auto const status = board.exitStatus()) {
    e.reason = Ending::Reason::Exit;
    e.status = *status;
    e.text = "semihosting exit, status " + std::to_string(*status);
    if (*status < 0 || *status > 255) {
      e.text += " (does not fit an exit status: reported as a failure)";
    }
  } else if (result.reason == StopReason::Stall) {
    e.reason = Ending::Reason::Stall;
    e.text = "stall";
    if (trapped) {
      e.trap = board.lastTrap();
    }
  } else if (result.reason == StopReason::Lockup) {
    e.reason = Ending::Reason::Lockup;
    e.trap = board.lastTrap();
    e.text = "trap: " + e.trap->description;
  } else if (trapped && !keepRunning) {
    e.reason = Ending::Reason::Trap;
    e.trap = board.lastTrap();
    e.text = "trap: " + e.trap->description;
  } else {
    e.reason = interrupted ? Ending::Reason::Interrupted : Ending::Reason::TimeLimit;
    e.text = interrupted ? "interrupted (SIGINT)" : "time limit";
    if (trapped) {
      e.trap = board.lastTrap();
      e.text += ", in trap: " + e.trap->description;
    }
  }
  return e;
}

int exitStatus(Ending const& e, uint64_t boardErrors) {
  switch (e.reason) {
    case Ending::Reason::Exit:
      return *e.status >= 0 && *e.status <= 255 ? static_cast<int>(*e.status) : 1;
    case Ending::Reason::Trap:
    case Ending::Reason::Lockup:
      return 1;
    case Ending::Reason::Interrupted:
      return 130;
    case Ending::Reason::Stall:
      return e.trap ? 1 : 4;
    case Ending::Reason::TimeLimit:
      return e.trap ? 1 : boardErrors ? 3 : 0;
  }
  return 0;
}

std::string readInput(std::string const& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw LoadError(path + ": cannot read");
  }
  text << file.rdbuf();
  return text.str();
}

int run(Options const& o) {
  std::string const serialIn = o.serialIn ? readInput(*o.serialIn) : std::string();  // before any output is opened
  Outputs outputs = openOutputs(o);
  Board board(o.board);
  Locator const locate = [&board](uint32_t address) { return board.codeLocation(address); };
  std::vector<OutputFile*> const files = outputs.all();
  std::vector<std::unique_ptr<OutputSink>> sinks;
  if (!o.quiet) {
    sinks.push_back(timelineSink(std::cout, std::cerr, locate));
  }
  if (outputs.vcd) {
    sinks.push_back(vcdSink(std::move(outputs.vcd), o.vcdTimescale));
  }
  if (outputs.svg) {
    sinks.push_back(svgSink(std::move(outputs.svg)));
  }
  if (outputs.trace) {
    sinks.push_back(mmioTraceSink(std::move(outputs.trace)));
  }
  if (outputs.json) {
    sinks.push_back(jsonSink(std::move(outputs.json), locate));
  }
  std::shared_ptr<Profiler> profiler;  // shared by the profile files and the coverage
  if (outputs.profile || outputs.callgrind || outputs.flameGraph || outputs.coverage) {
    profiler = std::make_shared<Profiler>(board);
    board.observe(profiler.get());
  }
  if (outputs.profile) {
    sinks.push_back(collapsedStacksSink(std::move(outputs.profile), profiler, o.profileInstructions));
  }
  if (outputs.callgrind) {
    sinks.push_back(callgrindSink(std::move(outputs.callgrind), profiler, o.image));
  }
  if (outputs.flameGraph) {
    sinks.push_back(flameGraphSink(std::move(outputs.flameGraph), profiler));
  }
  if (outputs.coverage) {
    sinks.push_back(coverageSink(std::move(outputs.coverage), profiler, o.image));
  }
  PinActivity activity;
  board.onEvent([&](Event const& e) {
    for (auto const& sink : sinks) {
      sink->event(e);
    }
  });
  board.onPinEdge([&](PinEdge const& e) {
    activity.add(e);
    for (auto const& sink : sinks) {
      sink->edge(e);
    }
  });
  if (std::any_of(sinks.begin(), sinks.end(), [](auto const& sink) { return sink->takesAccesses(); })) {
    board.onMmioAccess([&](MmioAccess const& a) {
      for (auto const& sink : sinks) {
        sink->access(a);
      }
    });
  }
  try {
    board.load(o.image);
  } catch (LoadError const&) {
    for (OutputFile* file : files) {
      file->discard();
    }
    throw;
  }
  for (OutputFile* file : files) {
    file->truncate();
  }
  for (auto const& sink : sinks) {
    sink->start();
  }
  board.setOutputSink([](std::string const& text) { std::cout << text << std::flush; });
  if (outputs.serial) {
    board.onSerialByte([&](SerialByte const& sent) {
      outputs.serial->write(reinterpret_cast<char const*>(&sent.byte), 1);
      std::fflush(outputs.serial->stream());
    });
  } else if (o.serial) {
    board.onSerialByte([](SerialByte const& sent) { std::cout.put(static_cast<char>(sent.byte)).flush(); });
  }
  if (o.serialIn) {
    board.receiveSerial(serialIn);
  }
  double sessionSeconds = 0;
  if (o.gdbPort) {
    gdb::ServeOptions serve;
    serve.port = *o.gdbPort;
    serve.waitForDebugger = o.gdbWait;
    serve.runTime = o.duration;
    gdb::ServeResult const served = gdb::serveBoard(board, serve, std::cerr);
    if (served.end == gdb::SessionEnd::Killed) {
      for (OutputFile* file : files) {
        file->discard();
      }
      return 0;
    }
    sessionSeconds = served.runSeconds;
  }

  // After a debugger let go the run goes on for --time; without --gdb-no-wait's debugger it is
  // bounded from reset. A trap seen already ends the run as it would without a debugger. The run
  // goes in slices, so that Ctrl-C ends it between two of them.
  constexpr Picoseconds kSlice = milliseconds(10);
  std::signal(SIGINT, onInterrupt);
  Picoseconds const end = (o.gdbPort && !o.gdbWait ? 0 : board.now()) + o.duration;
  auto const start = std::chrono::steady_clock::now();
  RunResult result;
  bool trapped = board.lastTrap().has_value();
  if (trapped && board.lastTrap()->kind == TrapKind::Lockup) {
    result.reason = StopReason::Lockup;
  }
  while (board.now() < end && !(trapped && !o.keepRunning) && !board.exitStatus() && !gInterrupted) {
    result = board.runFor(std::min(kSlice, end - board.now()));
    std::cout << std::flush;  // the timeline as the run goes, also into a pipe or a file
    if (result.reason == StopReason::Limit) {
      continue;
    }
    if (result.reason == StopReason::Trap) {
      trapped = true;
      if (o.keepRunning) {
        continue;
      }
    }
    break;
  }
  bool const interrupted = gInterrupted != 0 && board.now() < end && result.reason == StopReason::Limit;
  std::signal(SIGINT, SIG_DFL);
  double const hostSeconds =
      sessionSeconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  RunSummary summary;
  summary.image = o.image;
  summary.duration = board.now();
  summary.instructions = board.instructions();
  summary.cycles = board.cycles();
  summary.hostSeconds = hostSeconds;
  summary.clocks = board.clocks();
  summary.ticks = board.exceptionsTaken(15);
  for (Event const& e : board.events()) {
    if (e.kind == EventKind::TickStarted && !summary.tickStart) {
      summary.tickStart = e.time;
      if (summary.ticks > 0 && board.now() > e.time) {
        summary.tickRateHz = static_cast<double>(summary.ticks) / (static_cast<double>(board.now() - e.time) / 1e12);
      }
    }
    summary.boardErrors += (e.kind == EventKind::BoardError) * (1 + e.repeats);
  }
  summary.pins = activity.summary(board.now());
  summary.peakStackBytes = board.peakStackDepth();
  summary.stall = board.stall();
  summary.ending = ending(board, result, trapped, o.keepRunning, interrupted);

  for (auto const& sink : sinks) {
    if (auto const error = sink->finish(summary, board)) {
      std::cerr << "vboard: " << *error << "\n";
      return 2;
    }
    std::cout << std::flush;
  }
  bool written = true;
  for (OutputFile* file : files) {
    if (!file->close()) {
      std::cerr << "vboard: " << file->error() << "\n";
      written = false;
    }
  }
  return written ? exitStatus(summary.ending, summary.boardErrors) : 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options const options = parseOptions(argc, argv);
    if (options.help) {
      std::cout << usage();
      return 0;
    }
    if (options.version) {
      std::cout << "vboard " << VBOARD_VERSION << " (JSON layout version " << kJsonVersion << ")\n";
      return 0;
    }
    return run(options);
  } catch (UsageError const& e) {
    std::cerr << "vboard: " << e.what() << " (vboard --help lists the options)\n";
    return 2;
  } catch (std::exception const& e) {
    std::cerr << "vboard: " << e.what() << "\n";
    return 2;
  }
}
