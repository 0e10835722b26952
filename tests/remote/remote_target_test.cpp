// The client against a server that answers badly: every way of failing is an Error of its own
// kind, raised within the time limit, never a hang or a wrong value.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "fake_server.h"
#include "remote_target.h"

namespace {

using namespace std::chrono_literals;
using remote::Error;
using remote::RemoteTarget;

constexpr auto kLimit = 300ms;

// The kind of Error `action` raises, or nullopt when it raises none.
template <typename Action>
std::optional<Error::Kind> kindOf(Action action) {
  try {
    action();
  } catch (Error const& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(RemoteTargetFailureTest, NobodyListeningIsRefused) {
  uint16_t port = 0;
  {
    FakeServer const gone([](std::string const&) { return FakeReply::silence(); });
    port = gone.port();
  }
  EXPECT_EQ(kindOf([&] { RemoteTarget::connect("127.0.0.1", port, kLimit); }), Error::Kind::Refused);
  EXPECT_EQ(kindOf([&] { RemoteTarget::connect("localhost:1", 1, kLimit); }), Error::Kind::Refused) << "not an address";
}

TEST(RemoteTargetFailureTest, EachBadAnswerToAMemoryReadHasItsKind) {
  struct Case {
    char const* name;
    FakeReply reply;
    Error::Kind kind;
  } const cases[] = {
      {"closed", FakeReply::close(), Error::Kind::Closed},
      {"bad checksum", FakeReply::raw("$00112233#00"), Error::Kind::Malformed},
      {"cut short by a new packet", FakeReply::raw("$0011$00112233#cc"), Error::Kind::Malformed},
      {"not hex", FakeReply::packet("zz112233"), Error::Kind::Malformed},
      {"odd length", FakeReply::packet("0011223"), Error::Kind::Malformed},
      {"more bytes than asked", FakeReply::packet("0011223344"), Error::Kind::Malformed},
      {"empty: not supported", FakeReply::packet(""), Error::Kind::Malformed},
      {"oversized", FakeReply::packet(std::string(5000, '0')), Error::Kind::Malformed},
      {"nak", FakeReply::raw("-"), Error::Kind::Malformed},
      {"no answer", FakeReply::silence(), Error::Kind::Timeout},
      {"error reply", FakeReply::packet("E0e"), Error::Kind::Rejected},
  };
  for (Case const& c : cases) {
    FakeServer const server(FakeServer::afterSetUp([&c](std::string const& packet) {
      return packet.rfind('m', 0) == 0 ? c.reply : FakeReply::packet("OK");
    }));
    auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(kindOf([&] { target.readWord(0x20000000); }), c.kind) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 500ms) << c.name << ": bounded by the limit";
    // After a failure the connection is not used again: the next request fails at once.
    EXPECT_EQ(kindOf([&] { target.readWord(0x20000000); }), c.kind == Error::Kind::Rejected ? Error::Kind::Rejected : Error::Kind::Closed)
        << c.name;
  }
}

TEST(RemoteTargetFailureTest, AServerThatNeverAnswersTheHandshakeTimesOut) {
  FakeServer const server([](std::string const&) { return FakeReply::silence(); });
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(kindOf([&] { RemoteTarget::connect("127.0.0.1", server.port(), kLimit); }), Error::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 500ms);
}

TEST(RemoteTargetFailureTest, AStopReplyThatIsNoStopIsMalformed) {
  FakeServer const server(FakeServer::afterSetUp([](std::string const& packet) {
    return packet == "s" ? FakeReply::packet("OK") : FakeReply::packet("");
  }));
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  EXPECT_EQ(kindOf([&] { target.step(); }), Error::Kind::Malformed);
}

TEST(RemoteTargetFailureTest, ACoreThatDoesNotHaltOnTheInterruptTimesOut) {
  FakeServer const server(FakeServer::afterSetUp([](std::string const& packet) {
    return packet == "c" ? FakeReply::silence() : FakeReply::packet("");
  }));
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  target.resume();
  EXPECT_FALSE(target.waitStop(50ms).has_value()) << "still running";
  EXPECT_EQ(kindOf([&] { target.halt(); }), Error::Kind::Timeout);
}

TEST(RemoteTargetFailureTest, MonitorAndBreakpointsTellUnsupportedFromRefused) {
  FakeServer const server(FakeServer::afterSetUp([](std::string const& packet) {
    if (packet.rfind("qRcmd,", 0) == 0) return FakeReply::packet("");
    if (packet.rfind("Z1,", 0) == 0) return FakeReply::packet("E0e");
    return FakeReply::packet("");
  }));
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  EXPECT_FALSE(target.resetHalt().shown) << "no monitor commands: no reset, and no error";
  EXPECT_EQ(kindOf([&] { target.insertBreakpoint(0x08000100); }), Error::Kind::Rejected);
  EXPECT_EQ(kindOf([&] { target.insertWatchpoint(remote::Watch::Write, 0x20000000, 4); }), Error::Kind::Rejected) << "unsupported";
}

TEST(RemoteTargetFailureTest, StopRepliesCarryTheirFieldsAndConsoleOutput) {
  // "trap" is hex for the console text a server may send before the stop.
  FakeServer const server(FakeServer::afterSetUp([](std::string const& packet) {
    return packet == "c" ? FakeReply::raw(gdb::encodePacket("O" + gdb::toHex("trap: AssertionFailure\n")) + gdb::encodePacket("T05watch:20000010;thread:1;"))
                         : FakeReply::packet("");
  }));
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  target.resume();
  auto const stop = target.waitStop(kLimit);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->signal, 5u);
  EXPECT_EQ(stop->fields.at("watch"), "20000010");
  EXPECT_EQ(stop->console, "trap: AssertionFailure\n");
  EXPECT_FALSE(target.running());
}

}  // namespace
