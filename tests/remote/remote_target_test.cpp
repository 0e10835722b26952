// The client against a server that answers badly: every way of failing is an Error of its own
// kind, raised within the time limit, never a hang or a wrong value; and against servers that
// answer as other peers do (QEMU's, pyOCD's), told apart by what the protocol allows.

#include "remote_target.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "fake_server.h"

namespace {

using namespace std::chrono_literals;
using remote::Error;
using remote::RemoteTarget;

// The reply limit given to nearly every client here. Tests that time a failure allow 500 ms more,
// so a bounded failure has to show within 800 ms.
constexpr auto kLimit = 300ms;

// The kind of Error `action` raises, or nullopt when it raises none.
template <typename Action>
std::optional<Error::Kind> kindOf(Action action) {
  // Only remote::Error becomes a kind. An exception of another type passes through to the test, so
  // it cannot be mistaken for a protocol failure.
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
    // The inner scope destroys the server before the client connects, which leaves a port number
    // that was in use a moment ago and has no listener now.
    FakeServer const gone([](std::string const&) { return FakeReply::silence(); });
    port = gone.port();
  }
  EXPECT_EQ(kindOf([&] { RemoteTarget::connect("127.0.0.1", port, kLimit); }), Error::Kind::Refused);
  // The host has to be a numeric IPv4 address, so a name with a port in it raises the same kind as
  // an address where nobody listens.
  EXPECT_EQ(kindOf([&] { RemoteTarget::connect("localhost:1", 1, kLimit); }), Error::Kind::Refused) << "not an address";
}

// Each case spoils one reply to the same four-byte read, whose good answer is exactly eight hex
// digits. The digits of "00112233" sum to 0x18c, so their checksum would be 8c and the 00 sent is
// wrong. Seven digits leave half a byte, and ten make five bytes. An empty reply counts as
// Malformed here, while a breakpoint or watchpoint request answered that way is Rejected.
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
    // The handler sees only packets sent after the connection is set up. It holds a reference to
    // the loop's case, which is sound because the server ends with the loop body.
    FakeServer const server(FakeServer::afterSetUp([&c](std::string const& packet) {
      // rfind with position 0 can match only at the start, so this tests for a prefix without
      // searching the whole packet.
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

// Silence meets the very first request, so connect itself has to throw. The 800 ms bound also
// shows that the time limits do not pile up: three waits of 300 ms in a row would take 900 ms and
// fail the test.
TEST(RemoteTargetFailureTest, AServerThatNeverAnswersTheHandshakeTimesOut) {
  FakeServer const server([](std::string const&) { return FakeReply::silence(); });
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(kindOf([&] { RemoteTarget::connect("127.0.0.1", server.port(), kLimit); }), Error::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 500ms);
}

// "OK" is a valid packet with a good checksum, but it does not describe a stop. The client has to
// check the reply's shape as well as its framing.
TEST(RemoteTargetFailureTest, AStopReplyThatIsNoStopIsMalformed) {
  FakeServer const server(FakeServer::afterSetUp([](std::string const& packet) {
    return packet == "s" ? FakeReply::packet("OK") : FakeReply::packet("");
  }));
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  EXPECT_EQ(kindOf([&] { target.step(); }), Error::Kind::Malformed);
}

// Silence after "c" is normal, because a running core has nothing to report. So waitStop returns
// nullopt and leaves the connection usable, whereas halt asked for a stop and treats the same
// silence as an error.
TEST(RemoteTargetFailureTest, ACoreThatDoesNotHaltOnTheInterruptTimesOut) {
  FakeServer const server(FakeServer::afterSetUp([](std::string const& packet) {
    return packet == "c" ? FakeReply::silence() : FakeReply::packet("");
  }));
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  target.resume();
  EXPECT_FALSE(target.waitStop(50ms).has_value()) << "still running";
  EXPECT_EQ(kindOf([&] { target.halt(); }), Error::Kind::Timeout);
}

// The same empty reply has two meanings. For a monitor command it is an answer, "no such feature",
// and resetHalt reports it without throwing. For a breakpoint or watchpoint the caller depends on
// the request, so it has to throw.
TEST(RemoteTargetFailureTest, MonitorAndBreakpointsTellUnsupportedFromRefused) {
  FakeServer const server(FakeServer::afterSetUp([](std::string const& packet) {
    if (packet.rfind("qRcmd,", 0) == 0) return FakeReply::packet("");
    if (packet.rfind("Z1,", 0) == 0) return FakeReply::packet("E0e");
    return FakeReply::packet("");
  }));
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  EXPECT_FALSE(target.resetHalt().shown) << "no monitor commands: no reset, and no error";
  // The hardware request Z1 is refused with an error and the software one, Z0, gets the empty
  // reply, so neither kind is left to fall back on.
  EXPECT_EQ(kindOf([&] { target.insertBreakpoint(0x08000100); }), Error::Kind::Rejected);
  EXPECT_EQ(kindOf([&] { target.insertWatchpoint(remote::Watch::Write, 0x20000000, 4); }), Error::Kind::Rejected) << "unsupported";
}

TEST(RemoteTargetFailureTest, StopRepliesCarryTheirFieldsAndConsoleOutput) {
  // "trap" is hex for the console text a server may send before the stop.
  FakeServer const server(FakeServer::afterSetUp([](std::string const& packet) {
    // Both packets arrive as one run of bytes. The client has to keep what follows the console
    // packet and go on decoding until it finds the stop.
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
  // Collecting the stop also ends the running state, without which later requests that need a
  // halted core would be turned down.
  EXPECT_FALSE(target.running());
}

}  // namespace

namespace {

// The packets a fake server received, for tests that check what the client sent.
class Received {
 public:
  // Called from the server's handler while the test body may be inside a client call, hence the
  // lock on both sides.
  void add(std::string const& packet) {
    std::lock_guard<std::mutex> const lock(mutex_);
    packets_.push_back(packet);
  }
  // Returns a copy, so a caller can loop over the packets without holding the lock while more
  // arrive.
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> const lock(mutex_);
    return packets_;
  }
  // Counts by prefix: "p19" matches any packet that starts so. The lock is taken inside all() and
  // not here as well, because std::mutex is not recursive and a second lock on the same thread
  // would be an error.
  std::size_t count(std::string const& prefix) const {
    auto const packets = all();
    return static_cast<std::size_t>(
        std::count_if(packets.begin(), packets.end(), [&](std::string const& p) { return p.rfind(prefix, 0) == 0; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> packets_;
};

// 17 little-endian words: r0 to r15 and one more, as a 'g' reply lays them out.
std::string registerFile(std::vector<uint32_t> const& values) {
  std::string file;
  // Each value takes eight digits, lowest byte first, so register n starts at digit 8 * n. For
  // example, 0x01000000 becomes "00000001".
  for (uint32_t value : values) file += gdb::wordToHex(value, 4);
  return file;
}

TEST(RemoteTargetPeerTest, RegisterNumbersComeFromTheDescriptionAndPFallsBackToG) {
  // QEMU's layout: the core registers in one included file, xPSR numbered 25 and the 'g' reply
  // holding it straight after pc; 'p' and 'P' not answered ("").
  std::string const description =
      "<?xml version=\"1.0\"?><target><architecture>arm</architecture><xi:include href=\"core.xml\"/></target>";
  std::string core = "<feature name=\"org.gnu.gdb.arm.m-profile\">";
  for (char const* name :
       {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"}) {
    core += std::string("<reg name=\"") + name + "\" bitsize=\"32\"/>";
  }
  core += "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/></feature>";
  Received received;
  std::mutex mutex;
  std::vector<uint32_t> registers(17, 0);
  // Place 16 in the register file is xPSR, although the description gives it number 25. The test
  // rests on place and number being different.
  registers[16] = 0x01000000;
  FakeServer const server([&](std::string const& packet) {
    received.add(packet);
    // Received has a lock of its own; this one guards the register values, which 'G' changes and
    // 'g' reads.
    std::lock_guard<std::mutex> const lock(mutex);
    if (packet.rfind("qSupported", 0) == 0) return FakeReply::packet("PacketSize=1000;qXfer:features:read+");
    if (packet == "?") return FakeReply::packet("T05thread:01;");
    for (auto const& [annex, text] :
         {std::pair{std::string("target.xml"), description}, std::pair{std::string("core.xml"), core}}) {
      // Served 100 bytes at a time, to be read on to the 'l'.
      std::string const prefix = "qXfer:features:read:" + annex + ":";
      if (packet.rfind(prefix, 0) != 0) continue;
      // The request ends in "offset,length" in hex, and stoul stops at the comma. After a first
      // chunk of 100 bytes the client asks for offset 64, which is read as 100.
      std::size_t const offset = std::stoul(packet.substr(prefix.size()), nullptr, 16);
      // The min keeps substr from throwing when the offset lies past the end; the chunk is then
      // empty and marked as the last. The description of the core registers is over 500 bytes long
      // and so takes several requests.
      std::string const chunk = text.substr(std::min(offset, text.size()), 100);
      return FakeReply::packet((offset + chunk.size() < text.size() ? "m" : "l") + gdb::escapeBinary(chunk));
    }
    if (packet == "g") return FakeReply::packet(registerFile(registers));
    if (packet[0] == 'G') {
      for (std::size_t n = 0; n < registers.size(); ++n) {
        // Skips the 'G', then takes eight digits for each register: r0 from position 1, r1 from 9,
        // xPSR from 129.
        auto const bytes = gdb::fromHex(packet.substr(1 + 8 * n, 8));
        // The bytes go through uint8_t so that a char of 0x80 or more is not sign-extended over
        // the others. The top byte is widened to uint32_t before its shift, since shifting it by
        // 24 as an int could reach the sign bit.
        registers[n] = static_cast<uint8_t>((*bytes)[0]) | static_cast<uint8_t>((*bytes)[1]) << 8 |
                       static_cast<uint8_t>((*bytes)[2]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>((*bytes)[3])) << 24;
      }
      return FakeReply::packet("OK");
    }
    return FakeReply::packet("");
  });
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  EXPECT_EQ(target.readRegister(remote::Xpsr), 0x01000000u);
  // 25 is 0x19, and the protocol writes register numbers in hex. "p10" would mean that the place,
  // 16, had been sent instead of the number.
  EXPECT_EQ(received.count("p19"), 1u) << "xPSR asked for by its number in the description";
  EXPECT_EQ(received.count("p10"), 0u);
  target.writeRegister(remote::Xpsr, 0x21000000);
  // The single-register write is tried first. Its empty reply then leads to reading the whole file
  // with 'g', changing one word and sending it all back with 'G'.
  EXPECT_EQ(received.count("P19="), 1u);
  EXPECT_EQ(received.count("G"), 1u) << "written through the register file";
  EXPECT_EQ(target.readCoreRegisters()[remote::Xpsr], 0x21000000u);
  target.writeRegister(remote::R3, 0xCAFE);
  EXPECT_EQ(target.readRegister(remote::R3), 0xCAFEu);
  // The second write has to start from a fresh register file. Starting from an older copy would
  // put xPSR back to 0x01000000.
  EXPECT_EQ(target.readCoreRegisters()[remote::Xpsr], 0x21000000u) << "the other registers as they were";
}

// "OK" alone proves nothing, so the fake keeps real register values that the client can move away
// and compare. Only the first case changes them on the reset command.
TEST(RemoteTargetPeerTest, AResetIsBelievedOnlyWhenTheCoreShowsItAndQuestionMarkIsNotSentAgain) {
  struct Case {
    char const* name;
    bool resets;      // "monitor reset halt" reloads sp and pc
    // Compared as a prefix. In the second case the server's text ends in "\r\n", yet the quote
    // closes straight after it, so the client has to trim the line end.
    char const* how;  // the result's text starts so
  } const cases[] = {
      {"a server that resets", true, "monitor reset halt"},
      {"a server that answers OK and does nothing", false,
       "'monitor reset halt' did not reset the core (\"unknown command: 'reset'\")"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    std::mutex mutex;
    std::vector<uint32_t> registers(17, 0);
    registers[remote::Sp] = 0x20001000;
    registers[remote::Pc] = 0x08000300;
    FakeServer const server(FakeServer::afterSetUp([&](std::string const& packet) {
      received.add(packet);
      std::lock_guard<std::mutex> const lock(mutex);
      if (packet == "g") return FakeReply::packet(registerFile(registers));
      if (packet[0] == 'p') {
        // The number is hex and indexes the values directly: "pd" reads place 13, which is sp, and
        // "p10" reads place 16, xPSR.
        return FakeReply::packet(gdb::wordToHex(registers[std::stoul(packet.substr(1), nullptr, 16)], 4));
      }
      if (packet[0] == 'P') {
        // In "Pd=00100020" the digits before '=' are the register and those after it the value,
        // lowest byte first, here 0x20001000 for sp.
        auto const equals = packet.find('=');
        auto const bytes = *gdb::fromHex(packet.substr(equals + 1));
        registers[std::stoul(packet.substr(1, equals - 1), nullptr, 16)] =
            static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
            static_cast<uint8_t>(bytes[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
        return FakeReply::packet("OK");
      }
      if (packet == "qRcmd," + gdb::toHex("reset halt")) {
        if (!c.resets)
          return FakeReply::raw(gdb::encodePacket("O" + gdb::toHex("unknown command: 'reset'\r\n")) +
                                gdb::encodePacket("OK"));
        registers[remote::Sp] = 0x2001C000;
        registers[remote::Pc] = 0x08000D38;
        return FakeReply::packet("OK");
      }
      // Accepts system_reset too without changing a register, so in the second case both commands
      // are answered and neither may be believed.
      if (packet.rfind("qRcmd,", 0) == 0) return FakeReply::packet("OK");
      return FakeReply::packet("");
    }));
    auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
    auto const reset = target.resetHalt();
    EXPECT_EQ(reset.shown, c.resets) << reset.how;
    EXPECT_EQ(reset.how.rfind(c.how, 0), 0u) << reset.how;
    auto const regs = target.readCoreRegisters();
    // The fake stores what 'P' writes, so the values the client moved away are really gone from
    // it. Finding the old sp and pc here shows that the client wrote them back.
    EXPECT_EQ(regs[remote::Sp], c.resets ? 0x2001C000u : 0x20001000u) << "without a reset the core is as it was";
    EXPECT_EQ(regs[remote::Pc], c.resets ? 0x08000D38u : 0x08000300u);
    EXPECT_EQ(received.count("?"), 0u) << "'?' only at connect, before the handler";
    EXPECT_EQ(received.count("qRcmd," + gdb::toHex("system_reset")), c.resets ? 0u : 1u)
        << "QEMU's command tried after OpenOCD's";
  }
}

// None of the stop replies has a watch field, so the client has to work out the cause from pc, its
// own breakpoints and the instruction at pc. In the first case that instruction stores to r2 + 20,
// which is 0x40021400 + 0x14 = 0x40021414, the watched word, so the access is still to come and
// one step completes it.
TEST(RemoteTargetPeerTest, AWatchHitIsKnownWithoutItsFieldAndTakenAfterTheAccess) {
  // The core stops (a plain T05) at pc 0x20000100, where the instruction is `c.code`; r2 holds
  // GPIOF's base, and the watch is on its ODR (offset 0x14).
  struct Case {
    char const* name;
    char const* code;  // the bytes at pc, hex
    bool breakpointAtPc;
    bool hit;
    std::size_t steps;  // 's' packets the client sends
  } const cases[] = {
      {"the store to ODR not yet done (str r3, [r2, #20]): stepped", "536100bf", false, true, 1},
      {"the store already done, pc past it (nop): not stepped", "00bf00bf", false, true, 0},
      {"at a breakpoint of the session: no watch hit", "00bf00bf", true, false, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Received received;
    // Needs no lock, because the values are set before the server starts and only read after that.
    std::vector<uint32_t> registers(17, 0);
    registers[remote::R2] = 0x40021400;
    registers[remote::Pc] = 0x20000100;
    FakeServer const server(FakeServer::afterSetUp([&](std::string const& packet) {
      received.add(packet);
      if (packet == "c") return FakeReply::packet("T05thread:01;");
      // The same reply as for "c", so nothing in the text tells a finished step from a watch hit;
      // the client has to remember which request it made.
      if (packet == "s") return FakeReply::packet("T05thread:01;");
      if (packet == "g") return FakeReply::packet(registerFile(registers));
      if (packet == "m20000100,4") return FakeReply::packet(c.code);
      if (packet[0] == 'Z' || packet[0] == 'z') return FakeReply::packet("OK");
      return FakeReply::packet("");
    }));
    auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
    if (c.breakpointAtPc) target.insertBreakpoint(0x20000100);
    target.insertWatchpoint(remote::Watch::Write, 0x40021414, 4);
    target.resume();
    auto const stop = target.waitStop(kLimit);
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->watchHit, c.hit);
    // Checked before the explicit step below, so it counts only the steps that waitStop made by
    // itself.
    EXPECT_EQ(received.count("s"), c.steps);
    target.step();
    // On a halted core halt returns the last stop, here the step's. The fake's pc never moves, so
    // in the first case it still points at the store, and even then the step must not count as a
    // hit.
    EXPECT_FALSE(target.halt().watchHit) << "a step's SIGTRAP is no watch hit";
  }
}

TEST(RemoteTargetPeerTest, RunLengthCodesPacketSizeAndBreakpointKinds) {
  Received received;
  FakeServer const server([&](std::string const& packet) {
    received.add(packet);
    if (packet.rfind("qSupported", 0) == 0) return FakeReply::packet("PacketSize=100");  // 256 bytes
    if (packet == "?") return FakeReply::packet("S05");
    // The character after '*' gives the number of further repeats plus 29. '"' is 34, so five more
    // 3s follow the first and the reply is "12333333". Read lowest byte first, that is 0x33333312.
    if (packet == "m20000000,4") return FakeReply::raw(gdb::encodePacket("123*\""));  // "12" and six "3"s
    if (packet == "m20000010,4") return FakeReply::raw(gdb::encodePacket("*\""));     // nothing to repeat
    // The other reads get zeros, two digits for each byte asked for. The length after the comma is
    // hex, and the two special addresses above have to be tested first.
    if (packet[0] == 'm')
      return FakeReply::packet(std::string(2 * std::stoul(packet.substr(packet.find(',') + 1), nullptr, 16), '0'));
    if (packet[0] == 'M') return FakeReply::packet("OK");
    if (packet.rfind("Z1,", 0) == 0) return FakeReply::packet("E22");  // QEMU's answer
    if (packet.rfind("Z0,", 0) == 0 || packet.rfind("z0,", 0) == 0) return FakeReply::packet("OK");
    return FakeReply::packet("");
  });
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), kLimit);
  EXPECT_EQ(received.all().at(0), "qSupported:swbreak+;hwbreak+");
  EXPECT_EQ(target.readWord(0x20000000), 0x33333312u) << "run-length code expanded";

  EXPECT_EQ(target.readMemory(0x20001000, 1000).size(), 1000u);
  target.writeMemory(0x20001000, std::vector<uint8_t>(1000, 0xA5));
  for (auto const& packet : received.all()) {
    // The frame is '$', '#' and two checksum digits, four bytes in all, which leaves 252 of the
    // 256 for the payload. Replies to 'm' have to fit as well, but this loop sees only what the
    // client sent.
    EXPECT_LE(packet.size(), 256u - 4) << "inside PacketSize with the frame: " << packet.substr(0, 20);
  }
  // A reply of 252 digits holds 126 bytes, so 1000 bytes need at least eight reads. Their
  // addresses run from 0x20001000 to 0x200013e7, and all of them share this prefix.
  EXPECT_GT(received.count("m20001"), 4u) << "the read split to fit";

  target.insertBreakpoint(0x08000100);
  target.removeBreakpoint(0x08000100);
  EXPECT_EQ(received.count("Z0,8000100,2"), 1u) << "a software breakpoint where hardware ones are refused";
  // The removal has to use the type that the server accepted; a "z1" would name a breakpoint that
  // was never set.
  EXPECT_EQ(received.count("z0,8000100,2"), 1u) << "removed as it was set";

  // Comes last because a malformed reply ends the connection, and no request after it would reach
  // the server.
  EXPECT_EQ(kindOf([&] { target.readWord(0x20000010); }), Error::Kind::Malformed)
      << "a run-length code with nothing before it";
}

TEST(RemoteTargetFailureTest, AServerWithAFullAcceptQueueFailsWithinTheLimit) {
  // A listener that never accepts, its queue filled: the kernel then drops further handshakes and
  // a blocking connect would retry for about two minutes.
  int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one; getsockname then tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so these calls return at once even when the queue is full. Their results do
    // not matter, as they only have to take up the places.
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);  // in progress, or queued
  }
  auto const started = std::chrono::steady_clock::now();
  // Written out instead of using kindOf because the message matters as well. If the kernel did
  // queue the connection, the silent handshake would also end in Timeout, and only the text tells
  // that the connect was what timed out.
  try {
    RemoteTarget::connect("127.0.0.1", ntohs(address.sin_port), kLimit);
    ADD_FAILURE() << "connected to a server that never accepts";
  } catch (Error const& error) {
    EXPECT_EQ(error.kind(), Error::Kind::Timeout);
    EXPECT_EQ(std::string(error.what()).rfind("no connection to 127.0.0.1:", 0), 0u)
        << "the connect itself timed out: " << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 500ms);
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(RemoteTargetFailureTest, AConsoleFloodKeepsOnlyTheLatestOutput) {
  // 4 MB of console output before the stop and before a monitor command's end: the client keeps
  // the latest kConsoleKept bytes of each and counts the rest.
  std::string flood;
  // Each line is 1001 bytes of text, sent as 2002 hex digits after the 'O', so the flood on the
  // wire is about twice the size of the text.
  std::string const line = gdb::encodePacket("O" + gdb::toHex(std::string(1000, 'x') + "\n"));
  for (int i = 0; i < 4000; ++i) flood += line;
  std::string const last = gdb::encodePacket("O" + gdb::toHex("trap: HardFault\n"));
  FakeServer const server(FakeServer::afterSetUp([&](std::string const& packet) {
    if (packet == "c") return FakeReply::raw(flood + last + gdb::encodePacket("T05thread:01;"));
    if (packet.rfind("qRcmd,", 0) == 0) return FakeReply::raw(flood + last + gdb::encodePacket("OK"));
    return FakeReply::packet("");
  }));
  // A longer limit than in the other tests, since several megabytes have to be sent and decoded
  // before the stop arrives.
  auto target = RemoteTarget::connect("127.0.0.1", server.port(), 5s);
  target.resume();
  auto const stop = target.waitStop(20s);
  ASSERT_TRUE(stop.has_value());
  // 4000 lines of 1001 bytes and the last one of 16 make 4004016. With 65536 kept, 3938480 have to
  // be counted as dropped.
  std::size_t const total = 4000 * 1001 + 16;
  EXPECT_EQ(stop->console.size(), remote::kConsoleKept);
  EXPECT_EQ(stop->consoleDropped, total - remote::kConsoleKept);
  EXPECT_EQ(stop->console.substr(stop->console.size() - 16), "trap: HardFault\n") << "the latest kept";
  // The monitor output is collected separately from the stop's. It gets the same flood, and its
  // kept text again ends with the latest line.
  auto const said = target.monitor("help");
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->size(), remote::kConsoleKept);
  EXPECT_EQ(said->substr(said->size() - 16), "trap: HardFault\n");
}

}  // namespace
