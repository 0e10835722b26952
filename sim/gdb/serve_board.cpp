#include "serve_board.h"

#include <chrono>

#include "board_target.h"

namespace gdb {

namespace {

// Instructions between two looks for a connecting debugger.
constexpr uint64_t kConnectCheckInterval = 20000;

// Runs the board from where it is until a debugger connects (true) or the run ends first.
bool runUntilConnected(vboard::Board& board, Listener const& listener, vboard::Picoseconds runTime) {
  std::function<bool()> const connecting = [&listener] { return listener.connectionPending(); };
  vboard::Picoseconds const end = runTime;  // counted from reset, as a run without a debugger
  while (board.now() < end) {
    vboard::RunResult const result = board.runUntil(connecting, end - board.now(), kConnectCheckInterval);
    if (result.reason == vboard::StopReason::Condition) return true;
    if (result.reason != vboard::StopReason::Limit) return false;
  }
  return false;
}

}  // namespace

ServeResult serveBoard(vboard::Board& board, ServeOptions const& options, std::ostream& log) {
  Listener listener(options.port);
  log << "vboard: waiting for GDB on 127.0.0.1:" << listener.port()
      << (options.waitForDebugger ? ", halted at the reset vector" : ", running") << std::endl;
  BoardTarget target(board, log);
  ServeResult result;
  if (!options.waitForDebugger) {
    auto const start = std::chrono::steady_clock::now();
    bool const connected = runUntilConnected(board, listener, options.runTime);
    result.runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!connected) {
      log << "vboard: no debugger connected before the run ended" << std::endl;
      return result;
    }
  }
  SessionEnd end = SessionEnd::Silent;
  while (end == SessionEnd::Silent) {
    end = Session(listener.accept(), target, options.silenceLimitMs, &listener).run();
    if (end == SessionEnd::Silent) log << "vboard: closed a connection that sent nothing" << std::endl;
  }
  // A debugger that went away while the board ran could not take its breakpoints out.
  target.removeAll();
  char const* const how = end == SessionEnd::Detached ? "detached" : end == SessionEnd::Killed ? "killed the program" : "disconnected";
  log << "vboard: the debugger " << how << std::endl;
  result.end = end;
  result.runSeconds += target.runSeconds();
  return result;
}

}  // namespace gdb
