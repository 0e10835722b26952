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
  std::optional<SessionEnd> end;  // none: the run ended before a debugger connected
  double runSeconds = 0;          // host time the board ran (not the time it waited halted)
};

// Listens on 127.0.0.1 only, logs "vboard: waiting for GDB on 127.0.0.1:PORT", serves one
// debugger (others are refused while it is connected) and returns how it ended. Throws
// std::system_error when the port cannot be bound.
ServeResult serveBoard(vboard::Board& board, ServeOptions const& options, std::ostream& log);

}  // namespace gdb
