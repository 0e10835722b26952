// vboard FIRMWARE.elf [options]: runs a firmware image on the virtual board and shows what a scope
// and a debugger would show. Exit status: 0 the run lasted its time without trap or board error,
// 1 it ended in a trap or lockup (or a semihosting exit status that does not fit one), 2 bad input
// or an output that could not be written, 3 board errors, 4 it ended at a stall (--stop-at-stall),
// 130 interrupted (SIGINT); an image that exits through semihosting gives its own status.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>

#include "board.h"
#include "output_file.h"
#include "report.h"
#include "serve_board.h"
#include "source_lines.h"

namespace {

using namespace vboard;

constexpr char const* kUsage =
    "usage: vboard FIRMWARE.elf [options]     (--opt VALUE or --opt=VALUE)\n"
    "  --time DURATION        simulated time to run (default 3s; a decimal number with a unit: s, ms, us, ns)\n"
    "  --vcd FILE             value change dump of the pins, every edge exact to the timescale\n"
    "  --vcd-timescale UNIT   the VCD's time unit: 1ps .. 1s in powers of ten (default 1ns: a 3 s run\n"
    "                         spans 3e9 steps, which waveform tools and decoders walk slowly; 1us\n"
    "                         rounds each edge down to its microsecond)\n"
    "  --svg FILE             picture of the pin waveforms\n"
    "  --trace-mmio FILE      every peripheral access\n"
    "  --json FILE            the summary and the events, machine-readable (layout: sim/vboard-run.schema.json)\n"
    "  --serial FILE          the bytes the firmware sends on USART6, as it sends them (- for stdout)\n"
    "  --serial-in FILE       bytes for USART6 to receive, one after another (- for stdin)\n"
    "  --fault NAME           hsi-dead, hse-dead or pll-dead (repeatable)\n"
    "  --stuck P.REG:BIT=V    hold a register bit at 0 or 1, e.g. RCC.CR:17=0 (repeatable)\n"
    "  --keep-running         run on through traps until the time is up\n"
    "  --stop-at-stall        end the run when the core stalls (polls one register for 100 ms\n"
    "                         without progress): exit status 4, told from 0 (ran out of time)\n"
    "  --gdb PORT             serve GDB on 127.0.0.1:PORT (0: any free port), halted at the reset\n"
    "                         vector until it connects; after a detach the run goes on for --time\n"
    "  --gdb-no-wait          with --gdb: run from reset at once (--time counts from reset);\n"
    "                         connecting halts the board\n"
    "  --quiet                no timeline and no summary\n"
    "  --version, -h/--help\n"
    "Every output file is opened before the run; none may name the image or another output.\n"
    "Ctrl-C (SIGINT) ends the run where it is and writes everything.\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string image;
  Picoseconds duration = seconds(3);
  std::optional<std::string> vcd, svg, trace, json, serial, serialIn;
  Picoseconds vcdTimescale = nanoseconds(1);
  BoardOptions board;
  bool keepRunning = false;
  bool quiet = false;
  std::optional<uint16_t> gdbPort;
  bool gdbWait = true;
};

Picoseconds parseDuration(std::string const& text) {
  static std::regex const form(R"(((?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)(s|ms|us|ns))");
  std::smatch parts;
  if (!std::regex_match(text, parts, form)) {
    throw UsageError("--time " + text + ": give a decimal number with a unit (s, ms, us, ns), e.g. 3s or 250ms");
  }
  std::string const unit = parts[2];
  double const scale = unit == "s" ? 1e12 : unit == "ms" ? 1e9 : unit == "us" ? 1e6 : 1e3;
  double const picoseconds = std::stod(parts[1]) * scale;
  if (!std::isfinite(picoseconds) || picoseconds > 1e18) {
    throw UsageError("--time " + text + ": longer than the board runs (at most 1000000 s)");
  }
  if (std::llround(picoseconds) < 1) {
    throw UsageError("--time " + text + ": shorter than the board's time step of 1 ps");
  }
  return static_cast<Picoseconds>(std::llround(picoseconds));
}

Picoseconds parseTimescale(std::string const& text) {
  Picoseconds scale = 1;
  for (char const* unit : {"ps", "ns", "us", "ms", "s"}) {
    for (Picoseconds step : {1, 10, 100}) {
      if (text == std::to_string(step) + unit && scale * step <= seconds(1)) {
        return scale * step;
      }
    }
    scale *= 1000;
  }
  throw UsageError("--vcd-timescale " + text + ": give 1, 10 or 100 of ps, ns, us, ms, or 1s");
}

StuckBit parseStuck(std::string const& text) {
  size_t const dot = text.find('.'), colon = text.find(':'), equals = text.find('=');
  if (dot == std::string::npos || colon == std::string::npos || equals == std::string::npos || dot > colon ||
      colon > equals || equals + 2 != text.size() || (text.back() != '0' && text.back() != '1')) {
    throw UsageError("--stuck " + text + ": expected PERIPH.REG:BIT=0|1");
  }
  StuckBit s;
  s.peripheral = text.substr(0, dot);
  s.reg = text.substr(dot + 1, colon - dot - 1);
  std::string const bit = text.substr(colon + 1, equals - colon - 1);
  if (bit.empty() || bit.size() > 2 || bit.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError("--stuck " + text + ": the bit must be a number 0..31");
  }
  s.bit = static_cast<unsigned>(std::stoul(bit));
  s.level = text.back() == '1';
  return s;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> attached;  // --opt=value
    if (size_t const equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      attached = arg.substr(equals + 1);
      arg.resize(equals);
    }
    auto const value = [&]() -> std::string {
      if (attached) {
        return *std::exchange(attached, std::nullopt);
      }
      if (i + 1 >= argc) {
        throw UsageError(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--time") {
      o.duration = parseDuration(value());
    } else if (arg == "--vcd") {
      o.vcd = value();
    } else if (arg == "--vcd-timescale") {
      o.vcdTimescale = parseTimescale(value());
    } else if (arg == "--svg") {
      o.svg = value();
    } else if (arg == "--trace-mmio") {
      o.trace = value();
    } else if (arg == "--json") {
      o.json = value();
    } else if (arg == "--serial") {
      o.serial = value();
    } else if (arg == "--serial-in") {
      o.serialIn = value();
    } else if (arg == "--fault") {
      std::string const name = value();
      if (name == "hsi-dead") {
        o.board.faults.push_back(OscillatorFault::HsiDead);
      } else if (name == "hse-dead") {
        o.board.faults.push_back(OscillatorFault::HseDead);
      } else if (name == "pll-dead") {
        o.board.faults.push_back(OscillatorFault::PllDead);
      } else {
        throw UsageError("--fault " + name + ": unknown fault (hsi-dead, hse-dead, pll-dead)");
      }
    } else if (arg == "--stuck") {
      o.board.stuck.push_back(parseStuck(value()));
    } else if (arg == "--gdb") {
      std::string const port = value();
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(port) > 65535) {
        throw UsageError("--gdb " + port + ": not a port number");
      }
      o.gdbPort = static_cast<uint16_t>(std::stoul(port));
    } else if (arg == "--gdb-no-wait") {
      o.gdbWait = false;
    } else if (arg == "--keep-running") {
      o.keepRunning = true;
    } else if (arg == "--stop-at-stall") {
      o.board.stopAtStall = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "vboard " << VBOARD_VERSION << " (JSON layout version " << kJsonVersion << ")\n";
      std::exit(0);
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else if (o.image.empty()) {
      o.image = arg;
    } else {
      throw UsageError("more than one image: " + o.image + ", " + arg);
    }
    if (attached) {
      throw UsageError(arg + " takes no value");
    }
  }
  if (o.image.empty()) {
    throw UsageError("no firmware image given");
  }
  if (!o.gdbWait && !o.gdbPort) {
    throw UsageError("--gdb-no-wait needs --gdb PORT");
  }
  o.board.recordMmio = false;  // the trace is streamed from the board's observer
  return o;
}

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

  std::vector<OutputFile*> all() const {
    std::vector<OutputFile*> files;
    for (auto const* file : {&vcd, &svg, &trace, &json, &serial}) {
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
  SourceLines const lines(o.image);
  Locator const locate = [&](uint32_t address) {
    CodeLocation place;
    if (auto const s = board.symbolAt(address); s && s->function) {
      place.function = s->name;
    }
    if (auto const line = lines.at(address)) {
      place.file = line->file;
      place.line = line->line;
    }
    return place;
  };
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
    return run(parse(argc, argv));
  } catch (UsageError const& e) {
    std::cerr << "vboard: " << e.what() << " (vboard --help lists the options)\n";
    return 2;
  } catch (std::exception const& e) {
    std::cerr << "vboard: " << e.what() << "\n";
    return 2;
  }
}
