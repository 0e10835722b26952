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
  static Client Connect(unsigned port);
  Client(Client&& other) noexcept;

  void SendRaw(std::string_view bytes);
  void SendPacket(std::string_view payload);

  // The next byte outside a packet ('+', '-') or '$' when a packet starts; nullopt on timeout or close.
  std::optional<char> NextByte();
  // The next packet's payload, acknowledged when acks are on; acks and naks before it are skipped.
  // nullopt on timeout, close, or a bad checksum.
  std::optional<std::string> NextPacket();

  // Sends a packet and returns the reply, skipping monitor output ('O' packets) into *output.
  std::optional<std::string> Request(std::string_view payload, std::string* output = nullptr);

  // After the server agreed to QStartNoAckMode.
  void StopAcknowledging() { _acknowledging = false; }

 private:
  int _fd;
  std::chrono::milliseconds _timeout;
  bool _acknowledging = true;
  std::string _buffer;
};

std::string Frame(std::string_view payload);

}  // namespace rsp
