#pragma once
// A minimal GDB remote protocol client for tests: frames packets, checks the checksums of what comes
// back and never waits longer than a timeout, so a server that stops answering fails a test instead
// of hanging it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rsp {

class Client {
 public:
  // Takes ownership of a connected stream socket.
  explicit Client(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  Client(Client const&) = delete;
  Client& operator=(Client const&) = delete;
  ~Client();

  // Connects to 127.0.0.1:port; throws std::system_error when nobody listens there.
  static Client connect(unsigned port);
  Client(Client&& other) noexcept;

  void sendRaw(std::string_view bytes);
  void sendPacket(std::string_view payload);

  // The next byte outside a packet ('+', '-') or '$' when a packet starts; nullopt on timeout or close.
  std::optional<char> nextByte();
  // The next packet's payload, acknowledged when acks are on; acks and naks before it are skipped.
  // nullopt on timeout, close, or a bad checksum.
  std::optional<std::string> nextPacket();

  // Sends a packet and returns the reply, skipping monitor output ('O' packets) into *output.
  std::optional<std::string> request(std::string_view payload, std::string* output = nullptr);

  // After the server agreed to QStartNoAckMode.
  void stopAcknowledging() { acknowledging_ = false; }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
  bool acknowledging_ = true;
  std::string buffer_;
};

std::string Frame(std::string_view payload);

}  // namespace rsp
