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
};

inline FakeReply Packet(std::string payload) { return {FakeReply::Kind::Packet, std::move(payload)}; }
inline FakeReply Raw(std::string bytes) { return {FakeReply::Kind::Raw, std::move(bytes)}; }
inline FakeReply Silence() { return {FakeReply::Kind::Silence, {}}; }
inline FakeReply Close() { return {FakeReply::Kind::Close, {}}; }

class FakeServer {
 public:
  using Handler = std::function<FakeReply(std::string const& packet)>;
  // Handles qSupported and '?' as a plain halted target unless the handler is asked first.
  explicit FakeServer(Handler handler);
  FakeServer(FakeServer const&) = delete;
  FakeServer& operator=(FakeServer const&) = delete;
  ~FakeServer();
  uint16_t port() const { return _port; }

  // A handler that answers the session set-up and passes everything else to `rest`.
  static Handler AfterSetUp(Handler rest);

 private:
  void Serve(Handler handler);
  int _listener = -1;
  int _stop[2] = {-1, -1};
  uint16_t _port = 0;
  std::thread _thread;
};
