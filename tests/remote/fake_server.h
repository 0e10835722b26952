#pragma once
// A GDB server that answers as a test tells it to, for the client's failure paths: it accepts one
// connection on 127.0.0.1 and hands every packet it receives to the test's handler.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct FakeReply {
  enum class Kind : uint8_t { Packet, Raw, Silence, Close } kind;
  std::string bytes;  // the payload of a Packet, the bytes of a Raw reply

  static FakeReply packet(std::string payload) { return {Kind::Packet, std::move(payload)}; }
  static FakeReply raw(std::string bytes) { return {Kind::Raw, std::move(bytes)}; }
  static FakeReply silence() { return {Kind::Silence, {}}; }
  static FakeReply close() { return {Kind::Close, {}}; }
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(std::string const& packet)>;
  // Handles qSupported and '?' as a plain halted target unless the handler is asked first.
  explicit FakeServer(Handler handler);
  FakeServer(FakeServer const&) = delete;
  FakeServer& operator=(FakeServer const&) = delete;
  ~FakeServer();
  uint16_t port() const { return port_; }

  // A handler that answers the session set-up and passes everything else to `rest`.
  static Handler afterSetUp(Handler rest);

 private:
  void serve(Handler const& handler);
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};
