#pragma once
// GDB remote serial protocol server for one debugger connection to a Target: framing and
// acknowledgements, the target description, registers, memory, breakpoints and watchpoints, step and
// continue with Ctrl-C, monitor commands, detach and kill (in extended mode kill and run reset the
// target and the session goes on), and the questions lldb asks. Single-threaded: the session reads
// the socket itself while the target runs, to see the interrupt byte.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet.h"
#include "target.h"

namespace gdb {

// Owns one file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(FileDescriptor const&) = delete;
  FileDescriptor& operator=(FileDescriptor const&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// A TCP listening socket on the loopback address only: the protocol has no authentication, so
// nothing off this machine may reach the debug port.
class Listener {
 public:
  // Port 0 picks a free port. Throws std::system_error when the port cannot be bound.
  explicit Listener(uint16_t port);
  uint16_t port() const { return port_; }
  // Blocks until a debugger connects.
  FileDescriptor accept();
  // True when a debugger is waiting to be accepted.
  bool connectionPending() const;
  int fd() const { return socket_.get(); }

 private:
  FileDescriptor socket_;
  uint16_t port_ = 0;
};

enum class SessionEnd : uint8_t {
  Detached,      // 'D': the debugger let go; the target may run on
  Killed,        // 'k': the debugger ended the program
  Disconnected,  // the connection closed or failed
  Silent,        // the peer sent nothing: it closed, or the session's silence limit passed
};

class Session {
 public:
  // Speaks over a connected stream socket; the target is halted when the session starts. A peer that
  // closes without a byte (a port probe), or sends nothing within `silenceLimitMs`, is dropped: a
  // stray connection must not hold the only session. Further clients of `others`, while this
  // session lasts, are told so at once; they never hold up the session.
  Session(FileDescriptor connection, Target& target, int silenceLimitMs = -1, Listener* others = nullptr);
  SessionEnd run();

 private:
  enum class Action : uint8_t { Continue, Detach, Kill };

  // The next frame among the bytes already read, if they complete one.
  std::optional<Frame> decodePending();
  // Reads what the peer sent, waiting for at least one byte; false when the connection is gone.
  bool readMore();
  // Waits until the peer sent something (true) or the wait ends (false), refusing other clients.
  bool waitForPeer(int timeoutMs);
  void refuseOthers();
  // Reads and drops what refused clients sent, and closes those that are done or out of time.
  // `ready` holds the poll results for refused_, in its order.
  void serviceRefused(pollfd const* ready);
  // Next frame from the peer, waiting for it; false when the connection is gone.
  bool receive(Frame& frame);
  // Polls without blocking; true when the peer sent the interrupt byte or disconnected.
  bool interruptPending();
  void sendRaw(std::string_view bytes);
  void sendPacket(std::string_view payload);

  Action dispatch(std::string const& packet);
  std::string handle(std::string const& packet);
  std::string handleQuery(std::string_view packet);
  std::string handleVerbose(std::string_view packet);
  std::string readRegisters();
  std::string writeRegisters(std::string_view hex);
  std::string readOneRegister(std::string_view number);
  std::string writeOneRegister(std::string_view assignment);
  std::string readMemory(std::string_view arguments);
  std::string writeMemory(std::string_view arguments, bool binary);
  std::string changeBreakpoint(std::string_view arguments, bool insert);
  std::string readFeatures(std::string_view annex);
  std::string monitor(std::string_view hexCommand);
  std::string execute(bool step, std::string_view address);
  // "bs" and "bc": a step or a continue backwards, on a target that keeps a history.
  std::string executeBackwards(std::string const& packet);
  std::string executeVCont(std::string_view actions);
  std::string memoryRegionInfo(std::string_view address);
  // A system reset that leaves the core halted at the reset vector.
  void restart();
  // Runs the target until the debugger sends anything (a running chip that the next request halts).
  void runUntilNextRequest();
  // True when the peer sent more than acknowledgements, or left.
  bool requestPending();
  std::string stopReply(Stop const& stop) const;

  FileDescriptor connection_;
  Target& target_;
  FrameDecoder decoder_;
  std::string pending_;  // bytes read from the socket; those from pendingAt_ on are not decoded yet
  std::size_t pendingAt_ = 0;
  std::string lastPacket_;
  std::string lastStopReply_ = "S05";
  bool acknowledging_ = true;
  bool extended_ = false;       // '!': kill and run reset the board and the session goes on
  bool runAfterReply_ = false;  // `monitor reset`: the board runs once the reply is out
  bool connected_ = true;
  bool heard_ = false;  // the peer sent at least one byte
  bool silent_ = false;
  int silenceLimitMs_;
  Listener* others_;
  // A refused client has had its answer; it stays open only until it closes or its time is up, so
  // that closing it does not reset the connection before the answer was read.
  struct Refused {
    FileDescriptor connection;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Refused> refused_;
  std::vector<pollfd> polled_;  // kept between waits: a wait allocates nothing
};

}  // namespace gdb
