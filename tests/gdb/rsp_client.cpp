/*
 * Speaks the debugger's side of the GDB remote protocol over a stream socket. Outgoing payloads
 * are framed and written in full. Incoming bytes collect in a buffer that is refilled from the
 * socket only once it is empty, and packets are cut from it byte by byte. The socket, buffer and
 * acknowledge flag are used without a lock, so calls on one client must not overlap.
 */
#include "rsp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace rsp {

// The payload bytes are summed modulo 256 and sent as two lowercase hex digits: "?" is 0x3f,
// giving "$?#3f". Nothing is escaped here, so binary data must arrive already escaped.
std::string Frame(std::string_view payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<unsigned char>(c);
  char checksum[3];
  std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xFF);
  return "$" + std::string(payload) + "#" + checksum;
}

Client::Client(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

Client::Client(Client&& other) noexcept
    : fd_(other.fd_), timeout_(other.timeout_), acknowledging_(other.acknowledging_), buffer_(std::move(other.buffer_)) {
  // Leaves the moved-from destructor nothing to close, so the descriptor is closed once.
  other.fd_ = -1;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

Client Client::connect(unsigned port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Owns the descriptor from here on, so a throw below still closes it.
  Client client(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect 127.0.0.1:" + std::to_string(port));
  }
  // As GDB does: small packets each way, which Nagle's algorithm would hold for the peer's ack.
  int const noDelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  return client;
}

void Client::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::system_error(errno, std::generic_category(), "send");
    // A send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void Client::sendPacket(std::string_view payload) { sendRaw(Frame(payload)); }

std::optional<char> Client::nextByte() {
  while (buffer_.empty()) {
    pollfd ready{fd_, POLLIN, 0};
    // The timeout covers one wait for data and starts afresh at each refill, not once per packet.
    if (::poll(&ready, 1, static_cast<int>(timeout_.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t const count = ::recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) return std::nullopt;
    buffer_.assign(chunk, static_cast<std::size_t>(count));
  }
  char const c = buffer_.front();
  buffer_.erase(0, 1);
  return c;
}

std::optional<std::string> Client::nextPacket() {
  std::optional<char> c;
  do {
    c = nextByte();
    if (!c) return std::nullopt;
  } while (*c != '$');
  std::string payload;
  unsigned sum = 0;
  while ((c = nextByte()) && *c != '#') {
    payload.push_back(*c);
    sum += static_cast<unsigned char>(*c);
  }
  auto const high = nextByte();
  auto const low = nextByte();
  // An empty c means the stream stopped before '#', so the payload is incomplete.
  if (!c || !high || !low) return std::nullopt;
  char expected[3];
  std::snprintf(expected, sizeof expected, "%02x", sum & 0xFF);
  if (*high != expected[0] || *low != expected[1]) return std::nullopt;
  // Best effort: a server that ended the session (detach) has closed its end already.
  if (acknowledging_) ::send(fd_, "+", 1, MSG_NOSIGNAL);
  return payload;
}

std::optional<std::string> Client::request(std::string_view payload, std::string* output) {
  sendPacket(payload);
  for (;;) {
    auto reply = nextPacket();
    // "OK" also starts with 'O' but is a final reply, as is an empty packet.
    if (!reply || reply->empty() || (*reply)[0] != 'O' || *reply == "OK") return reply;
    // Monitor output: "O" + hex text.
    for (std::size_t i = 1; output && i + 1 < reply->size(); i += 2) {
      // "O48690a" appends "Hi" and a newline; an odd last digit is dropped.
      output->push_back(static_cast<char>(std::stoi(reply->substr(i, 2), nullptr, 16)));
    }
  }
}

}  // namespace rsp
