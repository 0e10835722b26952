// vboard FIRMWARE.elf [options]: runs a firmware image on the virtual board and shows what a scope
// and a debugger would show. Exit status: 0 the run lasted its time without trap or board error,
// 1 it ended in a trap or lockup, 2 bad input, 3 board errors, 4 it ended at a stall
// (--stop-at-stall); an image that exits through semihosting gives its own status.

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "board.h"
#include "report.h"
#include "serve_board.h"

namespace {

using namespace vboard;

constexpr char const* kUsage =
    "usage: vboard FIRMWARE.elf [options]\n"
    "  --time DURATION        simulated time to run (default 3s; units s, ms, us, ns)\n"
    "  --vcd FILE             value change dump of the pins\n"
    "  --svg FILE             picture of the pin waveforms\n"
    "  --trace-mmio FILE      every peripheral access\n"
    "  --json FILE            the summary, machine-readable\n"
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
    "  --quiet                no timeline and no summary\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string image;
  Picoseconds duration = seconds(3);
  std::optional<std::string> vcd, svg, trace, json, serial, serialIn;
  BoardOptions board;
  bool keepRunning = false;
  bool quiet = false;
  std::optional<uint16_t> gdbPort;
  bool gdbWait = true;
};

Picoseconds parseDuration(std::string const& text) {
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (std::exception const&) {
    throw UsageError("--time " + text + ": not a duration");
  }
  std::string const unit = text.substr(used);
  double const scale = unit == "s" ? 1e12 : unit == "ms" ? 1e9 : unit == "us" ? 1e6 : unit == "ns" ? 1e3 : 0;
  if (scale == 0 || value <= 0 || value > 1e6) {
    throw UsageError("--time " + text + ": give a positive duration with a unit (s, ms, us, ns)");
  }
  return static_cast<Picoseconds>(value * scale);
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
    std::string const arg = argv[i];
    auto const value = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw UsageError(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--time") {
      o.duration = parseDuration(value());
    } else if (arg == "--vcd") {
      o.vcd = value();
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
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option " + arg);
    } else if (o.image.empty()) {
      o.image = arg;
    } else {
      throw UsageError("more than one image: " + o.image + ", " + arg);
    }
  }
  if (o.image.empty()) {
    throw UsageError("no firmware image given");
  }
  if (!o.gdbWait && !o.gdbPort) {
    throw UsageError("--gdb-no-wait needs --gdb PORT");
  }
  o.board.recordMmio = o.trace.has_value();
  return o;
}

void writeFile(std::string const& path, std::string const& contents) {
  std::ofstream file(path, std::ios::binary);
  file << contents;
  if (!file) {
    throw LoadError(path + ": cannot write");
  }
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
  Board board(o.board);
  board.load(o.image);
  board.setOutputSink([](std::string const& text) { std::cout << text << std::flush; });
  std::ofstream serialFile;
  if (o.serial) {
    std::ostream* out = &std::cout;
    if (*o.serial != "-") {
      serialFile.open(*o.serial, std::ios::binary);
      if (!serialFile) {
        throw LoadError(*o.serial + ": cannot write");
      }
      out = &serialFile;
    }
    board.setSerialSink([out](uint8_t byte) { out->put(static_cast<char>(byte)).flush(); });
  }
  if (o.serialIn) {
    board.receiveSerial(readInput(*o.serialIn));
  }
  double sessionSeconds = 0;
  if (o.gdbPort) {
    gdb::ServeOptions serve;
    serve.port = *o.gdbPort;
    serve.waitForDebugger = o.gdbWait;
    serve.runTime = o.duration;
    gdb::ServeResult const served = gdb::serveBoard(board, serve, std::cerr);
    if (served.end == gdb::SessionEnd::Killed) {
      return 0;
    }
    sessionSeconds = served.runSeconds;
  }
  // After a debugger let go the run goes on for --time; without --gdb-no-wait's debugger it is
  // bounded from reset. A trap seen already ends the run as it would without a debugger.
  Picoseconds const end = (o.gdbPort && !o.gdbWait ? 0 : board.now()) + o.duration;
  auto const start = std::chrono::steady_clock::now();
  RunResult result;
  bool trapped = board.lastTrap().has_value();
  if (trapped && board.lastTrap()->kind == TrapKind::Lockup) {
    result.reason = StopReason::Lockup;
  }
  while (board.now() < end && !(trapped && !o.keepRunning) && !board.exitStatus()) {
    result = board.runFor(end - board.now());
    if (result.reason == StopReason::Trap) {
      trapped = true;
      if (o.keepRunning) {
        continue;
      }
    }
    break;
  }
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
  bool tickSeen = false;
  for (Event const& e : board.events()) {
    if (e.kind == EventKind::TickStarted && !tickSeen && summary.ticks > 0 && board.now() > e.time) {
      tickSeen = true;  // the rate since the tick first started
      summary.tickRateHz = static_cast<double>(summary.ticks) / (static_cast<double>(board.now() - e.time) / 1e12);
    }
    summary.boardErrors += e.kind == EventKind::BoardError;
  }
  summary.pins = summarisePins(board.pinEdges());
  summary.peakStackBytes = board.peakStackDepth();
  if (board.stall()) {
    summary.stall = board.stall()->description;
  }
  if (board.exitStatus()) {
    summary.ending = "semihosting exit, status " + std::to_string(*board.exitStatus());
  } else if (result.reason == StopReason::Stall) {
    summary.ending = "stall";
  } else if (result.reason == StopReason::Lockup || (trapped && !o.keepRunning)) {
    summary.ending = "trap: " + board.lastTrap()->description;
  } else {
    summary.ending = trapped ? "time limit, in trap: " + board.lastTrap()->description : "time limit";
  }

  if (!o.quiet) {
    writeTimeline(std::cout, board);
    writeSummary(std::cout, summary);
    writeSpeed(std::cerr, summary);
  }
  auto const save = [&](std::optional<std::string> const& path, auto&& write) {
    if (path) {
      std::ostringstream text;
      write(text);
      writeFile(*path, text.str());
    }
  };
  save(o.vcd, [&](std::ostream& out) { writeVcd(out, board.pinEdges(), board.now()); });
  save(o.svg, [&](std::ostream& out) { writeSvg(out, board.pinEdges(), board.now()); });
  save(o.trace, [&](std::ostream& out) { writeMmioTrace(out, board); });
  save(o.json, [&](std::ostream& out) { writeJson(out, summary, board); });

  if (board.exitStatus()) {
    return *board.exitStatus() & 0xFF;
  }
  if (trapped || result.reason == StopReason::Lockup) {
    return 1;
  }
  if (result.reason == StopReason::Stall) {
    return 4;
  }
  return summary.boardErrors ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (UsageError const& e) {
    std::cerr << "vboard: " << e.what() << " (vboard --help lists the options)\n";
    return 2;
  } catch (LoadError const& e) {
    std::cerr << "vboard: " << e.what() << "\n";
    return 2;
  } catch (std::exception const& e) {
    std::cerr << "vboard: " << e.what() << "\n";
    return 2;
  }
}
