#pragma once
// A debug target reached through the GDB remote serial protocol: the virtual board's server
// (vboard --gdb) or OpenOCD's on a real board. Everything it does is what a probe can do: halt,
// run, step, read and write memory and core registers, breakpoints and watchpoints, monitor
// commands. Every wait is bounded; every way a server can fail is an Error with its kind.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "packet.h"

namespace remote {

class Error : public std::runtime_error {
 public:
  enum class Kind : uint8_t {
    Refused,    // nobody listens at the address
    Closed,     // the server closed the connection
    Malformed,  // a reply that is not what the protocol allows (checksum, hex, length, shape)
    Timeout,    // no reply within the time limit
    Rejected,   // the server answered "Enn" or "" (not supported) to a request that needs it
  };
  Error(Kind kind, std::string const& what) : std::runtime_error(what), _kind(kind) {}
  Kind kind() const { return _kind; }

 private:
  Kind _kind;
};

char const* KindName(Error::Kind kind);

// Remote register numbers of the M-profile core, the same on both servers.
enum CoreRegister : unsigned { R0 = 0, R1 = 1, R2 = 2, R3 = 3, Sp = 13, Lr = 14, Pc = 15, Xpsr = 16 };
constexpr unsigned kCoreRegisters = 17;

struct Stop {
  std::string reply;  // "T05...", "S02", "W00", ...
  unsigned signal = 0;
  std::map<std::string, std::string> fields;  // "name:value;" pairs of a T reply
  std::string console;                        // 'O' output the server sent before the stop
  bool exited() const { return !reply.empty() && (reply[0] == 'W' || reply[0] == 'X'); }
};

enum class Watch : uint8_t { Write = 2, Read = 3, Access = 4 };

class RemoteTarget {
 public:
  using Duration = std::chrono::milliseconds;

  // Connects to host:port (a numeric IPv4 address) and sets the session up (qSupported, no-ack mode
  // where offered, the halt state). `replyLimit` bounds each wait for a reply.
  static RemoteTarget Connect(std::string const& host, uint16_t port, Duration replyLimit = std::chrono::seconds(5));

  RemoteTarget(RemoteTarget&& other) noexcept;
  RemoteTarget& operator=(RemoteTarget&&) = delete;
  RemoteTarget(RemoteTarget const&) = delete;
  RemoteTarget& operator=(RemoteTarget const&) = delete;
  ~RemoteTarget();

  bool running() const { return _running; }

  // Stops a running core (the interrupt byte) and returns its stop; a halted core's last stop.
  Stop Halt();
  // Lets the core run; WaitStop collects the stop.
  void Continue();
  // The stop of a running core, or nullopt when it still runs after `limit`.
  std::optional<Stop> WaitStop(std::chrono::microseconds limit);
  Stop Step();

  std::vector<uint8_t> ReadMemory(uint32_t address, uint32_t length);
  uint32_t ReadWord(uint32_t address);
  void WriteMemory(uint32_t address, std::vector<uint8_t> const& bytes);
  void WriteWord(uint32_t address, uint32_t value);

  uint32_t ReadRegister(unsigned number);
  void WriteRegister(unsigned number, uint32_t value);
  // r0 to xPSR in one request.
  std::vector<uint32_t> ReadCoreRegisters();

  void InsertBreakpoint(uint32_t address);
  void RemoveBreakpoint(uint32_t address);
  void InsertWatchpoint(Watch kind, uint32_t address, uint32_t length);
  void RemoveWatchpoint(Watch kind, uint32_t address, uint32_t length);

  // `monitor COMMAND`: its output, or nullopt when the server has no monitor commands at all.
  std::optional<std::string> Monitor(std::string const& command);
  // "monitor reset halt": false when the server has no monitor commands; the core is then as it was.
  bool ResetHalt();

  // Lets go of the target (it runs on, without the breakpoints this session left).
  void Detach();

 private:
  explicit RemoteTarget(int fd, Duration replyLimit);
  void SendRaw(std::string_view bytes);
  void Send(std::string_view payload);
  // The next packet's payload, waiting until `deadline`; nullopt on time out.
  std::optional<std::string> Receive(std::chrono::steady_clock::time_point deadline);
  // Sends and waits for the reply, collecting 'O' output into *console.
  std::string Request(std::string_view payload, std::string* console = nullptr);
  // A request whose reply must be "OK".
  void RequestOk(std::string_view payload);
  Stop ParseStop(std::string const& reply, std::string console) const;
  [[noreturn]] void Fail(Error::Kind kind, std::string const& what);
  void RequireHalted(char const* what) const;

  int _fd;
  Duration _replyLimit;
  bool _acknowledging = true;
  bool _running = false;
  std::string _lastRequest;
  std::string _pendingConsole;
  Stop _lastStop;
  gdb::FrameDecoder _decoder;
  std::string _unread;  // bytes received and not yet decoded
};

}  // namespace remote
