#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "registers.h"

namespace gdb {

namespace {

constexpr char kBadRequest[] = "E01";   // the packet's arguments do not parse or do not fit
constexpr char kTargetError[] = "E0e";  // well-formed, but the target refused (unmapped memory, ...)

// The most memory one 'm' reply carries: hex doubles it, and it must fit the debugger's buffer.
constexpr uint32_t kMaxMemoryRead = kMaxPayload / 2;
// Monitor output and description chunks per packet.
constexpr std::size_t kMaxChunk = kMaxPayload / 4;

// How long a refused client, answered at once, may take to read the answer before it is closed; and
// how many such clients are kept open at most (the oldest goes first).
constexpr int kRefusalWaitMs = 200;
constexpr std::size_t kMaxRefused = 4;

// The target as lldb names it: a Cortex-M4F runs Thumb-2 of ARMv7E-M.
constexpr char kTriple[] = "thumbv7em-none-eabi";

constexpr char kSupported[] = "PacketSize=1000;QStartNoAckMode+;qXfer:features:read+;vContSupported+";
static_assert(kMaxPayload == 0x1000, "PacketSize announces kMaxPayload in hex");

std::string hexNumber(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// [address, address + length) stays below 2^32.
bool fitsAddressSpace(uint32_t address, uint32_t length) { return length <= UINT32_MAX - address + 1ULL; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "addr,length" into its two numbers.
bool parseRange(std::string_view text, uint32_t& address, uint32_t& length) {
  auto const parts = split(text, ',');
  if (parts.size() != 2) return false;
  auto const a = parseHexNumber(parts[0]);
  auto const l = parseHexNumber(parts[1]);
  if (!a || !l) return false;
  address = *a;
  length = *l;
  return true;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  int const fd = fd_;
  fd_ = -1;
  return fd;
}

Listener::Listener(uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!socket_.valid()) throw std::system_error(errno, std::generic_category(), "socket");
  int const reuse = 1;
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(socket_.get(), 1) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  socklen_t size = sizeof address;
  ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

FileDescriptor Listener::accept() {
  for (;;) {
    int const fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Every step is a small packet each way: do not let Nagle hold them back.
      int const noDelay = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      return FileDescriptor(fd);
    }
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "accept");
  }
}

bool Listener::connectionPending() const {
  pollfd ready{socket_.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

Session::Session(FileDescriptor connection, Target& target, int silenceLimitMs, Listener* others)
    : connection_(std::move(connection)), target_(target), silenceLimitMs_(silenceLimitMs), others_(others) {}

SessionEnd Session::run() {
  Frame frame;
  while (receive(frame)) {
    switch (frame.kind) {
      case Frame::Kind::Packet: {
        if (acknowledging_) sendRaw("+");
        Action const action = dispatch(frame.payload);
        if (action == Action::Detach) return SessionEnd::Detached;
        if (action == Action::Kill) return SessionEnd::Killed;
        break;
      }
      case Frame::Kind::Nak:
        if (!lastPacket_.empty()) sendRaw(lastPacket_);
        break;
      case Frame::Kind::Corrupt:
      case Frame::Kind::Oversized:
        sendRaw("-");
        break;
      case Frame::Kind::Ack:
      case Frame::Kind::Interrupt:  // nothing runs: there is nothing to interrupt
        break;
    }
  }
  return silent_ ? SessionEnd::Silent : SessionEnd::Disconnected;
}

void Session::refuseOthers() {
  while (others_ && others_->connectionPending()) {
    FileDescriptor other = others_->accept();
    // The answer goes out before the client's first packet is read (it acknowledges that packet
    // too), and the client sees the end of the stream right after it.
    std::string const refusal =
        "+" + encodePacket("E.the board is already in a session with another debugger: one debugger at a time");
    ::send(other.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(other.get(), SHUT_WR);
    if (refused_.size() == kMaxRefused) refused_.erase(refused_.begin());
    refused_.push_back({std::move(other), std::chrono::steady_clock::now() + std::chrono::milliseconds(kRefusalWaitMs)});
  }
}

void Session::serviceRefused(pollfd const* ready) {
  auto const now = std::chrono::steady_clock::now();
  for (std::size_t i = refused_.size(); i-- > 0;) {
    bool done = now >= refused_[i].until;
    if (!done && ready[i].revents != 0) {
      // One read per wake-up: a client that keeps sending costs the session one short read, never a wait.
      char buffer[4096];
      ssize_t const count = ::recv(refused_[i].connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      done = count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (done) refused_.erase(refused_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool Session::waitForPeer(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> const deadline =
      timeoutMs < 0 ? std::nullopt : std::optional<Clock::time_point>(Clock::now() + std::chrono::milliseconds(timeoutMs));
  for (;;) {
    // The session's peer, the listener (poll skips a negative descriptor) and the refused clients.
    polled_.assign({{connection_.get(), POLLIN, 0}, {others_ ? others_->fd() : -1, POLLIN, 0}});
    std::optional<Clock::time_point> wakeUp = deadline;
    for (auto const& refused : refused_) {
      polled_.push_back({refused.connection.get(), POLLIN, 0});
      if (!wakeUp || refused.until < *wakeUp) wakeUp = refused.until;
    }
    int wait = -1;
    if (wakeUp) {
      auto const left = std::chrono::ceil<std::chrono::milliseconds>(*wakeUp - Clock::now()).count();
      wait = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    int const count = ::poll(polled_.data(), polled_.size(), wait);
    if (count < 0 && errno != EINTR) return false;
    if (count >= 0) {
      serviceRefused(polled_.data() + 2);
      // The peer first: a probe's end is seen before the debugger queued behind it is taken for a
      // second client.
      if (polled_[0].revents) return true;
      if (polled_[1].revents & POLLIN) refuseOthers();
    }
    if (deadline && Clock::now() >= *deadline) return false;
  }
}

std::optional<Frame> Session::decodePending() {
  while (pendingAt_ < pending_.size()) {
    if (auto frame = decoder_.feed(pending_[pendingAt_++])) return frame;
  }
  return std::nullopt;
}

bool Session::readMore() {
  int const limit = heard_ ? -1 : silenceLimitMs_;
  if (!waitForPeer(limit)) {
    silent_ = true;
    connected_ = false;
    return false;
  }
  for (;;) {
    char buffer[4096];
    ssize_t const count = ::recv(connection_.get(), buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // A connection that closes before its first byte (a port probe) was never a session.
      silent_ = !heard_;
      connected_ = false;
      return false;
    }
    heard_ = true;
    pending_.assign(buffer, static_cast<std::size_t>(count));
    pendingAt_ = 0;
    return true;
  }
}

bool Session::receive(Frame& frame) {
  for (;;) {
    if (auto decoded = decodePending()) {
      frame = std::move(*decoded);
      return true;
    }
    if (!connected_ || !readMore()) return false;
  }
}

bool Session::interruptPending() {
  for (;;) {
    while (auto frame = decodePending()) {
      switch (frame->kind) {
        case Frame::Kind::Interrupt:
          return true;
        case Frame::Kind::Packet:  // all-stop: nothing but the interrupt is expected while running
        case Frame::Kind::Corrupt:
        case Frame::Kind::Oversized:
          if (acknowledging_) sendRaw("-");  // without acknowledgements a dropped packet goes unanswered
          break;
        case Frame::Kind::Ack:
        case Frame::Kind::Nak:
          break;
      }
    }
    if (!connected_ || !waitForPeer(0)) return !connected_;
    if (!readMore()) return true;  // the debugger is gone: stop running for it
  }
}

void Session::sendRaw(std::string_view bytes) {
  while (connected_ && !bytes.empty()) {
    ssize_t const sent = ::send(connection_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      connected_ = false;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void Session::sendPacket(std::string_view payload) {
  lastPacket_ = encodePacket(payload);
  sendRaw(lastPacket_);
}

Session::Action Session::dispatch(std::string const& packet) {
  if (packet == "D" || startsWith(packet, "D;")) {
    sendPacket("OK");
    return Action::Detach;
  }
  if (packet == "k") {
    // No reply: the debugger does not wait for one. In extended mode the board is reset and the
    // session goes on, as with a probe.
    if (!extended_) return Action::Kill;
    restart();
    return Action::Continue;
  }
  if (packet == "!") {
    extended_ = true;
    sendPacket("OK");
    return Action::Continue;
  }
  if (extended_ && startsWith(packet, "R")) {  // "R XX": restart, no reply
    restart();
    return Action::Continue;
  }
  if (packet == "QStartNoAckMode") {
    sendPacket("OK");  // still acknowledged; everything after it is not
    acknowledging_ = false;
    return Action::Continue;
  }
  std::string reply;
  try {
    reply = handle(packet);
  } catch (std::exception const&) {
    // A target that cannot do what a well-formed packet asks (an address its model rejects, ...)
    // fails that packet only; the session and the board go on.
    reply = kTargetError;
  }
  sendPacket(reply);
  if (std::exchange(runAfterReply_, false)) runUntilNextRequest();
  return Action::Continue;
}

void Session::restart() {
  target_.reset();
  lastStopReply_ = "S05";
}

void Session::runUntilNextRequest() {
  Stop const stop = target_.resume([this] { return requestPending(); });
  if (stop.cause != Stop::Cause::Halted) lastStopReply_ = stopReply(stop);
}

bool Session::requestPending() {
  for (;;) {
    // Between packets the decoder is idle: an acknowledgement of the last reply can be passed over.
    while (pendingAt_ < pending_.size() && pending_[pendingAt_] == '+') ++pendingAt_;
    if (pendingAt_ < pending_.size() || !connected_) return true;
    if (!waitForPeer(0)) return false;
    if (!readMore()) return true;
  }
}

std::string Session::handle(std::string const& packet) {
  std::string_view const arguments = std::string_view(packet).substr(std::min<std::size_t>(1, packet.size()));
  switch (packet.empty() ? '\0' : packet[0]) {
    case '?': return lastStopReply_;
    case 'g': return arguments.empty() ? readRegisters() : kBadRequest;
    case 'G': return writeRegisters(arguments);
    case 'p': return readOneRegister(arguments);
    case 'P': return writeOneRegister(arguments);
    case 'm': return readMemory(arguments);
    case 'M': return writeMemory(arguments, false);
    case 'X': return writeMemory(arguments, true);
    case 'Z': return changeBreakpoint(arguments, true);
    case 'z': return changeBreakpoint(arguments, false);
    case 'b': return executeBackwards(packet);
    case 'c': return execute(false, arguments);
    case 's': return execute(true, arguments);
    // "Csig;addr": there are no signals to deliver to bare metal, so sig is ignored.
    case 'C':
    case 'S': {
      auto const at = arguments.find(';');
      return execute(packet[0] == 'S', at == std::string_view::npos ? std::string_view() : arguments.substr(at + 1));
    }
    case 'H': return "OK";  // one core, one thread: any thread selection is that one
    case 'q': return handleQuery(packet);
    case 'v': return handleVerbose(packet);
    default: return "";
  }
}

std::string Session::handleQuery(std::string_view packet) {
  if (packet == "qSupported" || startsWith(packet, "qSupported:")) {
    return target_.reversible() ? std::string(kSupported) + ";ReverseStep+;ReverseContinue+" : kSupported;
  }
  if (packet == "qAttached") return "1";  // a board that was running already: quitting detaches
  if (startsWith(packet, "qXfer:features:read:")) return readFeatures(packet.substr(20));
  if (startsWith(packet, "qRcmd,")) return monitor(packet.substr(6));
  // lldb's questions.
  if (packet == "qHostInfo") return std::string("triple:") + toHex(kTriple) + ";endian:little;ptrsize:4;";
  if (packet == "qProcessInfo") return std::string("pid:1;triple:") + toHex(kTriple) + ";endian:little;ptrsize:4;";
  if (packet == "qWatchpointSupportInfo" || packet == "qWatchpointSupportInfo:") {
    return "num:" + std::to_string(target_.watchpointCount()) + ";";
  }
  if (startsWith(packet, "qMemoryRegionInfo:")) return memoryRegionInfo(packet.substr(18));
  return "";
}

std::string Session::memoryRegionInfo(std::string_view address) {
  auto const at = parseHexNumber(address);
  if (!at) return kBadRequest;
  // The region that holds the address, or the unmapped gap up to the next one.
  uint64_t gapEnd = 0x100000000ULL;
  for (auto const& region : target_.memoryRegions()) {
    if (*at - region.start < region.size) {
      return "start:" + hexNumber(region.start) + ";size:" + hexNumber(region.size) +
             ";permissions:" + region.permissions + ";";
    }
    if (region.start > *at) {
      gapEnd = region.start;
      break;
    }
  }
  return "start:" + hexNumber(*at) + ";size:" + hexNumber(gapEnd - *at) + ";";
}

std::string Session::handleVerbose(std::string_view packet) {
  if (packet == "vCont?") return "vCont;c;C;s;S";
  if (startsWith(packet, "vCont;")) return executeVCont(packet.substr(6));
  if (extended_ && (packet == "vRun" || startsWith(packet, "vRun;"))) {
    restart();
    return lastStopReply_;
  }
  if (extended_ && (packet == "vKill" || startsWith(packet, "vKill;"))) {
    restart();
    return "OK";
  }
  return "";
}

std::string Session::readRegisters() {
  std::string hex;
  for (auto const& reg : remoteRegisters()) hex += readRemoteRegister(target_, reg);
  return hex;
}

std::string Session::writeRegisters(std::string_view hex) {
  auto const bytes = fromHex(hex);
  std::size_t total = 0;
  for (auto const& reg : remoteRegisters()) total += reg.bytes;
  if (!bytes || bytes->size() != total) return kBadRequest;
  std::size_t at = 0;
  for (auto const& reg : remoteRegisters()) {
    writeRemoteRegister(target_, reg, bytes->substr(at, reg.bytes));
    at += reg.bytes;
  }
  return "OK";
}

std::string Session::readOneRegister(std::string_view number) {
  auto const n = parseHexNumber(number);
  if (!n || *n >= remoteRegisters().size()) return kBadRequest;
  return readRemoteRegister(target_, remoteRegisters()[*n]);
}

std::string Session::writeOneRegister(std::string_view assignment) {
  auto const parts = split(assignment, '=');
  if (parts.size() != 2) return kBadRequest;
  auto const n = parseHexNumber(parts[0]);
  auto const bytes = fromHex(parts[1]);
  if (!n || *n >= remoteRegisters().size() || !bytes || bytes->size() != remoteRegisters()[*n].bytes) {
    return kBadRequest;
  }
  writeRemoteRegister(target_, remoteRegisters()[*n], *bytes);
  return "OK";
}

std::string Session::readMemory(std::string_view arguments) {
  uint32_t address = 0;
  uint32_t length = 0;
  // An empty reply would read as "not supported": a read of nothing is refused as a bad request.
  if (!parseRange(arguments, address, length) || length == 0) return kBadRequest;
  // A shorter reply than asked for is allowed; the debugger asks again for the rest.
  length = static_cast<uint32_t>(std::min<uint64_t>({length, kMaxMemoryRead, 0x100000000ULL - address}));
  std::string data(length, '\0');
  if (!target_.readMemory(address, reinterpret_cast<uint8_t*>(data.data()), length)) return kTargetError;
  return toHex(data);
}

std::string Session::writeMemory(std::string_view arguments, bool binary) {
  auto const colon = arguments.find(':');
  uint32_t address = 0;
  uint32_t length = 0;
  if (colon == std::string_view::npos || !parseRange(arguments.substr(0, colon), address, length)) return kBadRequest;
  auto const encoded = arguments.substr(colon + 1);
  auto const data = binary ? unescapeBinary(encoded) : fromHex(encoded);
  if (!data || data->size() != length || !fitsAddressSpace(address, length)) return kBadRequest;
  if (length == 0) return "OK";  // the debugger probes for X support this way
  if (!target_.writeMemory(address, reinterpret_cast<uint8_t const*>(data->data()), length)) return kTargetError;
  return "OK";
}

std::string Session::changeBreakpoint(std::string_view arguments, bool insert) {
  // "type,addr,kind[;conditions]": conditions are not supported and not announced.
  auto const parts = split(arguments.substr(0, arguments.find(';')), ',');
  if (parts.size() != 3) return kBadRequest;
  auto const type = parseHexNumber(parts[0]);
  auto const address = parseHexNumber(parts[1]);
  auto const kind = parseHexNumber(parts[2]);
  if (!type || !address || !kind) return kBadRequest;
  bool done = false;
  switch (*type) {
    case 0:
    case 1: {
      // The kind (2 or 4: Thumb instruction size) does not matter to a target that compares addresses.
      auto const breakpoint = *type == 0 ? BreakpointKind::Software : BreakpointKind::Hardware;
      done = insert ? target_.insertBreakpoint(breakpoint, *address) : target_.removeBreakpoint(breakpoint, *address);
      break;
    }
    case 2:
    case 3:
    case 4: {
      if (*kind == 0 || !fitsAddressSpace(*address, *kind)) return kBadRequest;
      auto const watch = *type == 2 ? WatchKind::Write : *type == 3 ? WatchKind::Read : WatchKind::Access;
      done = insert ? target_.insertWatchpoint(watch, *address, *kind) : target_.removeWatchpoint(watch, *address, *kind);
      break;
    }
    default: return "";
  }
  return done ? "OK" : kTargetError;
}

std::string Session::readFeatures(std::string_view annex) {
  // "target.xml:offset,length"
  auto const colon = annex.find(':');
  uint32_t offset = 0;
  uint32_t length = 0;
  if (colon == std::string_view::npos || !parseRange(annex.substr(colon + 1), offset, length)) return kBadRequest;
  if (annex.substr(0, colon) != "target.xml") return "E00";
  std::string const& xml = targetDescription();
  if (offset >= xml.size()) return "l";
  std::string const chunk = xml.substr(offset, std::min<std::size_t>({length, kMaxChunk}));
  return (offset + chunk.size() < xml.size() ? "m" : "l") + escapeBinary(chunk);
}

std::string Session::monitor(std::string_view hexCommand) {
  auto const decoded = fromHex(hexCommand);
  if (!decoded) return kBadRequest;
  std::string const command(trim(*decoded));
  std::string output;
  // As OpenOCD: "reset" (also "reset run") resets and runs, "reset halt" stays at the reset vector.
  if (command == "reset" || command == "reset run") {
    restart();
    runAfterReply_ = true;
    output = "reset: the core runs until the debugger's next request halts it\n";
  } else if (command == "reset halt") {
    restart();
    output = "reset: the core is halted at the reset vector\n";
  } else if (command == "help" || command.empty()) {
    output =
        "reset   system reset, the core runs on (until the debugger's next request)\n"
        "reset halt  system reset, the core stays halted at the reset vector\n" +
        target_.monitorHelp();
  } else if (auto answer = target_.monitor(command)) {
    output = std::move(*answer);
  } else {
    output = "unknown monitor command '" + command + "'; 'monitor help' lists them\n";
  }
  for (std::size_t at = 0; at < output.size(); at += kMaxChunk) {
    sendPacket("O" + toHex(output.substr(at, kMaxChunk)));
  }
  return "OK";
}

std::string Session::execute(bool step, std::string_view address) {
  if (!address.empty()) {
    auto const pc = parseHexNumber(address);
    if (!pc) return kBadRequest;
    target_.writeRegister(Reg::PC, *pc);
  }
  Stop const stop = step ? target_.step() : target_.resume([this] { return interruptPending(); });
  if (!stop.message.empty()) sendPacket("O" + toHex(stop.message + "\n"));
  lastStopReply_ = stopReply(stop);
  return lastStopReply_;
}

std::string Session::executeBackwards(std::string const& packet) {
  if (!target_.reversible() || (packet != "bs" && packet != "bc")) return "";
  Stop const stop =
      packet == "bs" ? target_.reverseStep() : target_.reverseContinue([this] { return interruptPending(); });
  lastStopReply_ = stopReply(stop);
  return lastStopReply_;
}

std::string Session::executeVCont(std::string_view actions) {
  // "action[:thread];action...": the leftmost action for the one thread (1), for all (-1) or without
  // a thread applies; one for another thread names a thread that does not exist and does nothing.
  std::optional<bool> step;
  for (std::string_view const item : split(actions, ';')) {
    auto const colon = item.find(':');
    std::string_view const action = item.substr(0, colon);
    bool const signalled = action.size() == 3 && (action[0] == 'C' || action[0] == 'S');
    if (!(action == "c" || action == "s" || (signalled && fromHex(action.substr(1))))) return kBadRequest;
    bool applies = colon == std::string_view::npos;
    if (!applies) {
      std::string_view const thread = item.substr(colon + 1);
      auto const number = parseHexNumber(thread);
      if (thread != "-1" && !number) return kBadRequest;
      applies = thread == "-1" || *number == 1;
    }
    if (applies && !step) step = action[0] == 's' || action[0] == 'S';
  }
  if (!step) return kBadRequest;
  return execute(*step, {});
}

std::string Session::stopReply(Stop const& stop) const {
  switch (stop.cause) {
    case Stop::Cause::Step:
    case Stop::Cause::Breakpoint: return "T05";
    case Stop::Cause::Watchpoint: {
      char const* const kind = stop.watchKind == WatchKind::Write ? "watch" : stop.watchKind == WatchKind::Read ? "rwatch" : "awatch";
      return std::string("T05") + kind + ":" + hexNumber(stop.dataAddress) + ";";
    }
    case Stop::Cause::Halted: return "T02";
    case Stop::Cause::Fault: return "T0b";
    case Stop::Cause::Trap: return "T05";
    case Stop::Cause::HistoryStart: return "T05replaylog:begin;";
    case Stop::Cause::Exited: {
      // The reply carries eight bits: a status that does not fit is reported as a failure.
      char status[3];
      std::snprintf(status, sizeof status, "%02x", stop.exitStatus >= 0 && stop.exitStatus <= 255 ? stop.exitStatus : 1);
      return std::string("W") + status;
    }
  }
  return "T05";
}

}  // namespace gdb
