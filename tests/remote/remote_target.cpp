/*
 * Speaks the client side of GDB's remote serial protocol over a TCP socket. Connecting agrees on
 * the packet size, acknowledgements and register layout, and records why the core is stopped. From
 * then on a request sends one packet and waits for its answer, while letting the core run only
 * sends, and the stop reply is collected later. The flag running_ separates these two modes:
 * requests need a halted core. Refusals by the server are thrown as Rejected and leave the
 * connection usable, whereas fail() closes the socket before it throws.
 */
#include "remote_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "thumb.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// Memory requests stay inside every server's packet size (the board's 4096, OpenOCD's 16383) and
// inside the one the server announces.
constexpr uint32_t kMemoryChunk = 1024;

// Exactly three characters, so that register or memory data beginning with the digit E is not
// taken for an error: hex data has two digits a byte and is never three characters long.
bool isErrorReply(std::string const& reply) {
  return reply.size() == 3 && reply[0] == 'E' && gdb::parseHexNumber(reply.substr(1)).has_value();
}

// Hex without prefix or leading zeros, as the protocol writes numbers: 0 gives "0". Nine
// characters hold the eight digits of the largest value and the terminator.
std::string hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

// The bytes 03 00 FE CA give 0xCAFE0003. The top byte is widened to unsigned before its shift,
// because 0x80 or more shifted by 24 does not fit an int.
uint32_t littleEndian(uint8_t const* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Keeps the latest kConsoleKept bytes of console output, counting what goes.
void keepLatest(std::string& console, std::size_t& dropped) {
  // The oldest bytes go first, and dropped is added to, not set, so that repeated trims of one
  // output sum up.
  if (console.size() <= kConsoleKept) return;
  dropped += console.size() - kConsoleKept;
  console.erase(0, console.size() - kConsoleKept);
}

// GDB's run-length code: "X*n" is X and then (n - 29) more of it.
std::optional<std::string> expandRunLength(std::string const& payload) {
  // For example "0* " becomes "0000": the space is 32, and 32 - 29 = 3 more zeros follow the
  // first.
  if (payload.find('*') == std::string::npos) return payload;
  std::string expanded;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] != '*') {
      expanded += payload[i];
      continue;
    }
    // Refused are a star with nothing before it to repeat, a star that ends the payload, and a
    // count character that gives no repeats or is not printable.
    if (expanded.empty() || i + 1 >= payload.size() || payload[i + 1] <= 29 || payload[i + 1] > '~')
      return std::nullopt;
    // The increment also consumes the count character, which would otherwise be copied as data on
    // the next turn.
    expanded.append(static_cast<std::size_t>(payload[++i] - 29), expanded.back());
  }
  return expanded;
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
  // Only dotted IPv4 addresses are taken. A host name such as "localhost" is not looked up but
  // refused here.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw Error(Error::Kind::Refused, "'" + host + "' is not an IPv4 address");
  }
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Error(Error::Kind::Refused, std::string("socket: ") + std::strerror(errno));
  RemoteTarget target(fd, replyLimit);
  std::string const where = host + ":" + std::to_string(port);
  // Connected without blocking, so that a server whose accept queue is full (the kernel then drops
  // the handshake and retries it for two minutes) fails within the reply limit.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect whose handshake is under way; any
    // other error is final.
    if (errno != EINPROGRESS)
      throw Error(Error::Kind::Refused, "no GDB server at " + where + ": " + std::strerror(errno));
    pollfd writable{fd, POLLOUT, 0};
    int polled = 0;
    do {
      polled = ::poll(&writable, 1, static_cast<int>(replyLimit.count()));
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) {
      throw Error(Error::Kind::Timeout,
                  "no connection to " + where + " within " + std::to_string(replyLimit.count()) + " ms");
    }
    // A failed handshake makes the socket writable too, so poll alone does not prove a connection.
    // SO_ERROR holds the outcome, 0 for success.
    int problem = 0;
    socklen_t size = sizeof problem;
    if (polled < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &problem, &size) != 0) problem = errno;
    if (problem != 0) throw Error(Error::Kind::Refused, "no GDB server at " + where + ": " + std::strerror(problem));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Without this, Nagle's algorithm could hold back a small request while an earlier small write,
  // such as a "+" acknowledgement, is still unconfirmed by the peer.
  int const noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

  // This exchange still runs with acknowledgements on. The two features tell the server that this
  // client understands those breakpoint reasons in stop replies.
  std::string const supported = target.request("qSupported:swbreak+;hwbreak+");
  // The size is in hex: "PacketSize=1000" means 4096. A missing or unreadable size leaves 0, for
  // which chunkBytes() uses its default.
  for (auto const feature : gdb::split(supported, ';')) {
    if (feature.rfind("PacketSize=", 0) == 0) target.packetSize_ = gdb::parseHexNumber(feature.substr(11)).value_or(0);
  }
  // The flag is cleared only after the OK has been received, so that the OK itself is still
  // acknowledged, as the protocol requires.
  if (supported.find("QStartNoAckMode+") != std::string::npos && target.request("QStartNoAckMode") == "OK") {
    target.acknowledging_ = false;
  }
  // Without this feature the layout set by the constructor stays in force.
  if (supported.find("qXfer:features:read+") != std::string::npos) target.readDescription();
  // Servers halt the core when a debugger attaches; '?' says why it is stopped. It is asked here
  // only: mid-session some servers (QEMU) drop every breakpoint when asked.
  target.lastStop_ = target.parseStop(target.request("?"), {});
  return target;
}

RemoteTarget::RemoteTarget(int fd, Duration replyLimit) : socket_(fd), replyLimit_(replyLimit) {
  // Without a description: r0 to r15, then xPSR, as the board numbers them.
  for (unsigned n = 0; n < kCoreRegisters; ++n) registers_[n] = {n, 4 * std::size_t{n}};
}

// Setting fd to -1 makes a second call do nothing. Otherwise it could close a descriptor number
// that the process has reused for something else.
void RemoteTarget::Socket::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Always throws, and callers rely on it: they dereference an optional right after the check that
// leads here, and the cases in receive() do not break.
void RemoteTarget::fail(Error::Kind kind, std::string const& what) {
  // After a failure the stream's state is unknown: nothing more is sent on it.
  socket_.close();
  throw Error(kind, what);
}

// A logic_error, not an Error: the caller broke the order of calls, nothing has been sent, and the
// connection stays usable.
void RemoteTarget::requireHalted(char const* what) const {
  if (running_) throw std::logic_error(std::string(what) + " needs a halted core; call Halt or WaitStop first");
}

// Fetches the file in pieces of up to 0x800 bytes, each asked for at the offset reached so far. A
// reply starting with 'm' says that more follows, 'l' that it is the last.
std::string RemoteTarget::readFeatureFile(std::string const& annex) {
  std::string text;
  for (;;) {
    std::string const reply =
        request("qXfer:features:read:" + annex + ":" + hex32(static_cast<uint32_t>(text.size())) + ",800");
    if (reply.empty() || (reply[0] != 'm' && reply[0] != 'l')) {
      throw Error(Error::Kind::Rejected,
                  "the server does not give its description " + annex + ": '" + reply.substr(0, 40) + "'");
    }
    // The offset of the next piece counts unescaped bytes, so the escapes are undone before the
    // piece is appended.
    auto const chunk = gdb::unescapeBinary(std::string_view(reply).substr(1));
    if (!chunk) fail(Error::Kind::Malformed, "the description " + annex + " is not escaped binary");
    text += *chunk;
    // An empty 'm' piece ends the text as well, since the same offset would otherwise be asked for
    // again and again. The size limit below stops a server that never sends 'l'.
    if (reply[0] == 'l' || chunk->empty()) return text;
    if (text.size() > (1u << 20)) fail(Error::Kind::Malformed, "the description " + annex + " is longer than 1 MB");
  }
}

// Replaces the default places in registers_ with those the server describes. It succeeds only if
// all the core registers are found; otherwise the connection is closed.
void RemoteTarget::readDescription() {
  // GDB's rules: registers are numbered in the order the files list them, each one more than the
  // last unless it says its regnum; the 'g' reply holds them in number order.
  struct Described {
    std::string name;
    unsigned number;
    unsigned bytes;
  };
  std::vector<Described> registers;
  unsigned next = 0;
  // The leading space keeps a longer attribute name with the same ending from matching. The 3
  // skips that space, the equals sign and the quote: in <reg name="pc" the match is at 4, so the
  // value starts at 4 + 4 + 3 = 11.
  auto const attribute = [](std::string const& element, std::string const& name) -> std::optional<std::string> {
    std::size_t const at = element.find(" " + name + "=\"");
    if (at == std::string::npos) return std::nullopt;
    std::size_t const from = at + name.size() + 3;
    std::size_t const to = element.find('"', from);
    if (to == std::string::npos) return std::nullopt;
    return element.substr(from, to - from);
  };
  // Counted over the whole description, not by depth, so that files including each other end in an
  // error at the 33rd include.
  unsigned includes = 0;
  std::vector<std::string> pending = {readFeatureFile("target.xml")};
  // Includes are read where they stand: a stack of the texts still to scan.
  std::vector<std::size_t> positions = {0};
  while (!pending.empty()) {
    std::string const& text = pending.back();
    std::size_t const open = text.find('<', positions.back());
    if (open == std::string::npos) {
      pending.pop_back();
      positions.pop_back();
      continue;
    }
    std::size_t const close = text.find('>', open);
    if (close == std::string::npos) fail(Error::Kind::Malformed, "the register description has an unclosed element");
    // A copy, because pushing an included file below may move the strings in pending and leave
    // text dangling.
    std::string const element = text.substr(open, close - open);
    // Advanced before an include is pushed: afterwards positions.back() belongs to the included
    // text, and the outer one must resume behind this element.
    positions.back() = close + 1;
    if (element.rfind("<xi:include", 0) == 0) {
      auto const href = attribute(element, "href");
      if (!href || ++includes > 32)
        fail(Error::Kind::Malformed, "the register description has a bad include: " + element.substr(0, 60));
      pending.push_back(readFeatureFile(*href));
      positions.push_back(0);
    } else if (element.rfind("<reg ", 0) == 0) {
      auto const name = attribute(element, "name");
      auto const bits = attribute(element, "bitsize");
      auto const number = attribute(element, "regnum");
      // An explicit number also moves the count for the registers after it: with regnum 25 here,
      // the next unnumbered one gets 26.
      if (number) next = static_cast<unsigned>(std::strtoul(number->c_str(), nullptr, 10));
      if (!name || !bits)
        fail(Error::Kind::Malformed, "a register without name or size in the description: " + element.substr(0, 60));
      registers.push_back({*name, next++, static_cast<unsigned>(std::strtoul(bits->c_str(), nullptr, 10)) / 8});
    }
  }
  std::sort(registers.begin(), registers.end(),
            [](Described const& a, Described const& b) { return a.number < b.number; });
  static char const* const kNames[kCoreRegisters] = {"r0", "r1",  "r2",  "r3",  "r4", "r5", "r6", "r7",  "r8",
                                                     "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};
  bool found[kCoreRegisters] = {};
  // Offsets are in bytes of the register file. Registers that are not wanted here still take up
  // room in it, so each one adds its size, matched or not.
  std::size_t offset = 0;
  for (Described const& reg : registers) {
    for (unsigned n = 0; n < kCoreRegisters; ++n) {
      // The size must fit as well as the name, because registerIn() takes exactly eight hex digits
      // at the offset.
      if (reg.name == kNames[n] && reg.bytes == 4) {
        registers_[n] = {reg.number, offset};
        found[n] = true;
      }
    }
    offset += reg.bytes;
  }
  for (unsigned n = 0; n < kCoreRegisters; ++n) {
    if (!found[n]) fail(Error::Kind::Malformed, std::string("the register description has no 32-bit ") + kNames[n]);
  }
}

void RemoteTarget::sendRaw(std::string_view bytes) {
  if (!connected()) throw Error(Error::Kind::Closed, "the connection to the GDB server is closed");
  // The kernel may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
  // write to a closed connection into an error here, where SIGPIPE would end the process.
  while (!bytes.empty()) {
    ssize_t const sent = ::send(socket_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail(Error::Kind::Closed, std::string("the GDB server closed the connection: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RemoteTarget::send(std::string_view payload) {
  // Kept only for error messages, so that a failure seen while receiving can name the request it
  // belongs to.
  lastRequest_ = std::string(payload.substr(0, 40));
  sendRaw(gdb::encodePacket(payload));
}

// Returns the next packet with its run lengths expanded, or nothing once the deadline has passed.
// Running out of time is not a failure here: the socket stays open, a half-received packet stays
// in decoder_, and bytes behind a complete packet wait in unread_ for the next call.
std::optional<std::string> RemoteTarget::receive(Clock::time_point deadline) {
  for (;;) {
    while (unreadAt_ < unread_.size()) {
      auto frame = decoder_.feed(unread_[unreadAt_++]);
      if (!frame) continue;
      switch (frame->kind) {
        case gdb::Frame::Kind::Packet: {
          if (acknowledging_) sendRaw("+");
          auto expanded = expandRunLength(frame->payload);
          if (!expanded) fail(Error::Kind::Malformed, "a reply to '" + lastRequest_ + "' with a bad run-length code");
          return expanded;
        }
        case gdb::Frame::Kind::Corrupt:
          fail(Error::Kind::Malformed, "a reply to '" + lastRequest_ + "' with a bad checksum or cut short");
        case gdb::Frame::Kind::Oversized:
          fail(Error::Kind::Malformed, "a reply to '" + lastRequest_ + "' longer than " + std::to_string(gdb::kMaxPayload) + " bytes");
        case gdb::Frame::Kind::Nak:
          fail(Error::Kind::Malformed, "the server refused the request '" + lastRequest_ + "' as garbled");
        // These carry no reply; the break leaves only the switch, and the scan goes on with the
        // next byte.
        case gdb::Frame::Kind::Ack:
        case gdb::Frame::Kind::Interrupt:
          break;
      }
    }
    unread_.clear();
    unreadAt_ = 0;
    // Checked after the buffer is used up, so a packet already read from the socket is returned
    // even when its deadline has passed.
    auto const left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{socket_.fd, POLLIN, 0};
    // Limits come in down to microseconds, which poll's milliseconds would round. The time is
    // split for timespec: 2.5 s becomes 2 s and 500000000 ns.
    timespec const wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    int const polled = ::ppoll(&ready, 1, &wait, nullptr);
    if (polled < 0 && errno != EINTR) fail(Error::Kind::Closed, std::string("poll: ") + std::strerror(errno));
    // After a timeout or a signal the loop works out the remaining time anew and decides there
    // whether to give up.
    if (polled <= 0) continue;
    char buffer[4096];
    ssize_t const count = ::recv(socket_.fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) fail(Error::Kind::Closed, "the GDB server closed the connection (after '" + lastRequest_ + "')");
    unread_.assign(buffer, static_cast<std::size_t>(count));
  }
}

// Returns true when the reply was console output and is used up: "O48690a" adds "Hi" and a
// newline. "OK" has to be told apart before decoding, since K is no hex digit and would end in
// fail().
bool RemoteTarget::takeConsole(std::string const& reply, std::string& console, std::size_t& dropped) {
  // Console output: "O" and hex text; a lone "OK" is the end of a command.
  if (reply.size() < 2 || reply[0] != 'O' || reply == "OK") return false;
  auto const text = gdb::fromHex(std::string_view(reply).substr(1));
  if (!text) fail(Error::Kind::Malformed, "console output that is not hex: '" + reply.substr(0, 40) + "'");
  console += *text;
  // Cut in halves rather than at every packet, so that a flood costs no more than its bytes.
  if (console.size() > 2 * kConsoleKept) keepLatest(console, dropped);
  return true;
}

// Sends one packet and returns the first reply that is not console output. Output before it goes
// to the caller's string if one is given, else it is read and discarded.
std::string RemoteTarget::request(std::string_view payload, std::string* console, std::size_t* dropped) {
  requireHalted("a request");
  send(payload);
  // Set once for the whole exchange: a command that keeps printing does not gain time by it.
  auto const deadline = Clock::now() + replyLimit_;
  std::string ownConsole;
  std::size_t ownDropped = 0;
  std::string& text = console ? *console : ownConsole;
  std::size_t& lost = dropped ? *dropped : ownDropped;
  for (;;) {
    auto reply = receive(deadline);
    if (!reply) {
      fail(Error::Kind::Timeout, "no reply to '" + lastRequest_ + "' within " + std::to_string(replyLimit_.count()) + " ms");
    }
    if (takeConsole(*reply, text, lost)) continue;
    // takeConsole() trims only beyond twice the limit, so the final cut to the limit is made here.
    keepLatest(text, lost);
    return std::move(*reply);
  }
}

// An empty reply means an unknown packet and an E reply a refusal; both throw Rejected and keep
// the connection. Anything else suggests that replies and requests no longer match, so the
// connection is closed.
void RemoteTarget::requestOk(std::string_view payload) {
  std::string const reply = request(payload);
  if (reply == "OK") return;
  std::string const what = std::string(payload.substr(0, 40));
  if (reply.empty()) throw Error(Error::Kind::Rejected, "the server does not support '" + what + "'");
  if (isErrorReply(reply)) throw Error(Error::Kind::Rejected, "the server refused '" + what + "': " + reply);
  fail(Error::Kind::Malformed, "reply '" + reply.substr(0, 40) + "' to '" + what + "' (expected OK)");
}

// For example "T05watch:20000010;" gives signal 5 and the field "watch" with the value "20000010".
// A field without a colon is kept with an empty value.
Stop RemoteTarget::parseStop(std::string const& reply, std::string console) const {
  Stop stop;
  stop.reply = reply;
  stop.console = std::move(console);
  // Stop replies start with S or T, or with W or X when the program has ended, followed by two hex
  // digits.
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

Stop RemoteTarget::takeStop(std::string const& reply, std::string console, std::size_t dropped, bool stepped) {
  try {
    lastStop_ = parseStop(reply, std::move(console));
  } catch (Error const& error) {
    // parseStop() throws without touching the socket; passing the error through fail() closes it.
    fail(error.kind(), error.what());
  }
  keepLatest(lastStop_.console, dropped);
  lastStop_.consoleDropped = dropped;
  // Must come before the watchpoint check, which reads registers and memory and may step: each of
  // these is a request, and request() refuses while running_ is set.
  running_ = false;
  recogniseWatchHit(lastStop_, stepped);
  return lastStop_;
}

// Marks a stop caused by a watchpoint, including those the server reports as a bare SIGTRAP, and
// steps past the access if it has not been carried out yet.
void RemoteTarget::recogniseWatchHit(Stop& stop, bool stepped) {
  if (watchpoints_.empty()) return;
  bool const named = stop.fields.count("watch") || stop.fields.count("rwatch") || stop.fields.count("awatch");
  // Every step ends in SIGTRAP: only a named hit is one there.
  if (!named && (stepped || stop.signal != 5 || stop.exited())) return;
  auto const regs = readCoreRegisters();
  // A breakpoint at pc already explains an unnamed SIGTRAP.
  if (!named && breakpoints_.count(regs[Pc])) return;
  stop.watchHit = true;
  // The access the instruction at pc makes, from its registers; when it falls in a watched range
  // the server stopped before it: one step carries it out.
  auto const code = readMemory(regs[Pc], 4);
  // Registers r0 to r14 only; pc is passed to the decoder on its own.
  uint32_t core[15];
  std::copy(regs.begin(), regs.begin() + 15, core);
  auto const access = vboard::thumb::decodeAccess(code.data(), regs[Pc], core);
  if (!access) return;
  for (auto const& [address, length] : watchpoints_) {
    // Two half-open ranges overlap when each starts before the other ends. With 4 bytes watched at
    // 0x20000010, a word at 0x20000010 matches and one at 0x20000014 does not.
    if (access->address < address + length && address < access->address + access->length) {
      // Sent directly rather than through step(), which would come back here by way of takeStop().
      // After a plain SIGTRAP the original stop is kept, with the fields that name the hit.
      Stop const after = parseStop(request("s"), {});
      if (after.signal != 5) stop = after;  // the step ran into something else
      return;
    }
  }
}

// On a halted core nothing is sent, and the last recorded stop is returned again.
Stop RemoteTarget::halt() {
  if (!running_) return lastStop_;
  // The interrupt is a single raw byte outside any packet, so it bypasses send(), and lastRequest_
  // has to be set by hand.
  sendRaw("\x03");
  lastRequest_ = "interrupt";
  auto stop = waitStop(replyLimit_);
  if (!stop) fail(Error::Kind::Timeout, "the core did not halt within " + std::to_string(replyLimit_.count()) + " ms of the interrupt");
  return *stop;
}

void RemoteTarget::resume() {
  requireHalted("continue");
  send("c");
  // Set only once the packet is out. The reply comes when the core stops, so waitStop() or halt()
  // has to follow before the next request.
  running_ = true;
}

// Nothing is returned when the limit passes; the core then still runs and the call can be
// repeated. Console output seen so far stays in pendingConsole_ and is delivered with the stop.
std::optional<Stop> RemoteTarget::waitStop(std::chrono::microseconds limit) {
  if (!running_) throw std::logic_error("WaitStop on a halted core");
  auto const deadline = Clock::now() + limit;
  for (;;) {
    auto reply = receive(deadline);
    if (!reply) return std::nullopt;
    if (takeConsole(*reply, pendingConsole_, pendingDropped_)) continue;
    // Both pending values are emptied as they are handed over, so that the next run starts with
    // none of this output.
    std::size_t const dropped = std::exchange(pendingDropped_, 0);
    return takeStop(*reply, std::exchange(pendingConsole_, {}), dropped, false);
  }
}

Stop RemoteTarget::step() {
  std::string console;
  std::size_t dropped = 0;
  // The stop reply is the answer to this request, so the step must end within the reply limit and
  // running_ stays false throughout.
  std::string const reply = request("s", &console, &dropped);
  return takeStop(reply, std::move(console), dropped, true);
}

uint32_t RemoteTarget::chunkBytes(std::size_t overhead) const {
  // Two hex digits a byte; the packet's frame and its command take the rest of PacketSize.
  if (packetSize_ == 0) return kMemoryChunk;
  // The 4 is the frame: '$', '#' and two checksum digits. A PacketSize of 256 with overhead 16
  // leaves (256 - 16 - 4) / 2 = 118 bytes. The test with 8 keeps the subtraction from wrapping,
  // and the result is at least 1, without which the callers' loops would not advance.
  std::size_t const room = packetSize_ > overhead + 8 ? (packetSize_ - overhead - 4) / 2 : 1;
  return static_cast<uint32_t>(std::clamp<std::size_t>(room, 1, kMemoryChunk));
}

std::vector<uint8_t> RemoteTarget::readMemory(uint32_t address, uint32_t length) {
  std::vector<uint8_t> bytes;
  bytes.reserve(length);
  uint32_t const chunk = chunkBytes(0);
  while (bytes.size() < length) {
    // Continues from what has really arrived, so short replies leave no gap. With the default
    // chunk, 3000 bytes are asked for as 1024, 1024 and 952.
    uint32_t const at = address + static_cast<uint32_t>(bytes.size());
    uint32_t const ask = std::min<uint32_t>(chunk, length - static_cast<uint32_t>(bytes.size()));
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
  // "Maaaaaaaa,llll:" ahead of the data.
  uint32_t const chunk = chunkBytes(16);
  // If the server refuses a later chunk, the earlier ones remain written.
  for (std::size_t done = 0; done < bytes.size(); done += chunk) {
    std::size_t const count = std::min<std::size_t>(chunk, bytes.size() - done);
    std::string const data(reinterpret_cast<char const*>(bytes.data() + done), count);
    requestOk("M" + hex32(address + static_cast<uint32_t>(done)) + "," + hex32(static_cast<uint32_t>(count)) + ":" + gdb::toHex(data));
  }
}

void RemoteTarget::writeWord(uint32_t address, uint32_t value) {
  writeMemory(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 24)});
}

std::string RemoteTarget::readRegisterFile() {
  std::string reply = request("g");
  if (isErrorReply(reply) || reply.empty())
    throw Error(Error::Kind::Rejected, "the server cannot read the registers: '" + reply + "'");
  return reply;
}

uint32_t RemoteTarget::registerIn(std::string const& file, CoreRegister reg) {
  // Register values the server does not have are "xx": only the core's own must be there.
  std::size_t const at = 2 * registers_[reg].offset;
  auto const bytes = at + 8 <= file.size() ? gdb::fromHex(std::string_view(file).substr(at, 8)) : std::nullopt;
  if (!bytes)
    fail(Error::Kind::Malformed, "the register file has no value for register " +
                                     std::to_string(registers_[reg].number) + ": '" + file.substr(0, 40) + "...'");
  return littleEndian(reinterpret_cast<uint8_t const*>(bytes->data()));
}

uint32_t RemoteTarget::readRegister(CoreRegister reg) {
  unsigned const number = registers_[reg].number;
  std::string const reply = request("p" + hex32(number));
  // An empty reply means that the server does not know 'p'; the value is then picked out of the
  // full register file.
  if (reply.empty()) return registerIn(readRegisterFile(), reg);
  if (isErrorReply(reply))
    throw Error(Error::Kind::Rejected, "the server cannot read register " + std::to_string(number) + ": " + reply);
  auto const bytes = gdb::fromHex(reply);
  if (!bytes || bytes->size() != 4) fail(Error::Kind::Malformed, "register " + std::to_string(number) + " reads '" + reply.substr(0, 40) + "'");
  return littleEndian(reinterpret_cast<uint8_t const*>(bytes->data()));
}

void RemoteTarget::writeRegister(CoreRegister reg, uint32_t value) {
  std::string const reply = request("P" + hex32(registers_[reg].number) + "=" + gdb::wordToHex(value, 4));
  if (reply == "OK") return;
  if (!reply.empty()) {
    if (isErrorReply(reply))
      throw Error(Error::Kind::Rejected,
                  "the server refused to write register " + std::to_string(registers_[reg].number) + ": " + reply);
    fail(Error::Kind::Malformed, "reply '" + reply.substr(0, 40) + "' to a register write (expected OK)");
  }
  // A server without 'P' gets the whole file back with only these eight digits changed, so that
  // the other registers keep what was just read.
  std::string file = readRegisterFile();
  registerIn(file, reg);  // the place exists
  file.replace(2 * registers_[reg].offset, 8, gdb::wordToHex(value, 4));
  requestOk("G" + file);
}

std::vector<uint32_t> RemoteTarget::readCoreRegisters() {
  std::string const file = readRegisterFile();
  std::vector<uint32_t> values;
  for (unsigned n = 0; n < kCoreRegisters; ++n) values.push_back(registerIn(file, static_cast<CoreRegister>(n)));
  return values;
}

void RemoteTarget::insertBreakpoint(uint32_t address) {
  std::string const place = "," + hex32(address) + ",2";
  try {
    requestOk("Z1" + place);
    // The type is remembered because removal must name the same type that was set.
    breakpoints_[address] = '1';
  } catch (Error const& hardware) {
    if (hardware.kind() != Error::Kind::Rejected) throw;
    // A software breakpoint where the server refuses hardware ones (QEMU answers E22). OpenOCD
    // makes a Z0 in flash a hardware one, so with its comparators used up it refuses this too.
    requestOk("Z0" + place);
    breakpoints_[address] = '0';
  }
}

void RemoteTarget::removeBreakpoint(uint32_t address) {
  // An address not recorded here is removed as a hardware breakpoint. The record is erased only
  // after the server's OK, so a refused removal leaves it in place.
  auto const set = breakpoints_.find(address);
  char const type = set != breakpoints_.end() ? set->second : '1';
  requestOk(std::string("z") + type + "," + hex32(address) + ",2");
  if (set != breakpoints_.end()) breakpoints_.erase(set);
}

void RemoteTarget::insertWatchpoint(Watch kind, uint32_t address, uint32_t length) {
  // The enumerator's value goes into the packet as it is, so it must be the protocol's type digit:
  // 2 for write, 3 for read, 4 for access.
  requestOk("Z" + std::to_string(static_cast<int>(kind)) + "," + hex32(address) + "," + hex32(length));
  watchpoints_.emplace_back(address, length);
}

void RemoteTarget::removeWatchpoint(Watch kind, uint32_t address, uint32_t length) {
  requestOk("z" + std::to_string(static_cast<int>(kind)) + "," + hex32(address) + "," + hex32(length));
  // The list does not hold the kind: a range watched in two ways stands in it twice, and each
  // removal takes out one entry.
  auto const set = std::find(watchpoints_.begin(), watchpoints_.end(), std::make_pair(address, length));
  if (set != watchpoints_.end()) watchpoints_.erase(set);
}

// Nothing returned means that the server has no monitor commands; an empty string means that the
// command succeeded without output. resetHalt() depends on the difference.
std::optional<std::string> RemoteTarget::monitor(std::string const& command) {
  std::string console;
  std::size_t dropped = 0;
  std::string const reply = request("qRcmd," + gdb::toHex(command), &console, &dropped);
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

ResetResult RemoteTarget::resetHalt() {
  // A reset loads sp and pc from the vector table: both are moved away first, so that a command
  // the server takes without resetting (QEMU answers "unknown command" and OK) is not taken for one.
  uint32_t sp = 0;
  uint32_t pc = 0;
  try {
    sp = readRegister(Sp);
    pc = readRegister(Pc);
  } catch (Error const& error) {
    if (error.kind() != Error::Kind::Rejected) throw;
    return {false, std::string("the core's registers cannot be read to see a reset: ") + error.what()};
  }
  // Both moves keep the alignment the core needs. They also show a reset of a core already at its
  // reset vector: pc 0x08000400 is moved to 0x08000402 and comes back as 0x08000400.
  uint32_t const movedSp = sp - 16;
  uint32_t const movedPc = pc + 2;
  std::string said;
  // The first is OpenOCD's command, the second QEMU's. The moved values are written anew before
  // each, so that each is judged from the same start.
  for (char const* command : {"reset halt", "system_reset"}) {
    writeRegister(Sp, movedSp);
    writeRegister(Pc, movedPc);
    auto const output = monitor(command);
    if (!output) break;
    if (readRegister(Sp) != movedSp && readRegister(Pc) != movedPc) {
      // The reset was a monitor command and brought no stop reply, so a plain SIGTRAP is recorded;
      // halt() would otherwise return the stop from before the reset.
      lastStop_ = parseStop("S05", {});
      return {true, std::string("monitor ") + command};
    }
    std::string text = *output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    said += std::string(said.empty() ? "" : "; ") + "'monitor " + command + "' did not reset the core" +
            (text.empty() ? "" : " (\"" + text + "\")");
  }
  // No reset was seen, so the core gets back the sp and pc it had on entry.
  writeRegister(Sp, sp);
  writeRegister(Pc, pc);
  return {false, said.empty() ? "the server has no monitor commands" : said};
}

void RemoteTarget::detach() {
  // The detach packet is a request and needs a halted core. Its reply is awaited before the socket
  // is closed.
  if (running_) halt();
  request("D");
  socket_.close();
}

}  // namespace remote
