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
std::optional<Error::Kind> KindOf(Action action) {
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
    FakeServer const gone([](std::string const&) { return Silence(); });
    port = gone.port();
  }
  EXPECT_EQ(KindOf([&] { RemoteTarget::Connect("127.0.0.1", port, kLimit); }), Error::Kind::Refused);
  EXPECT_EQ(KindOf([&] { RemoteTarget::Connect("localhost:1", 1, kLimit); }), Error::Kind::Refused) << "not an address";
}

TEST(RemoteTargetFailureTest, EachBadAnswerToAMemoryReadHasItsKind) {
  struct Case {
    char const* name;
    FakeReply reply;
    Error::Kind kind;
  } const cases[] = {
      {"closed", Close(), Error::Kind::Closed},
      {"bad checksum", Raw("$00112233#00"), Error::Kind::Malformed},
      {"cut short by a new packet", Raw("$0011$00112233#cc"), Error::Kind::Malformed},
      {"not hex", Packet("zz112233"), Error::Kind::Malformed},
      {"odd length", Packet("0011223"), Error::Kind::Malformed},
      {"more bytes than asked", Packet("0011223344"), Error::Kind::Malformed},
      {"empty: not supported", Packet(""), Error::Kind::Malformed},
      {"oversized", Packet(std::string(5000, '0')), Error::Kind::Malformed},
      {"nak", Raw("-"), Error::Kind::Malformed},
      {"no answer", Silence(), Error::Kind::Timeout},
      {"error reply", Packet("E0e"), Error::Kind::Rejected},
  };
  for (Case const& c : cases) {
    FakeServer const server(FakeServer::AfterSetUp([&c](std::string const& packet) {
      return packet.rfind("m", 0) == 0 ? c.reply : Packet("OK");
    }));
    auto target = RemoteTarget::Connect("127.0.0.1", server.port(), kLimit);
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(KindOf([&] { target.ReadWord(0x20000000); }), c.kind) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 500ms) << c.name << ": bounded by the limit";
    // After a failure the connection is not used again: the next request fails at once.
    EXPECT_EQ(KindOf([&] { target.ReadWord(0x20000000); }), c.kind == Error::Kind::Rejected ? Error::Kind::Rejected : Error::Kind::Closed)
        << c.name;
  }
}

TEST(RemoteTargetFailureTest, AServerThatNeverAnswersTheHandshakeTimesOut) {
  FakeServer const server([](std::string const&) { return Silence(); });
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(KindOf([&] { RemoteTarget::Connect("127.0.0.1", server.port(), kLimit); }), Error::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 500ms);
}

TEST(RemoteTargetFailureTest, AStopReplyThatIsNoStopIsMalformed) {
  FakeServer const server(FakeServer::AfterSetUp([](std::string const& packet) {
    return packet == "s" ? Packet("OK") : Packet("");
  }));
  auto target = RemoteTarget::Connect("127.0.0.1", server.port(), kLimit);
  EXPECT_EQ(KindOf([&] { target.Step(); }), Error::Kind::Malformed);
}

TEST(RemoteTargetFailureTest, ACoreThatDoesNotHaltOnTheInterruptTimesOut) {
  FakeServer const server(FakeServer::AfterSetUp([](std::string const& packet) {
    return packet == "c" ? Silence() : Packet("");
  }));
  auto target = RemoteTarget::Connect("127.0.0.1", server.port(), kLimit);
  target.Continue();
  EXPECT_FALSE(target.WaitStop(50ms).has_value()) << "still running";
  EXPECT_EQ(KindOf([&] { target.Halt(); }), Error::Kind::Timeout);
}

TEST(RemoteTargetFailureTest, MonitorAndBreakpointsTellUnsupportedFromRefused) {
  FakeServer const server(FakeServer::AfterSetUp([](std::string const& packet) {
    if (packet.rfind("qRcmd,", 0) == 0) return Packet("");
    if (packet.rfind("Z1,", 0) == 0) return Packet("E0e");
    return Packet("");
  }));
  auto target = RemoteTarget::Connect("127.0.0.1", server.port(), kLimit);
  EXPECT_FALSE(target.ResetHalt()) << "no monitor commands: no reset, and no error";
  EXPECT_EQ(KindOf([&] { target.InsertBreakpoint(0x08000100); }), Error::Kind::Rejected);
  EXPECT_EQ(KindOf([&] { target.InsertWatchpoint(remote::Watch::Write, 0x20000000, 4); }), Error::Kind::Rejected) << "unsupported";
}

TEST(RemoteTargetFailureTest, StopRepliesCarryTheirFieldsAndConsoleOutput) {
  // "trap" is hex for the console text a server may send before the stop.
  FakeServer const server(FakeServer::AfterSetUp([](std::string const& packet) {
    return packet == "c" ? Raw(gdb::encodePacket("O" + gdb::toHex("trap: AssertionFailure\n")) + gdb::encodePacket("T05watch:20000010;thread:1;"))
                         : Packet("");
  }));
  auto target = RemoteTarget::Connect("127.0.0.1", server.port(), kLimit);
  target.Continue();
  auto const stop = target.WaitStop(kLimit);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->signal, 5u);
  EXPECT_EQ(stop->fields.at("watch"), "20000010");
  EXPECT_EQ(stop->console, "trap: AssertionFailure\n");
  EXPECT_FALSE(target.running());
}

}  // namespace
