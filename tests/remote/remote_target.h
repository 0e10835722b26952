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
#include <utility>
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

// The M-profile core's registers r0 to r15 and xPSR, by their place in readCoreRegisters. A target
// numbers them as its description (target.xml) says: QEMU's xPSR is its register 25, the board's 16.
enum CoreRegister : unsigned { R0 = 0, R1 = 1, R2 = 2, R3 = 3, Sp = 13, Lr = 14, Pc = 15, Xpsr = 16 };
constexpr std::size_t kCoreRegisters = 17;

// Console ('O') output kept for one stop or one monitor command: the latest text, so that a flood
// cannot grow the client without bound.
constexpr std::size_t kConsoleKept = 64 * 1024;

enum class Watch : uint8_t { Write = 2, Read = 3, Access = 4 };

struct Stop {
  std::string reply;  // "T05...", "S02", "W00", ...
  unsigned signal = 0;
  std::map<std::string, std::string> fields;  // "name:value;" pairs of a T reply
  std::string console;                        // the last kConsoleKept bytes of 'O' output before the stop
  std::size_t consoleDropped = 0;             // bytes of older output not kept
  // A watchpoint of this session stopped the core: named in the reply (watch:, rwatch:, awatch:) or,
  // for a server that names none, a SIGTRAP away from every breakpoint of the session.
  bool watchHit = false;
  bool exited() const { return !reply.empty() && (reply[0] == 'W' || reply[0] == 'X'); }
};

// What "monitor reset halt" did: `shown` only when the core's registers changed as a reset changes
// them; `how` names the command that reset it, or says why none was believed.
struct ResetResult {
  bool shown = false;
  std::string how;
};

class RemoteTarget {
 public:
  using Duration = std::chrono::milliseconds;

  // Connects to host:port (a numeric IPv4 address) and sets the session up (qSupported, no-ack mode
  // where offered, the register description where offered, the halt state). `replyLimit` bounds
  // the connection itself and each wait for a reply.
  static RemoteTarget connect(std::string const& host, uint16_t port, Duration replyLimit = std::chrono::seconds(5));

  RemoteTarget(RemoteTarget&& other) noexcept = default;
  RemoteTarget& operator=(RemoteTarget&&) = delete;
  RemoteTarget(RemoteTarget const&) = delete;
  RemoteTarget& operator=(RemoteTarget const&) = delete;

  bool running() const { return running_; }
  // False once the connection failed or was let go: every request then fails at once.
  bool connected() const { return socket_.fd >= 0; }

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

  // One register by 'p'/'P', or through the whole register file ('g'/'G') where the server does
  // not answer those (QEMU until it has been asked for its description).
  uint32_t readRegister(CoreRegister reg);
  void writeRegister(CoreRegister reg, uint32_t value);
  // r0 to xPSR in one request, indexed by CoreRegister.
  std::vector<uint32_t> readCoreRegisters();

  // A hardware breakpoint ('Z1', as code in flash needs on the chip), or a software one ('Z0') where
  // the server offers no other (QEMU).
  void insertBreakpoint(uint32_t address);
  void removeBreakpoint(uint32_t address);
  void insertWatchpoint(Watch kind, uint32_t address, uint32_t length);
  void removeWatchpoint(Watch kind, uint32_t address, uint32_t length);

  // `monitor COMMAND`: its output, or nullopt when the server has no monitor commands at all.
  std::optional<std::string> monitor(std::string const& command);
  // "monitor reset halt" (OpenOCD's, pyOCD's, the board's), then "monitor system_reset" (QEMU's),
  // each believed only when the core shows a reset: pc and sp, moved away before it, come back
  // changed. Without a shown reset the core is as it was.
  ResetResult resetHalt();

  // Lets go of the target (it runs on, without the breakpoints this session left).
  void detach();

 private:
  // The connection's file descriptor, closed with the target.
  struct Socket {
    int fd = -1;
    explicit Socket(int descriptor) : fd(descriptor) {}
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket() { close(); }
    void close();
  };
  struct RegisterPlace {
    unsigned number;     // in 'p' and 'P'
    std::size_t offset;  // bytes into the 'g' reply
  };

  explicit RemoteTarget(int fd, Duration replyLimit);
  // The core registers' numbers and places from target.xml and what it includes.
  void readDescription();
  std::string readFeatureFile(std::string const& annex);
  std::string readRegisterFile();
  uint32_t registerIn(std::string const& file, CoreRegister reg);
  // Where a stop is a watch hit that the server reported before the access took place (QEMU
  // stops at the accessing instruction): steps it, so the state is the one after the access, as
  // the chip's DWT shows it.
  void recogniseWatchHit(Stop& stop, bool stepped);
  Stop takeStop(std::string const& reply, std::string console, std::size_t dropped, bool stepped);
  // Adds 'O' output to `console` and returns true; false for a reply that is no console output.
  bool takeConsole(std::string const& reply, std::string& console, std::size_t& dropped);
  // Bytes of memory one 'm' or 'M' request carries, `overhead` the bytes of its command.
  uint32_t chunkBytes(std::size_t overhead) const;
  void sendRaw(std::string_view bytes);
  void send(std::string_view payload);
  // The next packet's payload, waiting until `deadline`; nullopt on time out.
  std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline);
  // Sends and waits for the reply, collecting 'O' output into *console (its latest kConsoleKept
  // bytes; *dropped counts the rest).
  std::string request(std::string_view payload, std::string* console = nullptr, std::size_t* dropped = nullptr);
  // A request whose reply must be "OK".
  void requestOk(std::string_view payload);
  Stop parseStop(std::string const& reply, std::string console) const;
  [[noreturn]] void fail(Error::Kind kind, std::string const& what);
  void requireHalted(char const* what) const;

  Socket socket_;
  Duration replyLimit_;
  bool acknowledging_ = true;
  bool running_ = false;
  std::size_t packetSize_ = 0;  // the largest packet the server takes, 0 when it did not say
  RegisterPlace registers_[kCoreRegisters];
  std::map<uint32_t, char> breakpoints_;                    // address, the Z type that set it
  std::vector<std::pair<uint32_t, uint32_t>> watchpoints_;  // address, length
  std::string lastRequest_;
  std::string pendingConsole_;
  std::size_t pendingDropped_ = 0;
  Stop lastStop_;
  gdb::FrameDecoder decoder_;
  std::string unread_;  // bytes received and not yet decoded
  std::size_t unreadAt_ = 0;
};

}  // namespace remote
