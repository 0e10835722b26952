#include "serve_board.h"

#include "board_target.h"

namespace gdb {

SessionEnd serveBoard(vboard::Board& board, ServeOptions const& options, std::ostream& log) {
  Listener listener(options.port);
  log << "vboard: waiting for GDB on 127.0.0.1:" << listener.port()
      << (options.waitForDebugger ? ", halted at the reset vector" : ", running") << std::endl;
  BoardTarget target(board, log);
  if (!options.waitForDebugger) {
    target.resume([&listener] { return listener.connectionPending(); });
  }
  SessionEnd const end = Session(listener.accept(), target).run();
  // A debugger that went away while the board ran could not take its breakpoints out.
  target.removeAll();
  char const* const how = end == SessionEnd::Detached ? "detached" : end == SessionEnd::Killed ? "killed the program" : "disconnected";
  log << "vboard: the debugger " << how << std::endl;
  return end;
}

}  // namespace gdb
