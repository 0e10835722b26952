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

bool isErrorReply(std::string const& reply) {
  return reply.size() == 3 && reply[0] == 'E' && gdb::parseHexNumber(reply.substr(1)).has_value();
}

std::string hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

uint32_t littleEndian(uint8_t const* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace

char const* kindName(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Refused: return "refused";
    case Error::Kind::Closed: return "closed";
    case Error::Kind::Malformed: return "malformed reply";
    case Error::Kind::Timeout: return "time limit";
    case Error::Kind::Rejected: return "rejected";
  }
  return "?";
}

RemoteTarget RemoteTarget::connect(std::string const& host, uint16_t port, Duration replyLimit) {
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

  std::string const supported = target.request("qSupported:swbreak+;hwbreakpoint+");
  if (supported.find("QStartNoAckMode+") != std::string::npos && target.request("QStartNoAckMode") == "OK") {
    target.acknowledging_ = false;
  }
  // Both servers halt the core when a debugger attaches; '?' says why it is stopped.
  target.lastStop_ = target.parseStop(target.request("?"), {});
  return target;
}

RemoteTarget::RemoteTarget(int fd, Duration replyLimit) : fd_(fd), replyLimit_(replyLimit) {}

RemoteTarget::RemoteTarget(RemoteTarget&& other) noexcept
    : fd_(other.fd_),
      replyLimit_(other.replyLimit_),
      acknowledging_(other.acknowledging_),
      running_(other.running_),
      lastRequest_(std::move(other.lastRequest_)),
      pendingConsole_(std::move(other.pendingConsole_)),
      lastStop_(std::move(other.lastStop_)),
      decoder_(other.decoder_),
      unread_(std::move(other.unread_)) {
  other.fd_ = -1;
}

RemoteTarget::~RemoteTarget() {
  if (fd_ >= 0) ::close(fd_);
}

void RemoteTarget::fail(Error::Kind kind, std::string const& what) {
  // After a failure the stream's state is unknown: nothing more is sent on it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  throw Error(kind, what);
}

void RemoteTarget::requireHalted(char const* what) const {
  if (running_) throw std::logic_error(std::string(what) + " needs a halted core; call Halt or WaitStop first");
}

void RemoteTarget::sendRaw(std::string_view bytes) {
  if (fd_ < 0) throw Error(Error::Kind::Closed, "the connection to the GDB server is closed");
  while (!bytes.empty()) {
    ssize_t const sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail(Error::Kind::Closed, std::string("the GDB server closed the connection: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RemoteTarget::send(std::string_view payload) {
  lastRequest_ = std::string(payload.substr(0, 40));
  sendRaw(gdb::encodePacket(payload));
}

std::optional<std::string> RemoteTarget::receive(Clock::time_point deadline) {
  for (;;) {
    while (!unread_.empty()) {
      char const byte = unread_.front();
      unread_.erase(0, 1);
      auto frame = decoder_.feed(byte);
      if (!frame) continue;
      switch (frame->kind) {
        case gdb::Frame::Kind::Packet:
          if (acknowledging_) sendRaw("+");
          return std::move(frame->payload);
        case gdb::Frame::Kind::Corrupt:
          fail(Error::Kind::Malformed, "a reply to '" + lastRequest_ + "' with a bad checksum or cut short");
        case gdb::Frame::Kind::Oversized:
          fail(Error::Kind::Malformed, "a reply to '" + lastRequest_ + "' longer than " + std::to_string(gdb::kMaxPayload) + " bytes");
        case gdb::Frame::Kind::Nak:
          fail(Error::Kind::Malformed, "the server refused the request '" + lastRequest_ + "' as garbled");
        case gdb::Frame::Kind::Ack:
        case gdb::Frame::Kind::Interrupt:
          break;
      }
    }
    auto const left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd_, POLLIN, 0};
    timespec const wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    int const polled = ::ppoll(&ready, 1, &wait, nullptr);
    if (polled < 0 && errno != EINTR) fail(Error::Kind::Closed, std::string("poll: ") + std::strerror(errno));
    if (polled <= 0) continue;
    char buffer[4096];
    ssize_t const count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) fail(Error::Kind::Closed, "the GDB server closed the connection (after '" + lastRequest_ + "')");
    unread_.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string RemoteTarget::request(std::string_view payload, std::string* console) {
  requireHalted("a request");
  send(payload);
  auto const deadline = Clock::now() + replyLimit_;
  for (;;) {
    auto reply = receive(deadline);
    if (!reply) {
      fail(Error::Kind::Timeout, "no reply to '" + lastRequest_ + "' within " + std::to_string(replyLimit_.count()) + " ms");
    }
    // Monitor output: "O" and hex text; a lone "OK" is the end of the command.
    if (console && reply->size() > 1 && (*reply)[0] == 'O' && *reply != "OK") {
      auto const text = gdb::fromHex(std::string_view(*reply).substr(1));
      if (!text) fail(Error::Kind::Malformed, "console output that is not hex: '" + reply->substr(0, 40) + "'");
      *console += *text;
      continue;
    }
    return std::move(*reply);
  }
}

void RemoteTarget::requestOk(std::string_view payload) {
  std::string const reply = request(payload);
  if (reply == "OK") return;
  std::string const what = std::string(payload.substr(0, 40));
  if (reply.empty()) throw Error(Error::Kind::Rejected, "the server does not support '" + what + "'");
  if (isErrorReply(reply)) throw Error(Error::Kind::Rejected, "the server refused '" + what + "': " + reply);
  fail(Error::Kind::Malformed, "reply '" + reply.substr(0, 40) + "' to '" + what + "' (expected OK)");
}

Stop RemoteTarget::parseStop(std::string const& reply, std::string console) const {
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

Stop RemoteTarget::halt() {
  if (!running_) return lastStop_;
  sendRaw("\x03");
  lastRequest_ = "interrupt";
  auto stop = waitStop(replyLimit_);
  if (!stop) fail(Error::Kind::Timeout, "the core did not halt within " + std::to_string(replyLimit_.count()) + " ms of the interrupt");
  return *stop;
}

void RemoteTarget::resume() {
  requireHalted("continue");
  send("c");
  running_ = true;
}

std::optional<Stop> RemoteTarget::waitStop(std::chrono::microseconds limit) {
  if (!running_) throw std::logic_error("WaitStop on a halted core");
  auto const deadline = Clock::now() + limit;
  for (;;) {
    auto reply = receive(deadline);
    if (!reply) return std::nullopt;
    if (reply->size() > 1 && (*reply)[0] == 'O' && *reply != "OK") {
      auto const text = gdb::fromHex(std::string_view(*reply).substr(1));
      if (!text) fail(Error::Kind::Malformed, "console output that is not hex: '" + reply->substr(0, 40) + "'");
      pendingConsole_ += *text;
      continue;
    }
    try {
      lastStop_ = parseStop(*reply, std::move(pendingConsole_));
    } catch (Error const& error) {
      fail(error.kind(), error.what());
    }
    pendingConsole_.clear();
    running_ = false;
    return lastStop_;
  }
}

Stop RemoteTarget::step() {
  std::string console;
  std::string const reply = request("s", &console);
  try {
    lastStop_ = parseStop(reply, std::move(console));
  } catch (Error const& error) {
    fail(error.kind(), error.what());
  }
  return lastStop_;
}

std::vector<uint8_t> RemoteTarget::readMemory(uint32_t address, uint32_t length) {
  std::vector<uint8_t> bytes;
  bytes.reserve(length);
  while (bytes.size() < length) {
    uint32_t const at = address + static_cast<uint32_t>(bytes.size());
    uint32_t const ask = std::min<uint32_t>(kReadChunk, length - static_cast<uint32_t>(bytes.size()));
    std::string const command = "m" + hex32(at) + "," + hex32(ask);
    std::string const reply = request(command);
    if (isErrorReply(reply)) throw Error(Error::Kind::Rejected, "the server cannot read 0x" + hex32(at) + ": " + reply);
    auto const data = gdb::fromHex(reply);
    // A shorter reply is allowed (the rest is asked for again); an empty or longer one is not.
    if (!data || data->empty() || data->size() > ask) {
      fail(Error::Kind::Malformed, "reply '" + reply.substr(0, 40) + "' to '" + command + "' is not " + std::to_string(ask) + " bytes of hex");
    }
    bytes.insert(bytes.end(), data->begin(), data->end());
  }
  return bytes;
}

uint32_t RemoteTarget::readWord(uint32_t address) { return littleEndian(readMemory(address, 4).data()); }

void RemoteTarget::writeMemory(uint32_t address, std::vector<uint8_t> const& bytes) {
  for (std::size_t done = 0; done < bytes.size(); done += kWriteChunk) {
    std::size_t const count = std::min<std::size_t>(kWriteChunk, bytes.size() - done);
    std::string const data(reinterpret_cast<char const*>(bytes.data() + done), count);
    requestOk("M" + hex32(address + static_cast<uint32_t>(done)) + "," + hex32(static_cast<uint32_t>(count)) + ":" + gdb::toHex(data));
  }
}

void RemoteTarget::writeWord(uint32_t address, uint32_t value) {
  writeMemory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 24)});
}

uint32_t RemoteTarget::readRegister(unsigned number) {
  std::string const reply = request("p" + hex32(number));
  if (isErrorReply(reply) || reply.empty()) throw Error(Error::Kind::Rejected, "the server cannot read register " + std::to_string(number));
  auto const bytes = gdb::fromHex(reply);
  if (!bytes || bytes->size() != 4) fail(Error::Kind::Malformed, "register " + std::to_string(number) + " reads '" + reply.substr(0, 40) + "'");
  return littleEndian(reinterpret_cast<uint8_t const*>(bytes->data()));
}

void RemoteTarget::writeRegister(unsigned number, uint32_t value) {
  requestOk("P" + hex32(number) + "=" + gdb::wordToHex(value, 4));
}

std::vector<uint32_t> RemoteTarget::readCoreRegisters() {
  std::string const reply = request("g");
  if (isErrorReply(reply)) throw Error(Error::Kind::Rejected, "the server cannot read the registers: " + reply);
  // Register values the server does not have are "xx": only the core's own must be there.
  auto const bytes = gdb::fromHex(std::string_view(reply).substr(0, 8 * kCoreRegisters));
  if (!bytes || bytes->size() != 4 * kCoreRegisters) fail(Error::Kind::Malformed, "the register file reads '" + reply.substr(0, 40) + "...'");
  std::vector<uint32_t> values;
  for (std::size_t n = 0; n < kCoreRegisters; ++n) values.push_back(littleEndian(reinterpret_cast<uint8_t const*>(bytes->data()) + 4 * n));
  return values;
}

// Hardware breakpoints: code in flash cannot take a software one on the chip.
void RemoteTarget::insertBreakpoint(uint32_t address) { requestOk("Z1," + hex32(address) + ",2"); }
void RemoteTarget::removeBreakpoint(uint32_t address) { requestOk("z1," + hex32(address) + ",2"); }

void RemoteTarget::insertWatchpoint(Watch kind, uint32_t address, uint32_t length) {
  requestOk("Z" + std::to_string(static_cast<int>(kind)) + "," + hex32(address) + "," + hex32(length));
}

void RemoteTarget::removeWatchpoint(Watch kind, uint32_t address, uint32_t length) {
  requestOk("z" + std::to_string(static_cast<int>(kind)) + "," + hex32(address) + "," + hex32(length));
}

std::optional<std::string> RemoteTarget::monitor(std::string const& command) {
  std::string console;
  std::string const reply = request("qRcmd," + gdb::toHex(command), &console);
  if (reply.empty()) return std::nullopt;
  if (isErrorReply(reply)) throw Error(Error::Kind::Rejected, "monitor " + command + " failed: " + reply + (console.empty() ? "" : ": " + console));
  if (reply != "OK") {
    // Some servers answer with the output itself as hex.
    auto const text = gdb::fromHex(reply);
    if (!text) fail(Error::Kind::Malformed, "reply '" + reply.substr(0, 40) + "' to monitor " + command);
    console += *text;
  }
  return console;
}

bool RemoteTarget::resetHalt() {
  if (!monitor("reset halt")) return false;
  // The registers changed under the server's feet: ask why the core is stopped now.
  lastStop_ = parseStop(request("?"), {});
  return true;
}

void RemoteTarget::detach() {
  if (running_) halt();
  request("D");
  ::close(fd_);
  fd_ = -1;
}

}  // namespace remote
