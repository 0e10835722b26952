#pragma once
// vboard's command line: one table of options (options.cpp) gives the parser, the usage text of
// --help and the synopsis the README shows.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "types.h"

namespace vboard {

// A stretch of simulated time: [from, to), to the end of the run without `to`.
struct Window {
  Picoseconds from = 0;
  std::optional<Picoseconds> to;
};

struct Options {
  std::vector<std::string> arguments;  // the command line as given, without the command
  std::string image;
  Picoseconds duration = seconds(3);
  std::optional<std::string> vcd, svg, trace, json, serial, serialIn;
  std::optional<std::string> saveState, loadState;
  std::optional<Picoseconds> vcdTimescale;  // none: chosen by what the pins need
  Window window;
  BoardOptions board;
  bool keepRunning = false;
  bool stopAtStall = false, runOnStall = false;  // as given; board.stopAtStall is what the run does
  bool quiet = false;
  std::optional<uint16_t> gdbPort;
  bool gdbWait = true;
  HistoryOptions history;                                               // kept while serving GDB
  std::optional<std::string> profile, callgrind, flameGraph, coverage;  // the profiler's and coverage's files
  bool profileInstructions = false;
  bool help = false, version = false;  // print the usage or the version, and run nothing
  bool serialPty = false;
};

// A bad command line: the message is one line.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Options parseOptions(int argc, char const* const* argv);
std::string usage();     // what --help prints
std::string synopsis();  // the command with every option, as the README shows it
char const* faultName(OscillatorFault fault);
// A time with its unit ("250ms", 0 or more); `what` names it in a UsageError's message.
Picoseconds parseTime(std::string const& what, std::string const& text);  // "hse-dead", as --fault takes it

}  // namespace vboard
