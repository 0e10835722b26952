// vboard FIRMWARE.elf [options]: runs a firmware image on the virtual board and shows what a scope
// and a debugger would show. Exit status: 0 the run lasted its time without trap or board error,
// 1 it ended in a trap or lockup (or a semihosting exit status that does not fit one), 2 bad input
// or an output that could not be written, 3 board errors, 4 it ended at a stall (unless
// --run-on-stall), 128 + the signal when SIGINT, SIGTERM, SIGHUP or SIGPIPE ended it (130 for
// Ctrl-C); an image that exits through semihosting gives its own status.

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "board.h"
#include "coverage.h"
#include "options.h"
#include "output_file.h"
#include "profile_output.h"
#include "report.h"
#include "serial_io.h"
#include "serve_board.h"

namespace {

using namespace vboard;

// The signals that end a run as Ctrl-C does: the run stops where it is and every output is
// written. A second one changes nothing (the outputs are being written).
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

volatile std::sig_atomic_t gEndSignal = 0;        // the first of them that came
volatile std::sig_atomic_t gServingDebugger = 0;  // the GDB server has the board

extern "C" void onEndSignal(int signal) {
  if (gEndSignal == 0) {
    gEndSignal = signal;
  }
  if (gServingDebugger) {
    // The server waits in accept() and poll() and goes on waiting when a signal interrupts them:
    // its sockets shut down end the session as a debugger that went away would.
    for (int fd = 3; fd < 1024; ++fd) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
  }
}

void catchEndSignals() {
  struct sigaction action {};
  action.sa_handler = onEndSignal;
  action.sa_flags = SA_RESTART;  // the board's own file writes go on
  sigemptyset(&action.sa_mask);
  for (int const signal : kEndSignals) {
    ::sigaction(signal, &action, nullptr);
  }
}

// A one-line error that ends vboard with status 2 after the outputs were discarded.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Outputs {
  std::unique_ptr<OutputFile> vcd, svg, trace, json, serial;
  std::unique_ptr<OutputFile> profile, callgrind, flameGraph, coverage;
  std::unique_ptr<OutputFile> state;

  std::vector<OutputFile*> all() const {
    std::vector<OutputFile*> files;
    for (auto const* file :
         {&vcd, &svg, &trace, &json, &serial, &profile, &callgrind, &flameGraph, &coverage, &state}) {
      if (*file) {
        files.push_back(file->get());
      }
    }
    return files;
  }
};

Outputs openOutputs(Options const& o) {
  Outputs out;
  auto const make = [](char const* option, std::optional<std::string> const& path,
                       OutputFile::Writing writing = OutputFile::Writing::Replace) {
    return path ? std::make_unique<OutputFile>(option, *path, writing) : nullptr;
  };
  out.vcd = make("--vcd", o.vcd);
  out.svg = make("--svg", o.svg);
  out.trace = make("--trace-mmio", o.trace);
  out.json = make("--json", o.json);
  out.serial = make("--serial", o.serial, OutputFile::Writing::InPlace);
  out.profile = make("--profile", o.profile);
  out.callgrind = make("--profile-callgrind", o.callgrind);
  out.flameGraph = make("--flame-graph", o.flameGraph);
  out.coverage = make("--coverage", o.coverage);
  out.state = make("--save-state", o.saveState);
  std::vector<OutputFile*> const opened = out.all();
  std::vector<OutputFile const*> const files(opened.begin(), opened.end());
  std::vector<InputPath> inputs = {{"", o.image}};
  if (o.serialIn) {
    inputs.push_back({"--serial-in", *o.serialIn});
  }
  if (o.loadState) {
    inputs.push_back({"--load-state", *o.loadState});
  }
  if (auto const conflict = conflictingOutputs(inputs, files)) {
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

Ending ending(Board const& board, RunResult const& result, bool trapped, bool keepRunning, int interruptedBy) {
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
    e.reason = interruptedBy ? Ending::Reason::Interrupted : Ending::Reason::TimeLimit;
    e.signal = interruptedBy;
    e.text = interruptedBy ? "interrupted (" + signalName(interruptedBy) + ")" : "time limit";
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
      return 128 + e.signal;
    case Ending::Reason::Stall:
      return e.trap ? 1 : 4;
    case Ending::Reason::TimeLimit:
      return e.trap ? 1 : boardErrors ? 3 : 0;
  }
  return 0;
}

// Shows the outputs what the board recorded before the run (its power-on; with --load-state all of
// the run it goes on from) as they would have seen it happen: a continued run writes the files of
// one run without the break. Events and pin edges come in time order, an event before an edge at
// the same time, as the JSON lists them; the peripheral accesses are not kept (the trace streams
// them), nor the semihosting console's place among the lines.
void replayHistory(Board const& board, std::vector<std::unique_ptr<OutputSink>> const& sinks, PinActivity& activity,
                   OutputFile* serial) {
  auto const& events = board.events();
  auto const& edges = board.pinEdges();
  for (size_t e = 0, p = 0; e < events.size() || p < edges.size();) {
    if (p == edges.size() || (e < events.size() && events[e].time <= edges[p].time)) {
      Event first = events[e++];
      first.repeats = 0;  // as it came: its repeats followed
      first.lastTime = 0;
      for (auto const& sink : sinks) {
        sink->event(first);
      }
    } else {
      activity.add(edges[p]);
      for (auto const& sink : sinks) {
        sink->edge(edges[p]);
      }
      ++p;
    }
  }
  if (serial) {
    for (SerialByte const& sent : board.serialOutput()) {
      serial->write(reinterpret_cast<char const*>(&sent.byte), 1);
    }
    serial->flush();
  }
  if (board.edgesDropped() || board.serialDropped()) {
    std::cerr << "vboard: --load-state: the state keeps the first " << kEdgeHistoryLimit << " pin edges and "
              << kSerialHistoryLimit
              << " serial bytes of the run it goes on from; the outputs lack the rest of that run\n";
  }
}

// The run goes in slices, so that a signal ends it between two of them. They end on the multiples
// of kSlice from reset: where a run stops changes the cycles of the block it stops in, so a run
// continued from a state saved on one of them cuts its blocks where one run without the break does.
constexpr Picoseconds kSlice = milliseconds(10);

// Where --time counts from: reset, or the loaded state's time. A run that ended on a slice's end
// stopped at the first cycle from there on: the run that continues it counts from the slice's end,
// as one run without the break does.
Picoseconds runStart(Board const& board) {
  Picoseconds const now = board.now();
  uint32_t const hclk = board.clocks().hclk;
  Picoseconds const past = now % kSlice;
  return hclk && past < seconds(1) / hclk + 1 ? now - past : now;
}

int run(Options const& o) {
  if (o.serialIn && o.serialPty) {
    throw UsageError("--serial-in and --serial-pty both feed USART6: give one of them");
  }
  // Opened before any output, read as the firmware reads.
  auto const serialIn = o.serialIn ? std::make_shared<StreamInput>(*o.serialIn) : nullptr;
  auto const terminal = o.serialPty ? std::make_shared<PseudoTerminal>() : nullptr;
  catchEndSignals();
  Outputs outputs = openOutputs(o);
  // With a file on stdout, the timeline and the summary go to stderr, out of its way.
  std::vector<OutputFile*> const files = outputs.all();
  bool const fileOnStdout = std::any_of(files.begin(), files.end(), [&](OutputFile const* file) {
    return file->toStdout() && file != outputs.serial.get();
  });
  std::ostream& timeline = fileOnStdout ? std::cerr : std::cout;
  Board board(o.board);
  Locator const locate = [&board](uint32_t address) { return board.codeLocation(address); };
  std::vector<std::unique_ptr<OutputSink>> sinks;
  if (!o.quiet) {
    sinks.push_back(timelineSink(timeline, std::cerr, locate));
  }
  if (outputs.vcd) {
    sinks.push_back(vcdSink(std::move(outputs.vcd), o.vcdTimescale, o.window));
  }
  if (outputs.svg) {
    sinks.push_back(svgSink(std::move(outputs.svg), o.window));
  }
  if (outputs.trace) {
    sinks.push_back(mmioTraceSink(std::move(outputs.trace)));
  }
  if (outputs.json) {
    sinks.push_back(jsonSink(std::move(outputs.json), locate, o));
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
  try {
    board.load(o.image);
    if (o.loadState) {
      board.loadState(*o.loadState);
    }
  } catch (LoadError const& e) {
    for (OutputFile* file : files) {
      file->discard();
    }
    if (dynamic_cast<StateError const*>(&e)) {
      throw StateError(std::string("--load-state ") + e.what());
    }
    throw;
  }
  for (OutputFile* file : files) {
    file->truncate();
  }
  for (auto const& sink : sinks) {
    sink->start();
  }
  uint64_t const instructionsBefore = board.instructions();
  Picoseconds const timeBefore = board.now();
  PinActivity activity;
  replayHistory(board, sinks, activity, outputs.serial.get());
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
  board.setOutputSink([&timeline](std::string const& text) { timeline << text << std::flush; });
  board.onSerialByte([&](SerialByte const& sent) {
    if (terminal) {
      terminal->send(static_cast<char>(sent.byte));
    }
    if (outputs.serial) {
      outputs.serial->write(reinterpret_cast<char const*>(&sent.byte), 1);
      outputs.serial->flush();
    }
  });
  std::shared_ptr<SerialPeer> const peer = serialIn ? std::shared_ptr<SerialPeer>(serialIn) : terminal;
  board.connectSerial(peer);
  if (terminal) {
    std::cerr << "vboard: USART6 is on " << terminal->path() << " (--serial-pty)" << std::endl;
  }
  double sessionSeconds = 0;
  // After a debugger let go the run goes on for --time; without --gdb-no-wait's debugger it is
  // bounded from reset (or the loaded state). A server that ran the board on without a debugger has
  // kept to that end.
  Picoseconds const begin = runStart(board);
  Picoseconds end = begin + o.duration;
  if (o.gdbPort && !gEndSignal) {
    board.keepHistory(o.history);  // for reverse execution
    gdb::ServeOptions serve;
    serve.port = *o.gdbPort;
    serve.waitForDebugger = o.gdbWait;
    serve.runTime = o.gdbWait ? o.duration : end;
    gServingDebugger = 1;
    auto const serving = std::chrono::steady_clock::now();
    std::optional<gdb::ServeResult> served;
    try {
      served = gdb::serveBoard(board, serve, std::cerr);
    } catch (std::system_error const&) {
      if (!gEndSignal) {  // else: the signal shut the server's sockets, and the run ends
        throw;
      }
    }
    gServingDebugger = 0;
    if (served && served->end == gdb::SessionEnd::Killed) {
      for (OutputFile* file : files) {
        file->discard();
      }
      return 0;
    }
    sessionSeconds =
        served ? served->runSeconds : std::chrono::duration<double>(std::chrono::steady_clock::now() - serving).count();
    end = served && served->runEnd ? *served->runEnd : (o.gdbWait ? board.now() + o.duration : begin + o.duration);
  }

  // A trap or stall seen already ends the run as it would without a debugger.
  auto const start = std::chrono::steady_clock::now();
  RunResult result;
  bool trapped = board.lastTrap().has_value();
  if (trapped && board.lastTrap()->kind == TrapKind::Lockup) {
    result.reason = StopReason::Lockup;
  }
  if (o.board.stopAtStall && board.stall()) {
    result.reason = StopReason::Stall;
  }
  while (board.now() < end && !(trapped && !o.keepRunning) && result.reason != StopReason::Stall &&
         !board.exitStatus() && !gEndSignal) {
    Picoseconds const sliceEnd = std::min(end, (board.now() / kSlice + 1) * kSlice);
    result = board.runFor(sliceEnd - board.now());
    timeline << std::flush;  // the timeline as the run goes, also into a pipe or a file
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
  int const interruptedBy = board.now() < end && result.reason == StopReason::Limit ? gEndSignal : 0;
  if (peer && !peer->enabled()) {
    std::cerr << "vboard: " << (terminal ? "--serial-pty" : "--serial-in")
              << ": the firmware never configured USART6 (CR1.UE with TE or RE), so nothing went over it\n";
  }
  double const hostSeconds =
      sessionSeconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  RunSummary summary;
  summary.boardVersion = VBOARD_VERSION;
  summary.image = o.image;
  summary.duration = board.now();
  summary.instructions = board.instructions();
  summary.cycles = board.cycles();
  summary.hostSeconds = hostSeconds;
  summary.instructionsBefore = instructionsBefore;
  summary.timeBefore = timeBefore;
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
  summary.ending = ending(board, result, trapped, o.keepRunning, interruptedBy);

  if (outputs.state) {
    outputs.state->write(board.stateFile());
  }
  bool written = true;
  for (auto const& sink : sinks) {
    if (auto const error = sink->finish(summary, board)) {
      std::cerr << "vboard: " << *error << "\n";
      if (OutputFile* file = sink->file()) {
        file->discard();  // the path keeps what it held
      }
      written = false;
    }
    timeline << std::flush;
  }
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
