#pragma once
// GDB remote serial protocol server for one debugger connection to a Target: framing and
// acknowledgements, the target description, registers, memory, breakpoints and watchpoints, step and
// continue with Ctrl-C, monitor commands, detach and kill. Single-threaded: the session reads the
// socket itself while the target runs, to see the interrupt byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "packet.h"
#include "target.h"

namespace gdb {

// Owns one file descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : _fd(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : _fd(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(FileDescriptor const&) = delete;
  FileDescriptor& operator=(FileDescriptor const&) = delete;
  ~FileDescriptor();

  int Get() const { return _fd; }
  bool Valid() const { return _fd >= 0; }
  int Release();

 private:
  int _fd = -1;
};

// A TCP listening socket on the loopback address only: the protocol has no authentication, so
// nothing off this machine may reach the debug port.
class Listener {
 public:
  // Port 0 picks a free port. Throws std::system_error when the port cannot be bound.
  explicit Listener(uint16_t port);
  uint16_t Port() const { return _port; }
  // Blocks until a debugger connects.
  FileDescriptor Accept();
  // True when a debugger is waiting to be accepted.
  bool ConnectionPending() const;

 private:
  FileDescriptor _socket;
  uint16_t _port = 0;
};

enum class SessionEnd : uint8_t {
  Detached,      // 'D': the debugger let go; the target may run on
  Killed,        // 'k': the debugger ended the program
  Disconnected,  // the connection closed or failed
};

class Session {
 public:
  // Speaks over a connected stream socket; the target is halted when the session starts.
  Session(FileDescriptor connection, Target& target);
  SessionEnd Run();

 private:
  enum class Action : uint8_t { Continue, Detach, Kill };

  // The next frame among the bytes already read, if they complete one.
  std::optional<Frame> DecodePending();
  // Reads what the peer sent, waiting for at least one byte; false when the connection is gone.
  bool ReadMore();
  // Next frame from the peer, waiting for it; false when the connection is gone.
  bool Receive(Frame& frame);
  // Polls without blocking; true when the peer sent the interrupt byte or disconnected.
  bool InterruptPending();
  void SendRaw(std::string_view bytes);
  void SendPacket(std::string_view payload);

  Action Dispatch(std::string const& packet);
  std::string Handle(std::string const& packet);
  std::string HandleQuery(std::string_view packet);
  std::string HandleVerbose(std::string_view packet);
  std::string ReadRegisters();
  std::string WriteRegisters(std::string_view hex);
  std::string ReadOneRegister(std::string_view number);
  std::string WriteOneRegister(std::string_view assignment);
  std::string ReadMemory(std::string_view arguments);
  std::string WriteMemory(std::string_view arguments, bool binary);
  std::string ChangeBreakpoint(std::string_view arguments, bool insert);
  std::string ReadFeatures(std::string_view annex);
  std::string Monitor(std::string_view hexCommand);
  std::string Execute(bool step, std::string_view address);
  std::string ExecuteVCont(std::string_view actions);
  std::string StopReply(Stop const& stop) const;

  FileDescriptor _connection;
  Target& _target;
  FrameDecoder _decoder;
  std::string _pending;  // bytes read from the socket; those from _pendingAt on are not decoded yet
  std::size_t _pendingAt = 0;
  std::string _lastPacket;
  std::string _lastStopReply = "S05";
  bool _acknowledging = true;
  bool _connected = true;
};

}  // namespace gdb
