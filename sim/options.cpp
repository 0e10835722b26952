#include "options.h"

#include <cmath>
#include <regex>
#include <utility>
#include <vector>

namespace vboard {

namespace {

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

OscillatorFault parseFault(std::string const& name) {
  if (name == "hsi-dead") {
    return OscillatorFault::HsiDead;
  }
  if (name == "hse-dead") {
    return OscillatorFault::HseDead;
  }
  if (name == "pll-dead") {
    return OscillatorFault::PllDead;
  }
  throw UsageError("--fault " + name + ": unknown fault (hsi-dead, hse-dead, pll-dead)");
}

uint16_t parsePort(std::string const& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    throw UsageError("--gdb " + port + ": not a port number");
  }
  return static_cast<uint16_t>(std::stoul(port));
}

struct OptionRow {
  char const* name;     // "--time"; a second spelling after a slash ("-h/--help")
  char const* value;    // what it takes ("DURATION"); null for a switch
  char const* example;  // the value the synopsis shows ("3s")
  char const* help;     // the usage text, a line per line; null: listed with the others without one
  void (*apply)(Options& options, std::string const& value);
};

// In the order of the usage text and the synopsis.
OptionRow const kOptions[] = {
    {"--time", "DURATION", "3s",
     "simulated time to run (default 3s; a decimal number with a unit: s, ms, us, ns)",
     [](Options& o, std::string const& v) { o.duration = parseDuration(v); }},
    {"--vcd", "FILE", "pins.vcd", "value change dump of the pins, every edge exact to the timescale",
     [](Options& o, std::string const& v) { o.vcd = v; }},
    {"--vcd-timescale", "UNIT", "1ns",
     "the VCD's time unit: 1ps .. 1s in powers of ten (default 1ns: a 3 s run\n"
     "spans 3e9 steps, which waveform tools and decoders walk slowly; 1us\n"
     "rounds each edge down to its microsecond)",
     [](Options& o, std::string const& v) { o.vcdTimescale = parseTimescale(v); }},
    {"--svg", "FILE", "pins.svg", "picture of the pin waveforms", [](Options& o, std::string const& v) { o.svg = v; }},
    {"--trace-mmio", "FILE", "mmio.txt", "every peripheral access",
     [](Options& o, std::string const& v) { o.trace = v; }},
    {"--json", "FILE", "run.json",
     "the summary and the events, machine-readable (layout: sim/vboard-run.schema.json)",
     [](Options& o, std::string const& v) { o.json = v; }},
    {"--serial", "FILE", "out.txt|-",
     "the bytes the firmware sends on USART6, as it sends them (- for stdout)",
     [](Options& o, std::string const& v) { o.serial = v; }},
    {"--serial-in", "FILE", "in.txt|-", "bytes for USART6 to receive, one after another (- for stdin)",
     [](Options& o, std::string const& v) { o.serialIn = v; }},
    {"--fault", "NAME", "hsi-dead|hse-dead|pll-dead", "hsi-dead, hse-dead or pll-dead (repeatable)",
     [](Options& o, std::string const& v) { o.board.faults.push_back(parseFault(v)); }},
    {"--stuck", "P.REG:BIT=V", "RCC.CR:17=0", "hold a register bit at 0 or 1, e.g. RCC.CR:17=0 (repeatable)",
     [](Options& o, std::string const& v) { o.board.stuck.push_back(parseStuck(v)); }},
    {"--keep-running", nullptr, nullptr, "run on through traps until the time is up",
     [](Options& o, std::string const&) { o.keepRunning = true; }},
    {"--stop-at-stall", nullptr, nullptr,
     "end the run when the core stalls (polls one register for 100 ms\n"
     "without progress): exit status 4, told from 0 (ran out of time)",
     [](Options& o, std::string const&) { o.board.stopAtStall = true; }},
    {"--gdb", "PORT", "3333",
     "serve GDB on 127.0.0.1:PORT (0: any free port), halted at the reset\n"
     "vector until it connects; after a detach the run goes on for --time",
     [](Options& o, std::string const& v) { o.gdbPort = parsePort(v); }},
    {"--gdb-no-wait", nullptr, nullptr,
     "with --gdb: run from reset at once (--time counts from reset);\n"
     "connecting halts the board",
     [](Options& o, std::string const&) { o.gdbWait = false; }},
    {"--quiet", nullptr, nullptr, "no timeline and no summary", [](Options& o, std::string const&) { o.quiet = true; }},
    {"--version", nullptr, nullptr, nullptr, [](Options& o, std::string const&) { o.version = true; }},
    {"-h/--help", nullptr, nullptr, nullptr, [](Options& o, std::string const&) { o.help = true; }},
    {"--profile", "FILE", "stacks.txt",
     "collapsed call stacks weighted by modelled cycles (flame-graph viewers)",
     [](Options& o, std::string const& v) { o.profile = v; }},
    {"--profile-instructions", nullptr, nullptr, "with --profile: each stack's instructions after its cycles",
     [](Options& o, std::string const&) { o.profileInstructions = true; }},
    {"--profile-callgrind", "FILE", "callgrind.out",
     "inclusive and exclusive cycles per function and source line (KCachegrind)",
     [](Options& o, std::string const& v) { o.callgrind = v; }},
    {"--flame-graph", "FILE", "flame.svg", "flame graph of the cycles, each frame's figures on hover",
     [](Options& o, std::string const& v) { o.flameGraph = v; }},
    {"--coverage", "FILE", "run.info",
     "lcov tracefile: the lines, functions and branches of the image that ran",
     [](Options& o, std::string const& v) { o.coverage = v; }},
};

// The row for `arg`, one of its spellings.
OptionRow const* rowOf(std::string const& arg) {
  for (OptionRow const& row : kOptions) {
    std::string const names = row.name;
    size_t const slash = names.find('/');
    if (arg == names.substr(0, slash) || (slash != std::string::npos && arg == names.substr(slash + 1))) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

std::string usage() {
  constexpr size_t kHelpColumn = 25;
  std::string text = "usage: vboard FIRMWARE.elf [options]     (--opt VALUE or --opt=VALUE)\n";
  std::string bare;  // the options without a text of their own
  for (OptionRow const& row : kOptions) {
    if (!row.help) {
      bare += (bare.empty() ? "" : ", ") + std::string(row.name);
      continue;
    }
    std::string head = "  " + std::string(row.name) + (row.value ? std::string(" ") + row.value : "");
    head.resize(std::max(head.size() + 1, kHelpColumn), ' ');
    std::string help = row.help;
    for (size_t newline = help.find('\n'); newline != std::string::npos; newline = help.find('\n', newline + 1)) {
      help.insert(newline + 1, kHelpColumn, ' ');
    }
    text += head + help + "\n";
  }
  return text + "  " + bare + "\n" +
         "Every output file is opened before the run; none may name the image or another output.\n"
         "Ctrl-C (SIGINT) ends the run where it is and writes everything.\n";
}

std::string synopsis() {
  constexpr size_t kWidth = 100;
  std::string const command = "build/sim/vboard FIRMWARE.elf";
  std::string text = command, line = command;
  for (OptionRow const& row : kOptions) {
    std::string const name = row.name;
    std::string const item = "[" + name.substr(0, name.find('/')) + (row.example ? std::string(" ") + row.example : "") + "]";
    if (line.size() + 1 + item.size() > kWidth) {
      text += "\n" + std::string(command.find(' ') + 1, ' ');
      line = std::string(command.find(' ') + 1, ' ');
    } else {
      text += " ";
      line += " ";
    }
    text += item;
    line += item;
  }
  return text + "\n";
}

Options parseOptions(int argc, char const* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> attached;  // --opt=value
    if (size_t const equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      attached = arg.substr(equals + 1);
      arg.resize(equals);
    }
    if (OptionRow const* row = rowOf(arg)) {
      std::string value;
      if (row->value) {
        if (attached) {
          value = *std::exchange(attached, std::nullopt);
        } else if (i + 1 >= argc) {
          throw UsageError(arg + " needs a value");
        } else {
          value = argv[++i];
        }
      }
      row->apply(o, value);
      if (o.help || o.version) {
        return o;
      }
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
  if (o.profileInstructions && !o.profile) {
    throw UsageError("--profile-instructions needs --profile FILE");
  }
  o.board.recordMmio = false;  // the trace is streamed from the board's observer
  return o;
}

}  // namespace vboard
