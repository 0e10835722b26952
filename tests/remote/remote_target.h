#pragma once
// A debug target reached through the GDB remote serial protocol: the virtual board's server
// (vboard --gdb) or OpenOCD's on a real board. Everything it does is what a probe can do: halt,
// run, step, read and write memory and core registers, breakpoints and watchpoints, monitor
// commands. Every wait is bounded; every way a server can fail is an Error with its kind.

#include <chrono>
#include <cstddef>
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
  Error(Kind kind, std::string const& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

char const* kindName(Error::Kind kind);

// Remote register numbers of the M-profile core, the same on both servers.
enum CoreRegister : unsigned { R0 = 0, R1 = 1, R2 = 2, R3 = 3, Sp = 13, Lr = 14, Pc = 15, Xpsr = 16 };
constexpr std::size_t kCoreRegisters = 17;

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
  static RemoteTarget connect(std::string const& host, uint16_t port, Duration replyLimit = std::chrono::seconds(5));

  RemoteTarget(RemoteTarget&& other) noexcept;
  RemoteTarget& operator=(RemoteTarget&&) = delete;
  RemoteTarget(RemoteTarget const&) = delete;
  RemoteTarget& operator=(RemoteTarget const&) = delete;
  ~RemoteTarget();

  bool running() const { return running_; }

  // Stops a running core (the interrupt byte) and returns its stop; a halted core's last stop.
  Stop halt();
  // Lets the core run; waitStop collects the stop.
  void resume();
  // The stop of a running core, or nullopt when it still runs after `limit`.
  std::optional<Stop> waitStop(std::chrono::microseconds limit);
  Stop step();

  std::vector<uint8_t> readMemory(uint32_t address, uint32_t length);
  uint32_t readWord(uint32_t address);
  void writeMemory(uint32_t address, std::vector<uint8_t> const& bytes);
  void writeWord(uint32_t address, uint32_t value);

  uint32_t readRegister(unsigned number);
  void writeRegister(unsigned number, uint32_t value);
  // r0 to xPSR in one request.
  std::vector<uint32_t> readCoreRegisters();

  void insertBreakpoint(uint32_t address);
  void removeBreakpoint(uint32_t address);
  void insertWatchpoint(Watch kind, uint32_t address, uint32_t length);
  void removeWatchpoint(Watch kind, uint32_t address, uint32_t length);

  // `monitor COMMAND`: its output, or nullopt when the server has no monitor commands at all.
  std::optional<std::string> monitor(std::string const& command);
  // "monitor reset halt": false when the server has no monitor commands; the core is then as it was.
  bool resetHalt();

  // Lets go of the target (it runs on, without the breakpoints this session left).
  void detach();

 private:
  explicit RemoteTarget(int fd, Duration replyLimit);
  void sendRaw(std::string_view bytes);
  void send(std::string_view payload);
  // The next packet's payload, waiting until `deadline`; nullopt on time out.
  std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline);
  // Sends and waits for the reply, collecting 'O' output into *console.
  std::string request(std::string_view payload, std::string* console = nullptr);
  // A request whose reply must be "OK".
  void requestOk(std::string_view payload);
  Stop parseStop(std::string const& reply, std::string console) const;
  [[noreturn]] void fail(Error::Kind kind, std::string const& what);
  void requireHalted(char const* what) const;

  int fd_;
  Duration replyLimit_;
  bool acknowledging_ = true;
  bool running_ = false;
  std::string lastRequest_;
  std::string pendingConsole_;
  Stop lastStop_;
  gdb::FrameDecoder decoder_;
  std::string unread_;  // bytes received and not yet decoded
};

}  // namespace remote
