#pragma once
// vboard's command line: one table of options (options.cpp) gives the parser, the usage text of
// --help and the synopsis the README shows.

#include <optional>
#include <stdexcept>
#include <string>

#include "types.h"

namespace vboard {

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
  std::optional<std::string> profile, callgrind, flameGraph, coverage;  // the profiler's and coverage's files
  bool profileInstructions = false;
  bool help = false, version = false;  // print the usage or the version, and run nothing
};

// A bad command line: the message is one line.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Options parseOptions(int argc, char const* const* argv);
std::string usage();     // what --help prints
std::string synopsis();  // the command with every option, as the README shows it

}  // namespace vboard
