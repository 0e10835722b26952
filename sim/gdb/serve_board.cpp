#include "serve_board.h"

#include <chrono>

#include "board_target.h"

namespace gdb {

namespace {

// Instructions between two looks for a connecting debugger.
constexpr uint64_t kConnectCheckInterval = 20000;

// Runs the board from where it is until a debugger connects (true) or the run ends first: at `end`,
// or at a trap, lockup or exit.
bool runUntilConnected(vboard::Board& board, Listener const& listener, vboard::Picoseconds end) {
  std::function<bool()> const connecting = [&listener] { return listener.connectionPending(); };
  while (board.now() < end) {
    vboard::RunResult const result = board.runUntil(connecting, end - board.now(), kConnectCheckInterval);
    if (result.reason == vboard::StopReason::Condition) return true;
    if (result.reason != vboard::StopReason::Limit) return false;
  }
  return false;
}

char const* howItEnded(SessionEnd end) {
  switch (end) {
    case SessionEnd::Detached:
      return "detached";
    case SessionEnd::Killed:
      return "killed the program";
    case SessionEnd::Disconnected:
      return "disconnected";
    case SessionEnd::Silent:
      return "sent nothing";
  }
  return "";
}

}  // namespace

ServeResult serveBoard(vboard::Board& board, ServeOptions const& options, std::ostream& log) {
  Listener listener(options.port);
  log << "vboard: waiting for GDB on 127.0.0.1:" << listener.port()
      << (options.waitForDebugger ? ", halted at the reset vector" : ", running") << std::endl;
  BoardTarget target(board, log);
  ServeResult result;
  double waitedRunning = 0;  // host time the board ran while no debugger was connected
  auto const runOn = [&](vboard::Picoseconds end) {
    auto const start = std::chrono::steady_clock::now();
    bool const connected = runUntilConnected(board, listener, end);
    waitedRunning += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return connected;
  };
  // Whether the board runs while no debugger is connected (to `runEnd`), or waits halted for one.
  bool runningOn = !options.waitForDebugger;
  vboard::Picoseconds runEnd = options.runTime;  // counted from reset, as a run without a debugger
  if (runningOn && !runOn(runEnd)) {
    log << "vboard: no debugger connected before the run ended" << std::endl;
    result.runSeconds = waitedRunning;
    result.runEnd = runEnd;
    return result;
  }
  for (;;) {
    FileDescriptor connection = listener.accept();
    board.debuggerAttached(true);
    SessionEnd const end = Session(std::move(connection), target, options.silenceLimitMs, &listener).run();
    board.debuggerAttached(false);
    if (end == SessionEnd::Silent) {
      log << "vboard: closed a connection that sent nothing" << std::endl;
      if (runningOn && !runOn(runEnd)) break;
      continue;
    }
    // A debugger that went away while the board ran could not take its breakpoints out.
    target.removeAll();
    log << "vboard: the debugger " << howItEnded(end) << std::endl;
    result.end = end;
    if (end == SessionEnd::Killed) {
      // After a trap the run ends as the trap ends it, with its status and outputs.
      if (board.lastTrap()) result.end = SessionEnd::Detached;
      break;
    }
    if (board.lastTrap() || board.exitStatus()) break;
    // As a probe's target, the board runs on and a debugger may connect again (halting it), for the
    // rest of the run: its --time, counted from reset with --gdb-no-wait, else from here.
    if (options.waitForDebugger) runEnd = board.now() + options.runTime;
    runningOn = true;
    log << "vboard: running on; a debugger may connect again on 127.0.0.1:" << listener.port() << std::endl;
    if (!runOn(runEnd)) break;
  }
  result.runSeconds = waitedRunning + target.runSeconds();
  if (runningOn) result.runEnd = runEnd;
  return result;
}

}  // namespace gdb
