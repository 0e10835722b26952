#pragma once
// One debugger session on the virtual board, for `vboard --gdb PORT`.

#include <cstdint>
#include <optional>
#include <ostream>

#include "board.h"
#include "server.h"

namespace gdb {

struct ServeOptions {
  uint16_t port = 0;  // 0: any free port; the log line names the one taken
  // Halted at the reset vector until the debugger connects. Otherwise the board runs from reset and
  // halts when the debugger connects, as a probe attaching to a running chip; then `runTime` bounds
  // that run, and a trap, lockup or exit before a debugger came ends it as it ends a run without one.
  bool waitForDebugger = true;
  vboard::Picoseconds runTime = vboard::seconds(3);
  // A connection that sends nothing for this long is closed, and the next one is awaited.
  int silenceLimitMs = 10000;
};

struct ServeResult {
  // How the last session ended; none: the run ended before a debugger connected. A kill after a
  // trap is told as a detach: the run ends as the trap ends it, with its status and outputs.
  std::optional<SessionEnd> end;
  double runSeconds = 0;  // host time the board ran (not the time it waited halted)
  // The simulated time the run ends at, once the board ran on without a debugger (after a detach,
  // or from reset with --gdb-no-wait): the rest of the run keeps to it.
  std::optional<vboard::Picoseconds> runEnd;
};

// Listens on 127.0.0.1 only, logs "vboard: waiting for GDB on 127.0.0.1:PORT" and serves one
// debugger at a time (others are refused while one is connected). After a detach or a lost
// connection the board runs on, as a probe's target does, and the next debugger to connect halts
// it; serving ends with a kill, or when the run ends (its time, a trap, an exit) with no debugger
// connected. Throws std::system_error when the port cannot be bound.
ServeResult serveBoard(vboard::Board& board, ServeOptions const& options, std::ostream& log);

}  // namespace gdb
