/*
 * Turns the command line into an Options value and renders the two texts that describe it. One
 * table, kOptions, holds each option's spelling, help and a function that stores its value, and
 * parseOptions, usage and synopsis all walk it. parseOptions finds the row with rowOf and runs its
 * function, which may hand the text to a parser for that kind of value; checks across several
 * options come once the whole line is read. Bad input leaves as a UsageError.
 */
#include "options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <utility>
#include <vector>

#include "platform.h"

namespace vboard {

// The pattern must match the whole text, so a sign, a space or a missing unit is refused, while
// 3.s, .5ms and 1e3us pass. 1.5ms becomes 1.5 * 1e9 = 1500000000 ps. Zero is accepted; callers
// that need more check for it themselves.
Picoseconds parseTime(std::string const& what, std::string const& text) {
  static std::regex const form(R"(((?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)(s|ms|us|ns|ps))");
  std::smatch parts;
  if (!std::regex_match(text, parts, form)) {
    throw UsageError(what + ": give a decimal number with a unit (s, ms, us, ns, ps), e.g. 3s or 250ms");
  }
  std::string const unit = parts[2];
  double const scale = unit == "s" ? 1e12 : unit == "ms" ? 1e9 : unit == "us" ? 1e6 : unit == "ns" ? 1e3 : 1;
  // strtod, not stod: a number beyond a double is infinity here, not an exception.
  double const picoseconds = std::strtod(parts.str(1).c_str(), nullptr) * scale;
  // 1e18 ps is the 1000000 s of the message and lies below the largest long long, about 9.2e18, so
  // llround cannot overflow. Infinity, as from 1e999s, is caught here too.
  if (!std::isfinite(picoseconds) || picoseconds > 1e18) {
    throw UsageError(what + ": longer than the board runs (at most 1000000 s)");
  }
  // llround takes halves away from zero: 0.5ps becomes 1 ps and is accepted, while 0.4ps would
  // turn into 0 and is refused.
  if (picoseconds != 0 && std::llround(picoseconds) < 1) {
    throw UsageError(what + ": shorter than the board's time step of 1 ps");
  }
  return static_cast<Picoseconds>(std::llround(picoseconds));
}

namespace {

// Zero passes parseTime, since a window may start at 0s, so it has to be ruled out here.
Picoseconds parseDuration(std::string const& text) {
  Picoseconds const duration = parseTime("--time " + text, text);
  if (duration == 0) {
    throw UsageError("--time " + text + ": a run must last longer than 0");
  }
  return duration;
}

Picoseconds parseCheckpointInterval(std::string const& text) {
  Picoseconds const interval = parseTime("--checkpoint-interval " + text, text);
  if (interval == 0) {
    throw UsageError("--checkpoint-interval " + text + ": give a time longer than 0");
  }
  return interval;
}

// Gives bytes, in binary units: 256MB is 256 << 20 = 268435456. With at most six digits even
// 999999GB stays below 2^50, so the shift cannot overflow 64 bits.
uint64_t parseBudget(std::string const& text) {
  static std::regex const form(R"(([0-9]{1,6})(MB|GB))");
  std::smatch parts;
  if (!std::regex_match(text, parts, form) || std::stoull(parts[1]) == 0) {
    throw UsageError("--checkpoint-budget " + text + ": give a size in MB or GB, e.g. 256MB");
  }
  return std::stoull(parts[1]) << (parts[2] == "GB" ? 30 : 20);
}

// FROM:TO, either side may be left out (from the start, to the end).
Window parseWindow(std::string const& text) {
  size_t const colon = text.find(':');
  if (colon == std::string::npos) {
    throw UsageError("--window " + text + ": expected FROM:TO, e.g. 1s:1.2s");
  }
  Window w;
  std::string const from = text.substr(0, colon), to = text.substr(colon + 1);
  // An empty side keeps the Window default, 0 for the start and no value for the end, so a lone
  // colon means the whole run.
  if (!from.empty()) {
    w.from = parseTime("--window " + text, from);
  }
  if (!to.empty()) {
    w.to = parseTime("--window " + text, to);
    // The window is half open, so an end equal to the start would hold nothing. That also refuses
    // :0s, as the start is then 0.
    if (*w.to <= w.from) {
      throw UsageError("--window " + text + ": it must end after it starts");
    }
  }
  return w;
}

// Compares the text with each allowed spelling instead of parsing it, so 1.0ns and 1000ps are
// refused. scale is the current unit in picoseconds: at 100us it is 1000000, and step 100 gives
// 100000000. The bound of one second leaves out 10s and 100s.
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

// The registers a bit can be held in, by peripheral: {"RCC", {"CR", "PLLCFGR", ...}}, in address order.
std::map<std::string, std::vector<std::string>> const& stuckRegisters() {
  // Built once, on first use: a temporary platform's models are asked for the register name at
  // each word offset, so the list follows the models. Only strings are kept, so nothing refers to
  // the probe after the lambda returns. scratch is declared first and so outlives the probe built
  // on it.
  static std::map<std::string, std::vector<std::string>> const registers = [] {
    std::map<std::string, std::vector<std::string>> names;
    Services scratch;
    Platform const probe(scratch, {});
    for (Peripheral const* model : probe.models()) {
      for (uint32_t offset = 0; offset < model->size(); offset += 4) {
        std::string const name = model->registerName(offset);
        size_t const dot = name.find('.');
        if (dot == std::string::npos) {
          continue;  // no register at this offset
        }
        std::vector<std::string>& list = names[name.substr(0, dot)];
        // A name that turns up again is listed only where it was first met.
        if (std::find(list.begin(), list.end(), name.substr(dot + 1)) == list.end()) {
          list.push_back(name.substr(dot + 1));
        }
      }
    }
    return names;
  }();
  return registers;
}

std::string listed(std::vector<std::string> const& names) {
  std::string text;
  for (std::string const& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

// Splits the text at its three marks, then looks both names up, so a misspelt one is reported with
// the valid choices. In RCC.CR:17=0 the marks are at 3, 6 and 9, which gives RCC, CR, 17 and level
// 0. Names must match exactly, case included.
StuckBit parseStuck(std::string const& text) {
  size_t const dot = text.find('.'), colon = text.find(':'), equals = text.find('=');
  // equals + 2 == size means that exactly one character, the level, follows the equals sign: 9 + 2
  // = 11 for RCC.CR:17=0.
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
  auto const& registers = stuckRegisters();
  auto const peripheral = registers.find(s.peripheral);
  if (peripheral == registers.end()) {
    std::vector<std::string> peripherals;
    peripherals.reserve(registers.size());
    for (auto const& [name, regs] : registers) {
      peripherals.push_back(name);
    }
    throw UsageError("--stuck " + text + ": no peripheral " + s.peripheral + " (" + listed(peripherals) + ")");
  }
  auto const& regs = peripheral->second;
  if (std::find(regs.begin(), regs.end(), s.reg) == regs.end()) {
    throw UsageError("--stuck " + text + ": " + s.peripheral + " has no register " + s.reg + " (" + listed(regs) + ")");
  }
  return s;
}

// Pairs a fault with its spelling. parseFault reads the table one way and faultName the other; the
// error text in parseFault and the --fault row spell the names out separately, so a new fault has
// to be added there as well.
struct FaultName {
  OscillatorFault fault;
  char const* name;
};
constexpr FaultName kFaultNames[] = {{OscillatorFault::HsiDead, "hsi-dead"},
                                     {OscillatorFault::HseDead, "hse-dead"},
                                     {OscillatorFault::PllDead, "pll-dead"}};

OscillatorFault parseFault(std::string const& name) {
  for (FaultName const& f : kFaultNames) {
    if (name == f.name) {
      return f.fault;
    }
  }
  throw UsageError("--fault " + name + ": unknown fault (hsi-dead, hse-dead, pll-dead)");
}

// The length and digit checks come first, so stoul gets at most five digits and cannot throw; the
// comparison then refuses 65536 to 99999. Port 0 is accepted.
uint16_t parsePort(std::string const& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    throw UsageError("--gdb " + port + ": not a port number");
  }
  return static_cast<uint16_t>(std::stoul(port));
}

// value decides whether parseOptions takes a value for the option; apply gets an empty string for
// a switch. apply is a plain function pointer, so the lambdas in the table can capture nothing and
// work only through their arguments.
struct OptionRow {
  char const* name;     // "--time"; a second spelling after a slash ("-h/--help")
  char const* value;    // what it takes ("DURATION"); null for a switch
  char const* example;  // the value the synopsis shows ("3s")
  char const* help;     // the usage text, a line per line; null: listed with the others without one
  void (*apply)(Options& options, std::string const& value);
  bool repeatable = false;  // may be given more than once
};

// In the order of the usage text and the synopsis.
OptionRow const kOptions[] = {
    {"--time", "DURATION", "3s", "simulated time to run (default 3s; a decimal number with a unit: s, ms, us, ns)",
     [](Options& o, std::string const& v) { o.duration = parseDuration(v); }},
    {"--vcd", "FILE", "pins.vcd", "value change dump of the pins, every edge exact to the timescale",
     [](Options& o, std::string const& v) { o.vcd = v; }},
    {"--vcd-timescale", "UNIT", "1ns",
     "the VCD's time unit: 1ps .. 1s in powers of ten. Default: the coarsest\n"
     "unit up to 1us that keeps every edge apart (the firmware: 100ns). Tools\n"
     "walk the dump step by step: a 3 s run is 3e9 steps at 1ns, 3e6 at 1us,\n"
     "and a decoder takes time in proportion; a coarser unit rounds each\n"
     "edge down to it",
     [](Options& o, std::string const& v) { o.vcdTimescale = parseTimescale(v); }},
    {"--svg", "FILE", "pins.svg", "picture of the pin waveforms: periods labelled, glitches marked in red",
     [](Options& o, std::string const& v) { o.svg = v; }},
    {"--window", "FROM:TO", "1s:1.2s", "the time the SVG and the VCD show (default: the whole run)",
     [](Options& o, std::string const& v) { o.window = parseWindow(v); }},
    {"--trace-mmio", "FILE", "mmio.txt", "every peripheral access",
     [](Options& o, std::string const& v) { o.trace = v; }},
    {"--json", "FILE", "run.json", "the summary and the events, machine-readable (layout: sim/vboard-run.schema.json)",
     [](Options& o, std::string const& v) { o.json = v; }},
    {"--profile", "FILE", "stacks.txt", "collapsed call stacks weighted by modelled cycles (flame-graph viewers)",
     [](Options& o, std::string const& v) { o.profile = v; }},
    {"--profile-instructions", nullptr, nullptr, "with --profile: each stack's instructions after its cycles",
     [](Options& o, std::string const&) { o.profileInstructions = true; }},
    {"--profile-callgrind", "FILE", "callgrind.out",
     "inclusive and exclusive cycles per function and source line (KCachegrind)",
     [](Options& o, std::string const& v) { o.callgrind = v; }},
    {"--flame-graph", "FILE", "flame.svg", "flame graph of the cycles, each frame's figures on hover",
     [](Options& o, std::string const& v) { o.flameGraph = v; }},
    {"--coverage", "FILE", "run.info", "lcov tracefile: the lines, functions and branches of the image that ran",
     [](Options& o, std::string const& v) { o.coverage = v; }},
    {"--serial", "FILE", "out.txt|-", "the bytes the firmware sends on USART6, as it sends them (- for stdout)",
     [](Options& o, std::string const& v) { o.serial = v; }},
    {"--serial-in", "FILE", "in.txt|-", "bytes for USART6 to receive, one after another (- for stdin)",
     [](Options& o, std::string const& v) { o.serialIn = v; }},
    {"--serial-pty", nullptr, nullptr,
     "USART6 on a pseudo-terminal, named on stderr at the start: type into\n"
     "it while the firmware runs (screen PATH; give a --time long enough)",
     [](Options& o, std::string const&) { o.serialPty = true; }},
    {"--fault", "NAME", "hsi-dead|hse-dead|pll-dead", "hsi-dead, hse-dead or pll-dead (repeatable)",
     [](Options& o, std::string const& v) { o.board.faults.push_back(parseFault(v)); }, true},
    {"--stuck", "P.REG:BIT=V", "RCC.CR:17=0", "hold a register bit at 0 or 1, e.g. RCC.CR:17=0 (repeatable)",
     [](Options& o, std::string const& v) { o.board.stuck.push_back(parseStuck(v)); }, true},
    {"--keep-running", nullptr, nullptr, "run on through traps until the time is up",
     [](Options& o, std::string const&) { o.keepRunning = true; }},
    {"--stop-at-stall", nullptr, nullptr,
     "end the run when the core stalls (polls one register for 100 ms\n"
     "without progress): exit status 4, told from 0 (ran out of time); the default",
     [](Options& o, std::string const&) { o.stopAtStall = true; }},
    {"--run-on-stall", nullptr, nullptr,
     "run on through a stall until the time is up; the stall is reported,\n"
     "and the exit status is what it would be without it",
     [](Options& o, std::string const&) { o.runOnStall = true; }},
    {"--save-state", "FILE", "end.state",
     "the whole board at the end of the run, for --load-state (written whole\n"
     "at the end, as every output)",
     [](Options& o, std::string const& v) { o.saveState = v; }},
    {"--load-state", "FILE", "end.state",
     "go on from a state --save-state wrote, with the same image, --fault\n"
     "and --stuck; --time runs on from it. The outputs show the whole run\n"
     "from reset, as one run without the break would (the MMIO trace and the\n"
     "profiles only what ran after the load)",
     [](Options& o, std::string const& v) { o.loadState = v; }},
    {"--gdb", "PORT", "3333",
     "serve GDB on 127.0.0.1:PORT (0: any free port), halted at the reset\n"
     "vector until it connects; after a detach the run goes on for --time",
     [](Options& o, std::string const& v) { o.gdbPort = parsePort(v); }},
    {"--gdb-no-wait", nullptr, nullptr,
     "with --gdb: run from reset at once (--time counts from reset);\n"
     "connecting halts the board",
     [](Options& o, std::string const&) { o.gdbWait = false; }},
    {"--checkpoint-interval", "DURATION", "10ms",
     "with --gdb: the simulated time between two checkpoints of the history\n"
     "that reverse execution goes back through (default 10ms)",
     [](Options& o, std::string const& v) { o.history.interval = parseCheckpointInterval(v); }},
    {"--checkpoint-budget", "SIZE", "256MB",
     "with --gdb: the memory all checkpoints take together, in MB or GB\n"
     "(default 256MB); older ones are thinned out to stay in it",
     [](Options& o, std::string const& v) { o.history.budget = parseBudget(v); }},
    {"--quiet", nullptr, nullptr, "no timeline and no summary", [](Options& o, std::string const&) { o.quiet = true; }},
    {"--version", nullptr, nullptr, nullptr, [](Options& o, std::string const&) { o.version = true; }},
    {"-h/--help", nullptr, nullptr, nullptr, [](Options& o, std::string const&) { o.help = true; }},
};

// The row for `arg`, one of its spellings.
OptionRow const* rowOf(std::string const& arg) {
  // For -h/--help both -h and --help match, but not the joined name; abbreviations match nothing.
  // The pointer returned is into the static table, so it stays valid and parseOptions can use it
  // as a key.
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

// A fault without a row gives an empty string, not null, so the result can be printed as it is.
char const* faultName(OscillatorFault fault) {
  for (FaultName const& f : kFaultNames) {
    if (fault == f.fault) {
      return f.name;
    }
  }
  return "";
}

// Rows without help are gathered in bare and printed together after the others, as "--version,
// -h/--help".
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
    // At least one space follows the head. "--time DURATION" with its indent takes 17 characters
    // and is padded to 25; "--checkpoint-interval DURATION" takes 32, so its text starts after 33
    // while its further lines are indented by 25.
    head.resize(std::max(head.size() + 1, kHelpColumn), ' ');
    std::string help = row.help;
    // The search goes on just after the newline already handled, so each one is indented once.
    for (size_t newline = help.find('\n'); newline != std::string::npos; newline = help.find('\n', newline + 1)) {
      help.insert(newline + 1, kHelpColumn, ' ');
    }
    text += head + help + "\n";
  }
  return text + "  " + bare + "\n" +
         "Every output file is opened before the run; none may name an input or another output.\n"
         "- is stdout for any output (the timeline then goes to stderr); at most one may use it.\n"
         "Ctrl-C, SIGTERM, SIGHUP and SIGPIPE end the run where it is and write everything:\n"
         "exit status 128 + the signal (130 for Ctrl-C).\n";
}

// text collects the whole result, while line mirrors only the row being filled, so its size tells
// whether the next item fits.
std::string synopsis() {
  constexpr size_t kWidth = 100;
  std::string const command = "build/sim/vboard FIRMWARE.elf";
  std::string text = command, line = command;
  for (OptionRow const& row : kOptions) {
    std::string const name = row.name;
    std::string const item = "[" + name.substr(0, name.find('/')) + (row.example ? std::string(" ") + row.example : "") + "]";
    // The 1 is the space before the item: after the 29 characters of the command, [--time 3s]
    // makes 29 + 1 + 11 = 41, so it stays on the row.
    if (line.size() + 1 + item.size() > kWidth) {
      // The indent is 17, the length of build/sim/vboard and its space, so options line up under
      // FIRMWARE.elf.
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

// Reads the arguments from left to right, then checks the combinations. --help or --version
// returns at once, with nothing after it read and no image needed, though an error before it still
// throws.
Options parseOptions(int argc, char const* const* argv) {
  Options o;
  o.arguments.assign(argv + std::min(argc, 1), argv + argc);
  std::map<OptionRow const*, std::string> given;  // each option seen, with its value
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> attached;  // --opt=value
    // Only arguments that begin with two dashes are split, and at the first equals sign:
    // --stuck=RCC.CR:17=0 keeps RCC.CR:17=0 as its value, and an image path may contain an equals
    // sign.
    if (size_t const equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      attached = arg.substr(equals + 1);
      arg.resize(equals);
    }
    if (OptionRow const* row = rowOf(arg)) {
      std::string value;
      if (row->value) {
        if (attached) {
          // Emptying attached marks the value as used; one still there at the end of the round was
          // given to a switch, which is an error.
          value = *std::exchange(attached, std::nullopt);
        } else if (i + 1 >= argc) {
          throw UsageError(arg + " needs a value");
        } else {
          // The next argument is taken as it stands, even if it begins with a dash, as "--serial
          // -" needs. Advancing i keeps it from being read again as an option or image.
          value = argv[++i];
        }
      }
      // emplace leaves an existing entry alone, so first still holds the earlier value for the
      // message. A repeatable option goes on to apply, which appends to its list.
      if (auto const [first, fresh] = given.emplace(row, value); !fresh && !row->repeatable) {
        throw UsageError(arg + " given twice" + (row->value ? " (" + first->second + ", then " + value + ")" : "") +
                         ": give it once");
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
  // gdbWait starts as true, so false means --gdb-no-wait was given. The port is tested for
  // presence, not value, so --gdb 0 counts.
  if (!o.gdbWait && !o.gdbPort) {
    throw UsageError("--gdb-no-wait needs --gdb PORT");
  }
  if (o.stopAtStall && o.runOnStall) {
    throw UsageError("--stop-at-stall and --run-on-stall contradict each other: give one");
  }
  // Stopping is the default, so --stop-at-stall changes nothing here; it matters only for the
  // contradiction check above.
  o.board.stopAtStall = !o.runOnStall;
  // --stuck is repeatable, so the parsing loop lets duplicates through, and each entry is compared
  // here with those before it. Bits are compared as numbers: RCC.CR:7=0 and RCC.CR:07=0 are the
  // same bit given twice, while RCC.CR:7=1 contradicts both.
  for (size_t i = 0; i < o.board.stuck.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      StuckBit const& a = o.board.stuck[k];
      StuckBit const& b = o.board.stuck[i];
      if (a.peripheral == b.peripheral && a.reg == b.reg && a.bit == b.bit) {
        std::string const bit = a.peripheral + "." + a.reg + ":" + std::to_string(a.bit);
        if (a.level != b.level) {
          std::string message = "--stuck " + bit;
          message += "=0 and " + bit + "=1 contradict each other: a bit is held at one level";
          throw UsageError(message);
        }
        throw UsageError("--stuck " + bit + " given twice: give it once");
      }
    }
  }
  if (o.profileInstructions && !o.profile) {
    throw UsageError("--profile-instructions needs --profile FILE");
  }
  o.board.recordMmio = false;  // the trace is streamed from the board's observer
  return o;
}

}  // namespace vboard
