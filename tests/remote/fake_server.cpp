/*
 * Plays a GDB remote server on a loopback port for a single connection, with a handler choosing
 * the reply to each decoded packet. The constructor listens before it starts the thread, so a
 * client can connect as soon as it returns. The thread then runs serve() until the client leaves,
 * a reply closes the connection or the destructor closes the pipe.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "packet.h"

FakeServer::FakeServer(Handler handler) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::pipe(stop_) != 0) {
    throw std::runtime_error("the fake server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, handler = std::move(handler)] { serve(handler); });
}

FakeServer::~FakeServer() {
  ::close(stop_[1]);  // wakes the server thread
  // The thread may still be polling stop_[0] and listener_, so both stay open until it has ended.
  thread_.join();
  ::close(stop_[0]);
  ::close(listener_);
}

FakeServer::Handler FakeServer::afterSetUp(Handler rest) {
  return [rest = std::move(rest)](std::string const& packet) {
    if (packet.rfind("qSupported", 0) == 0) return FakeReply::packet("PacketSize=1000");
    if (packet == "?") return FakeReply::packet("S05");
    return rest(packet);
  };
}

void FakeServer::serve(Handler const& handler) {
  // Waits for the socket or for the test to end, whichever comes first.
  auto const readable = [this](int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // Any event on the pipe, the hang-up included, ends the wait even when the socket has data.
    return ::poll(fds, 2, -1) > 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0 && fds[1].revents == 0;
  };
  if (!readable(listener_)) return;
  int const connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  gdb::FrameDecoder decoder;
  bool open = true;
  while (open && readable(connection)) {
    char buffer[4096];
    ssize_t const count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    // One read may hold part of a packet or several; the decoder keeps its state between reads.
    for (ssize_t i = 0; i < count && open; ++i) {
      auto const frame = decoder.feed(buffer[i]);
      if (!frame || frame->kind != gdb::Frame::Kind::Packet) continue;
      FakeReply const reply = handler(frame->payload);
      std::string bytes = "+";
      switch (reply.kind) {
        case FakeReply::Kind::Packet: bytes += gdb::encodePacket(reply.bytes); break;
        case FakeReply::Kind::Raw: bytes += reply.bytes; break;
        case FakeReply::Kind::Silence: break;
        // Skips the send, so this packet gets no "+" either, whereas Silence still acknowledges
        // it.
        case FakeReply::Kind::Close: open = false; continue;
      }
      if (::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) open = false;
    }
  }
  ::close(connection);
}
