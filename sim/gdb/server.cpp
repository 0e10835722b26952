#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>

#include "registers.h"

namespace gdb {

namespace {

constexpr char kBadRequest[] = "E01";   // the packet's arguments do not parse or do not fit
constexpr char kTargetError[] = "E0e";  // well-formed, but the target refused (unmapped memory, ...)

// The most memory one 'm' reply carries: hex doubles it, and it must fit the debugger's buffer.
constexpr uint32_t kMaxMemoryRead = kMaxPayload / 2;
// Monitor output and description chunks per packet.
constexpr std::size_t kMaxChunk = kMaxPayload / 4;

constexpr char kSupported[] = "PacketSize=1000;QStartNoAckMode+;qXfer:features:read+;vContSupported+";
static_assert(kMaxPayload == 0x1000, "PacketSize announces kMaxPayload in hex");

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// [address, address + length) stays below 2^32.
bool FitsAddressSpace(uint32_t address, uint32_t length) { return length <= UINT32_MAX - address + 1ULL; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// "addr,length" into its two numbers.
bool ParseRange(std::string_view text, uint32_t& address, uint32_t& length) {
  auto const parts = Split(text, ',');
  if (parts.size() != 2) return false;
  auto const a = ParseHexNumber(parts[0]);
  auto const l = ParseHexNumber(parts[1]);
  if (!a || !l) return false;
  address = *a;
  length = *l;
  return true;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = other.Release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (_fd >= 0) ::close(_fd);
}

int FileDescriptor::Release() {
  int const fd = _fd;
  _fd = -1;
  return fd;
}

Listener::Listener(uint16_t port) : _socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!_socket.Valid()) throw std::system_error(errno, std::generic_category(), "socket");
  int const reuse = 1;
  ::setsockopt(_socket.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(_socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(_socket.Get(), 1) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  socklen_t size = sizeof address;
  ::getsockname(_socket.Get(), reinterpret_cast<sockaddr*>(&address), &size);
  _port = ntohs(address.sin_port);
}

FileDescriptor Listener::Accept() {
  for (;;) {
    int const fd = ::accept4(_socket.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Every step is a small packet each way: do not let Nagle hold them back.
      int const noDelay = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
      return FileDescriptor(fd);
    }
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "accept");
  }
}

bool Listener::ConnectionPending() const {
  pollfd ready{_socket.Get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

Session::Session(FileDescriptor connection, Target& target) : _connection(std::move(connection)), _target(target) {}

SessionEnd Session::Run() {
  Frame frame;
  while (Receive(frame)) {
    switch (frame.kind) {
      case Frame::Kind::Packet: {
        if (_acknowledging) SendRaw("+");
        Action const action = Dispatch(frame.payload);
        if (action == Action::Detach) return SessionEnd::Detached;
        if (action == Action::Kill) return SessionEnd::Killed;
        break;
      }
      case Frame::Kind::Nak:
        if (!_lastPacket.empty()) SendRaw(_lastPacket);
        break;
      case Frame::Kind::Corrupt:
      case Frame::Kind::Oversized:
        SendRaw("-");
        break;
      case Frame::Kind::Ack:
      case Frame::Kind::Interrupt:  // nothing runs: there is nothing to interrupt
        break;
    }
  }
  return SessionEnd::Disconnected;
}

std::optional<Frame> Session::DecodePending() {
  while (_pendingAt < _pending.size()) {
    if (auto frame = _decoder.Feed(_pending[_pendingAt++])) return frame;
  }
  return std::nullopt;
}

bool Session::ReadMore() {
  for (;;) {
    char buffer[4096];
    ssize_t const count = ::recv(_connection.Get(), buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      _connected = false;
      return false;
    }
    _pending.assign(buffer, static_cast<std::size_t>(count));
    _pendingAt = 0;
    return true;
  }
}

bool Session::Receive(Frame& frame) {
  for (;;) {
    if (auto decoded = DecodePending()) {
      frame = std::move(*decoded);
      return true;
    }
    if (!_connected || !ReadMore()) return false;
  }
}

bool Session::InterruptPending() {
  for (;;) {
    while (auto frame = DecodePending()) {
      switch (frame->kind) {
        case Frame::Kind::Interrupt:
          return true;
        case Frame::Kind::Packet:  // all-stop: nothing but the interrupt is expected while running
        case Frame::Kind::Corrupt:
        case Frame::Kind::Oversized:
          SendRaw("-");
          break;
        case Frame::Kind::Ack:
        case Frame::Kind::Nak:
          break;
      }
    }
    pollfd ready{_connection.Get(), POLLIN, 0};
    if (!_connected || ::poll(&ready, 1, 0) <= 0) return !_connected;
    if (!ReadMore()) return true;  // the debugger is gone: stop running for it
  }
}

void Session::SendRaw(std::string_view bytes) {
  while (_connected && !bytes.empty()) {
    ssize_t const sent = ::send(_connection.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      _connected = false;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void Session::SendPacket(std::string_view payload) {
  _lastPacket = EncodePacket(payload);
  SendRaw(_lastPacket);
}

Session::Action Session::Dispatch(std::string const& packet) {
  if (packet == "D" || StartsWith(packet, "D;")) {
    SendPacket("OK");
    return Action::Detach;
  }
  if (packet == "k") return Action::Kill;  // no reply: the debugger does not wait for one
  if (packet == "QStartNoAckMode") {
    SendPacket("OK");  // still acknowledged; everything after it is not
    _acknowledging = false;
    return Action::Continue;
  }
  std::string reply;
  try {
    reply = Handle(packet);
  } catch (std::exception const&) {
    // A target that cannot do what a well-formed packet asks (an address its model rejects, ...)
    // fails that packet only; the session and the board go on.
    reply = kTargetError;
  }
  SendPacket(reply);
  return Action::Continue;
}

std::string Session::Handle(std::string const& packet) {
  std::string_view const arguments = std::string_view(packet).substr(std::min<std::size_t>(1, packet.size()));
  switch (packet.empty() ? '\0' : packet[0]) {
    case '?': return _lastStopReply;
    case 'g': return arguments.empty() ? ReadRegisters() : kBadRequest;
    case 'G': return WriteRegisters(arguments);
    case 'p': return ReadOneRegister(arguments);
    case 'P': return WriteOneRegister(arguments);
    case 'm': return ReadMemory(arguments);
    case 'M': return WriteMemory(arguments, false);
    case 'X': return WriteMemory(arguments, true);
    case 'Z': return ChangeBreakpoint(arguments, true);
    case 'z': return ChangeBreakpoint(arguments, false);
    case 'c': return Execute(false, arguments);
    case 's': return Execute(true, arguments);
    // "Csig;addr": there are no signals to deliver to bare metal, so sig is ignored.
    case 'C':
    case 'S': {
      auto const at = arguments.find(';');
      return Execute(packet[0] == 'S', at == std::string_view::npos ? std::string_view() : arguments.substr(at + 1));
    }
    case 'H': return "OK";  // one core, one thread: any thread selection is that one
    case 'q': return HandleQuery(packet);
    case 'v': return HandleVerbose(packet);
    default: return "";
  }
}

std::string Session::HandleQuery(std::string_view packet) {
  if (packet == "qSupported" || StartsWith(packet, "qSupported:")) return kSupported;
  if (packet == "qAttached") return "1";  // a board that was running already: quitting detaches
  if (StartsWith(packet, "qXfer:features:read:")) return ReadFeatures(packet.substr(20));
  if (StartsWith(packet, "qRcmd,")) return Monitor(packet.substr(6));
  return "";
}

std::string Session::HandleVerbose(std::string_view packet) {
  if (packet == "vCont?") return "vCont;c;C;s;S";
  if (StartsWith(packet, "vCont;")) return ExecuteVCont(packet.substr(6));
  return "";
}

std::string Session::ReadRegisters() {
  std::string hex;
  for (auto const& reg : RemoteRegisters()) hex += ReadRemoteRegister(_target, reg);
  return hex;
}

std::string Session::WriteRegisters(std::string_view hex) {
  auto const bytes = FromHex(hex);
  std::size_t total = 0;
  for (auto const& reg : RemoteRegisters()) total += reg.bytes;
  if (!bytes || bytes->size() != total) return kBadRequest;
  std::size_t at = 0;
  for (auto const& reg : RemoteRegisters()) {
    WriteRemoteRegister(_target, reg, bytes->substr(at, reg.bytes));
    at += reg.bytes;
  }
  return "OK";
}

std::string Session::ReadOneRegister(std::string_view number) {
  auto const n = ParseHexNumber(number);
  if (!n || *n >= RemoteRegisters().size()) return kBadRequest;
  return ReadRemoteRegister(_target, RemoteRegisters()[*n]);
}

std::string Session::WriteOneRegister(std::string_view assignment) {
  auto const parts = Split(assignment, '=');
  if (parts.size() != 2) return kBadRequest;
  auto const n = ParseHexNumber(parts[0]);
  auto const bytes = FromHex(parts[1]);
  if (!n || *n >= RemoteRegisters().size() || !bytes || bytes->size() != RemoteRegisters()[*n].bytes) {
    return kBadRequest;
  }
  WriteRemoteRegister(_target, RemoteRegisters()[*n], *bytes);
  return "OK";
}

std::string Session::ReadMemory(std::string_view arguments) {
  uint32_t address = 0;
  uint32_t length = 0;
  if (!ParseRange(arguments, address, length)) return kBadRequest;
  // A shorter reply than asked for is allowed; the debugger asks again for the rest.
  length = static_cast<uint32_t>(std::min<uint64_t>({length, kMaxMemoryRead, 0x100000000ULL - address}));
  if (length == 0) return "";
  std::string data(length, '\0');
  if (!_target.ReadMemory(address, reinterpret_cast<uint8_t*>(data.data()), length)) return kTargetError;
  return ToHex(data);
}

std::string Session::WriteMemory(std::string_view arguments, bool binary) {
  auto const colon = arguments.find(':');
  uint32_t address = 0;
  uint32_t length = 0;
  if (colon == std::string_view::npos || !ParseRange(arguments.substr(0, colon), address, length)) return kBadRequest;
  auto const encoded = arguments.substr(colon + 1);
  auto const data = binary ? UnescapeBinary(encoded) : FromHex(encoded);
  if (!data || data->size() != length || !FitsAddressSpace(address, length)) return kBadRequest;
  if (length == 0) return "OK";  // the debugger probes for X support this way
  if (!_target.WriteMemory(address, reinterpret_cast<uint8_t const*>(data->data()), length)) return kTargetError;
  return "OK";
}

std::string Session::ChangeBreakpoint(std::string_view arguments, bool insert) {
  // "type,addr,kind[;conditions]": conditions are not supported and not announced.
  auto const parts = Split(arguments.substr(0, arguments.find(';')), ',');
  if (parts.size() != 3) return kBadRequest;
  auto const type = ParseHexNumber(parts[0]);
  auto const address = ParseHexNumber(parts[1]);
  auto const kind = ParseHexNumber(parts[2]);
  if (!type || !address || !kind) return kBadRequest;
  bool done = false;
  switch (*type) {
    case 0:
    case 1: {
      // The kind (2 or 4: Thumb instruction size) does not matter to a target that compares addresses.
      auto const breakpoint = *type == 0 ? BreakpointKind::Software : BreakpointKind::Hardware;
      done = insert ? _target.InsertBreakpoint(breakpoint, *address) : _target.RemoveBreakpoint(breakpoint, *address);
      break;
    }
    case 2:
    case 3:
    case 4: {
      if (*kind == 0 || !FitsAddressSpace(*address, *kind)) return kBadRequest;
      auto const watch = *type == 2 ? WatchKind::Write : *type == 3 ? WatchKind::Read : WatchKind::Access;
      done = insert ? _target.InsertWatchpoint(watch, *address, *kind) : _target.RemoveWatchpoint(watch, *address, *kind);
      break;
    }
    default: return "";
  }
  return done ? "OK" : kTargetError;
}

std::string Session::ReadFeatures(std::string_view annex) {
  // "target.xml:offset,length"
  auto const colon = annex.find(':');
  uint32_t offset = 0;
  uint32_t length = 0;
  if (colon == std::string_view::npos || !ParseRange(annex.substr(colon + 1), offset, length)) return kBadRequest;
  if (annex.substr(0, colon) != "target.xml") return "E00";
  std::string const& xml = TargetDescription();
  if (offset >= xml.size()) return "l";
  std::string const chunk = xml.substr(offset, std::min<std::size_t>({length, kMaxChunk}));
  return (offset + chunk.size() < xml.size() ? "m" : "l") + EscapeBinary(chunk);
}

std::string Session::Monitor(std::string_view hexCommand) {
  auto const decoded = FromHex(hexCommand);
  if (!decoded) return kBadRequest;
  std::string const command(Trim(*decoded));
  std::string output;
  // "reset halt" as OpenOCD spells it, so that one script serves both boards.
  if (command == "reset" || command == "reset halt") {
    _target.Reset();
    _lastStopReply = "S05";
    output = "reset: the core is halted at the reset vector\n";
  } else if (command == "help" || command.empty()) {
    output = "reset   system reset, the core stays halted at the reset vector\n" + _target.MonitorHelp();
  } else if (auto answer = _target.Monitor(command)) {
    output = std::move(*answer);
  } else {
    output = "unknown monitor command '" + command + "'; 'monitor help' lists them\n";
  }
  for (std::size_t at = 0; at < output.size(); at += kMaxChunk) {
    SendPacket("O" + ToHex(output.substr(at, kMaxChunk)));
  }
  return "OK";
}

std::string Session::Execute(bool step, std::string_view address) {
  if (!address.empty()) {
    auto const pc = ParseHexNumber(address);
    if (!pc) return kBadRequest;
    _target.WriteRegister(Register::Pc, *pc);
  }
  Stop const stop = step ? _target.Step() : _target.Resume([this] { return InterruptPending(); });
  _lastStopReply = StopReply(stop);
  return _lastStopReply;
}

std::string Session::ExecuteVCont(std::string_view actions) {
  // "action[:thread];action...": with one thread, the first action is the one that applies.
  auto const first = Split(actions, ';').front();
  auto const action = first.substr(0, first.find(':'));
  if (action == "c" || (action.size() == 3 && action[0] == 'C')) return Execute(false, {});
  if (action == "s" || (action.size() == 3 && action[0] == 'S')) return Execute(true, {});
  return kBadRequest;
}

std::string Session::StopReply(Stop const& stop) const {
  switch (stop.cause) {
    case Stop::Cause::Step:
    case Stop::Cause::Breakpoint: return "T05";
    case Stop::Cause::Watchpoint: {
      char const* const kind = stop.watchKind == WatchKind::Write ? "watch" : stop.watchKind == WatchKind::Read ? "rwatch" : "awatch";
      char address[9];
      std::snprintf(address, sizeof address, "%x", static_cast<unsigned>(stop.dataAddress));
      return std::string("T05") + kind + ":" + address + ";";
    }
    case Stop::Cause::Halted: return "T02";
    case Stop::Cause::Fault: return "T0b";
  }
  return "T05";
}

}  // namespace gdb
