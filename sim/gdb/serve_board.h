#pragma once
// One debugger session on the virtual board, for `vboard --gdb PORT`.

#include <cstdint>
#include <ostream>

#include "board.h"
#include "server.h"

namespace gdb {

struct ServeOptions {
  uint16_t port = 0;  // 0: any free port; the log line names the one taken
  // Halted at the reset vector until the debugger connects. Otherwise the board runs from reset and
  // halts when the debugger connects, as a probe attaching to a running chip.
  bool waitForDebugger = true;
};

// Listens on 127.0.0.1 only, logs "vboard: waiting for GDB on 127.0.0.1:PORT", serves one
// connection and returns how it ended. Throws std::system_error when the port cannot be bound.
SessionEnd serveBoard(vboard::Board& board, ServeOptions const& options, std::ostream& log);

}  // namespace gdb
