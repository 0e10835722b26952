#include "remote_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// Memory requests stay well inside every server's packet size (ours 4096, OpenOCD's 16383).
constexpr uint32_t kReadChunk = 1024;
constexpr uint32_t kWriteChunk = 1024;

bool IsErrorReply(std::string const& reply) {
  return reply.size() == 3 && reply[0] == 'E' && gdb::parseHexNumber(reply.substr(1)).has_value();
}

std::string Hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

uint32_t LittleEndian(uint8_t const* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

char const* KindName(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Refused: return "refused";
    case Error::Kind::Closed: return "closed";
    case Error::Kind::Malformed: return "malformed reply";
    case Error::Kind::Timeout: return "time limit";
    case Error::Kind::Rejected: return "rejected";
  }
  return "?";
}

RemoteTarget RemoteTarget::Connect(std::string const& host, uint16_t port, Duration replyLimit) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw Error(Error::Kind::Refused, "'" + host + "' is not an IPv4 address");
  }
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(Error::Kind::Refused, std::string("socket: ") + std::strerror(errno));
  RemoteTarget target(fd, replyLimit);
  std::string const where = host + ":" + std::to_string(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw Error(Error::Kind::Refused, "no GDB server at " + where + ": " + std::strerror(errno));
  }
  int const noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

  std::string const supported = target.Request("qSupported:swbreak+;hwbreakpoint+");
  if (supported.find("QStartNoAckMode+") != std::string::npos && target.Request("QStartNoAckMode") == "OK") {
    target._acknowledging = false;
  }
  // Both servers halt the core when a debugger attaches; '?' says why it is stopped.
  target._lastStop = target.ParseStop(target.Request("?"), {});
  return target;
}

RemoteTarget::RemoteTarget(int fd, Duration replyLimit) : _fd(fd), _replyLimit(replyLimit) {}

RemoteTarget::RemoteTarget(RemoteTarget&& other) noexcept
    : _fd(other._fd),
      _replyLimit(other._replyLimit),
      _acknowledging(other._acknowledging),
      _running(other._running),
      _lastRequest(std::move(other._lastRequest)),
      _pendingConsole(std::move(other._pendingConsole)),
      _lastStop(std::move(other._lastStop)),
      _decoder(other._decoder),
      _unread(std::move(other._unread)) {
  other._fd = -1;
}

RemoteTarget::~RemoteTarget() {
  if (_fd >= 0) ::close(_fd);
}

void RemoteTarget::Fail(Error::Kind kind, std::string const& what) {
  // After a failure the stream's state is unknown: nothing more is sent on it.
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  throw Error(kind, what);
}

void RemoteTarget::RequireHalted(char const* what) const {
  if (_running) throw std::logic_error(std::string(what) + " needs a halted core; call Halt or WaitStop first");
}

void RemoteTarget::SendRaw(std::string_view bytes) {
  if (_fd < 0) throw Error(Error::Kind::Closed, "the connection to the GDB server is closed");
  while (!bytes.empty()) {
    ssize_t const sent = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) Fail(Error::Kind::Closed, std::string("the GDB server closed the connection: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RemoteTarget::Send(std::string_view payload) {
  _lastRequest = std::string(payload.substr(0, 40));
  SendRaw(gdb::encodePacket(payload));
}

std::optional<std::string> RemoteTarget::Receive(Clock::time_point deadline) {
  for (;;) {
    while (!_unread.empty()) {
      char const byte = _unread.front();
      _unread.erase(0, 1);
      auto frame = _decoder.feed(byte);
      if (!frame) continue;
      switch (frame->kind) {
        case gdb::Frame::Kind::Packet:
          if (_acknowledging) SendRaw("+");
          return std::move(frame->payload);
        case gdb::Frame::Kind::Corrupt:
          Fail(Error::Kind::Malformed, "a reply to '" + _lastRequest + "' with a bad checksum or cut short");
        case gdb::Frame::Kind::Oversized:
          Fail(Error::Kind::Malformed, "a reply to '" + _lastRequest + "' longer than " + std::to_string(gdb::kMaxPayload) + " bytes");
        case gdb::Frame::Kind::Nak:
          Fail(Error::Kind::Malformed, "the server refused the request '" + _lastRequest + "' as garbled");
        case gdb::Frame::Kind::Ack:
        case gdb::Frame::Kind::Interrupt:
          break;
      }
    }
    auto const left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{_fd, POLLIN, 0};
    timespec const wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    int const polled = ::ppoll(&ready, 1, &wait, nullptr);
    if (polled < 0 && errno != EINTR) Fail(Error::Kind::Closed, std::string("poll: ") + std::strerror(errno));
    if (polled <= 0) continue;
    char buffer[4096];
    ssize_t const count = ::recv(_fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) Fail(Error::Kind::Closed, "the GDB server closed the connection (after '" + _lastRequest + "')");
    _unread.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string RemoteTarget::Request(std::string_view payload, std::string* console) {
  RequireHalted("a request");
  Send(payload);
  auto const deadline = Clock::now() + _replyLimit;
  for (;;) {
    auto reply = Receive(deadline);
    if (!reply) {
      Fail(Error::Kind::Timeout, "no reply to '" + _lastRequest + "' within " + std::to_string(_replyLimit.count()) + " ms");
    }
    // Monitor output: "O" and hex text; a lone "OK" is the end of the command.
    if (console && reply->size() > 1 && (*reply)[0] == 'O' && *reply != "OK") {
      auto const text = gdb::fromHex(std::string_view(*reply).substr(1));
      if (!text) Fail(Error::Kind::Malformed, "console output that is not hex: '" + reply->substr(0, 40) + "'");
      *console += *text;
      continue;
    }
    return std::move(*reply);
  }
}

void RemoteTarget::RequestOk(std::string_view payload) {
  std::string const reply = Request(payload);
  if (reply == "OK") return;
  std::string const what = std::string(payload.substr(0, 40));
  if (reply.empty()) throw Error(Error::Kind::Rejected, "the server does not support '" + what + "'");
  if (IsErrorReply(reply)) throw Error(Error::Kind::Rejected, "the server refused '" + what + "': " + reply);
  Fail(Error::Kind::Malformed, "reply '" + reply.substr(0, 40) + "' to '" + what + "' (expected OK)");
}

Stop RemoteTarget::ParseStop(std::string const& reply, std::string console) const {
  Stop stop;
  stop.reply = reply;
  stop.console = std::move(console);
  bool const shaped = reply.size() >= 3 && std::string_view("STWX").find(reply[0]) != std::string_view::npos;
  auto const signal = shaped ? gdb::parseHexNumber(reply.substr(1, 2)) : std::nullopt;
  if (!signal) throw Error(Error::Kind::Malformed, "'" + reply.substr(0, 40) + "' is not a stop reply");
  stop.signal = *signal;
  if (reply[0] == 'T') {
    for (auto field : gdb::split(std::string_view(reply).substr(3), ';')) {
      if (field.empty()) continue;
      auto const colon = field.find(':');
      stop.fields[std::string(field.substr(0, colon))] =
          colon == std::string_view::npos ? std::string() : std::string(field.substr(colon + 1));
    }
  }
  return stop;
}

Stop RemoteTarget::Halt() {
  if (!_running) return _lastStop;
  SendRaw("\x03");
  _lastRequest = "interrupt";
  auto stop = WaitStop(_replyLimit);
  if (!stop) Fail(Error::Kind::Timeout, "the core did not halt within " + std::to_string(_replyLimit.count()) + " ms of the interrupt");
  return *stop;
}

void RemoteTarget::Continue() {
  RequireHalted("continue");
  Send("c");
  _running = true;
}

std::optional<Stop> RemoteTarget::WaitStop(std::chrono::microseconds limit) {
  if (!_running) throw std::logic_error("WaitStop on a halted core");
  auto const deadline = Clock::now() + limit;
  for (;;) {
    auto reply = Receive(deadline);
    if (!reply) return std::nullopt;
    if (reply->size() > 1 && (*reply)[0] == 'O' && *reply != "OK") {
      auto const text = gdb::fromHex(std::string_view(*reply).substr(1));
      if (!text) Fail(Error::Kind::Malformed, "console output that is not hex: '" + reply->substr(0, 40) + "'");
      _pendingConsole += *text;
      continue;
    }
    try {
      _lastStop = ParseStop(*reply, std::move(_pendingConsole));
    } catch (Error const& error) {
      Fail(error.kind(), error.what());
    }
    _pendingConsole.clear();
    _running = false;
    return _lastStop;
  }
}

Stop RemoteTarget::Step() {
  std::string console;
  std::string const reply = Request("s", &console);
  try {
    _lastStop = ParseStop(reply, std::move(console));
  } catch (Error const& error) {
    Fail(error.kind(), error.what());
  }
  return _lastStop;
}

std::vector<uint8_t> RemoteTarget::ReadMemory(uint32_t address, uint32_t length) {
  std::vector<uint8_t> bytes;
  bytes.reserve(length);
  while (bytes.size() < length) {
    uint32_t const at = address + static_cast<uint32_t>(bytes.size());
    uint32_t const ask = std::min<uint32_t>(kReadChunk, length - static_cast<uint32_t>(bytes.size()));
    std::string const request = "m" + Hex32(at) + "," + Hex32(ask);
    std::string const reply = Request(request);
    if (IsErrorReply(reply)) throw Error(Error::Kind::Rejected, "the server cannot read 0x" + Hex32(at) + ": " + reply);
    auto const data = gdb::fromHex(reply);
    // A shorter reply is allowed (the rest is asked for again); an empty or longer one is not.
    if (!data || data->empty() || data->size() > ask) {
      Fail(Error::Kind::Malformed, "reply '" + reply.substr(0, 40) + "' to '" + request + "' is not " + std::to_string(ask) + " bytes of hex");
    }
    bytes.insert(bytes.end(), data->begin(), data->end());
  }
  return bytes;
}

uint32_t RemoteTarget::ReadWord(uint32_t address) { return LittleEndian(ReadMemory(address, 4).data()); }

void RemoteTarget::WriteMemory(uint32_t address, std::vector<uint8_t> const& bytes) {
  for (std::size_t done = 0; done < bytes.size(); done += kWriteChunk) {
    std::size_t const count = std::min<std::size_t>(kWriteChunk, bytes.size() - done);
    std::string const data(reinterpret_cast<char const*>(bytes.data() + done), count);
    RequestOk("M" + Hex32(address + static_cast<uint32_t>(done)) + "," + Hex32(static_cast<uint32_t>(count)) + ":" + gdb::toHex(data));
  }
}

void RemoteTarget::WriteWord(uint32_t address, uint32_t value) {
  WriteMemory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 24)});
}

uint32_t RemoteTarget::ReadRegister(unsigned number) {
  std::string const reply = Request("p" + Hex32(number));
  if (IsErrorReply(reply) || reply.empty()) throw Error(Error::Kind::Rejected, "the server cannot read register " + std::to_string(number));
  auto const bytes = gdb::fromHex(reply);
  if (!bytes || bytes->size() != 4) Fail(Error::Kind::Malformed, "register " + std::to_string(number) + " reads '" + reply.substr(0, 40) + "'");
  return LittleEndian(reinterpret_cast<uint8_t const*>(bytes->data()));
}

void RemoteTarget::WriteRegister(unsigned number, uint32_t value) {
  RequestOk("P" + Hex32(number) + "=" + gdb::wordToHex(value, 4));
}

std::vector<uint32_t> RemoteTarget::ReadCoreRegisters() {
  std::string const reply = Request("g");
  if (IsErrorReply(reply)) throw Error(Error::Kind::Rejected, "the server cannot read the registers: " + reply);
  // Register values the server does not have are "xx": only the core's own must be there.
  auto const bytes = gdb::fromHex(std::string_view(reply).substr(0, 8 * kCoreRegisters));
  if (!bytes || bytes->size() != 4 * kCoreRegisters) Fail(Error::Kind::Malformed, "the register file reads '" + reply.substr(0, 40) + "...'");
  std::vector<uint32_t> values;
  for (unsigned n = 0; n < kCoreRegisters; ++n) values.push_back(LittleEndian(reinterpret_cast<uint8_t const*>(bytes->data()) + 4 * n));
  return values;
}

// Hardware breakpoints: code in flash cannot take a software one on the chip.
void RemoteTarget::InsertBreakpoint(uint32_t address) { RequestOk("Z1," + Hex32(address) + ",2"); }
void RemoteTarget::RemoveBreakpoint(uint32_t address) { RequestOk("z1," + Hex32(address) + ",2"); }

void RemoteTarget::InsertWatchpoint(Watch kind, uint32_t address, uint32_t length) {
  RequestOk("Z" + std::to_string(static_cast<int>(kind)) + "," + Hex32(address) + "," + Hex32(length));
}

void RemoteTarget::RemoveWatchpoint(Watch kind, uint32_t address, uint32_t length) {
  RequestOk("z" + std::to_string(static_cast<int>(kind)) + "," + Hex32(address) + "," + Hex32(length));
}

std::optional<std::string> RemoteTarget::Monitor(std::string const& command) {
  std::string console;
  std::string const reply = Request("qRcmd," + gdb::toHex(command), &console);
  if (reply.empty()) return std::nullopt;
  if (IsErrorReply(reply)) throw Error(Error::Kind::Rejected, "monitor " + command + " failed: " + reply + (console.empty() ? "" : ": " + console));
  if (reply != "OK") {
    // Some servers answer with the output itself as hex.
    auto const text = gdb::fromHex(reply);
    if (!text) Fail(Error::Kind::Malformed, "reply '" + reply.substr(0, 40) + "' to monitor " + command);
    console += *text;
  }
  return console;
}

bool RemoteTarget::ResetHalt() {
  if (!Monitor("reset halt")) return false;
  // The registers changed under the server's feet: ask why the core is stopped now.
  _lastStop = ParseStop(Request("?"), {});
  return true;
}

void RemoteTarget::Detach() {
  if (_running) Halt();
  Request("D");
  ::close(_fd);
  _fd = -1;
}

}  // namespace remote
