#include "server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "fake_target.h"
#include "hostile_inputs.h"
#include "random_packets.h"
#include "registers.h"
#include "rsp_client.h"

namespace {

using gdb::Reg;

// A session over a socket pair, run on its own thread, and the client end of the pair.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = std::make_unique<rsp::Client>(fds[1]);
    end_ = std::async(std::launch::async, [this, fd = fds[0]] { return gdb::Session(gdb::FileDescriptor(fd), target).run(); });
  }

  void TearDown() override {
    client_.reset();  // closing the connection ends a session that is still running
    if (end_.valid()) end_.get();
  }

  std::string request(std::string_view payload, std::string* output = nullptr) {
    auto reply = client_->request(payload, output);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << payload;
    return reply.value_or("<none>");
  }

  gdb::SessionEnd end() { return end_.get(); }

  FakeTarget target;
  std::unique_ptr<rsp::Client> client_;
  std::future<gdb::SessionEnd> end_;
};

uint32_t remoteNumber(char const* name) {
  auto const& table = gdb::remoteRegisters();
  for (uint32_t n = 0; n < table.size(); ++n) {
    if (std::string(table[n].name) == name) return n;
  }
  ADD_FAILURE() << "no register " << name;
  return 0;
}

std::string p(char const* name) {
  std::ostringstream packet;
  packet << 'p' << std::hex << remoteNumber(name);
  return packet.str();
}

TEST_F(SessionTest, AnnouncesPacketSizeAndFeatures) {
  std::string const reply = request("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
  EXPECT_NE(reply.find("PacketSize=1000"), std::string::npos);
  EXPECT_NE(reply.find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(reply.find("QStartNoAckMode+"), std::string::npos);
  EXPECT_EQ(request("?"), "S05");
  EXPECT_EQ(request("vMustReplyEmpty"), "");
  EXPECT_EQ(request("vCont?"), "vCont;c;C;s;S");
}

// Only a target that keeps a history announces reverse execution and takes bs and bc.
TEST_F(SessionTest, StepsAndContinuesBackwardsToTheStartOfTheHistory) {
  EXPECT_EQ(request("qSupported").find("Reverse"), std::string::npos);
  EXPECT_EQ(request("bs"), "");
  target.keepsHistory = true;
  std::string const features = request("qSupported:hwbreak+");
  EXPECT_NE(features.find("ReverseStep+"), std::string::npos);
  EXPECT_NE(features.find("ReverseContinue+"), std::string::npos);
  EXPECT_EQ(request("bs"), "T05replaylog:begin;");
  for (int i = 0; i < 8; ++i) request("s");
  EXPECT_EQ(request("Z0,8000006,2"), "OK");
  EXPECT_EQ(request("bc"), "T05");
  EXPECT_EQ(target.pc(), 0x08000006u);
  EXPECT_EQ(request("bs"), "T05");
  EXPECT_EQ(target.pc(), 0x08000004u);
  EXPECT_EQ(request("bc"), "T05replaylog:begin;");
  EXPECT_EQ(target.pc(), FakeTarget::kFlash);
  EXPECT_EQ(request("?"), "T05replaylog:begin;");
}

TEST_F(SessionTest, NoAckModeStopsTheAcknowledgements) {
  client_->sendPacket("QStartNoAckMode");
  EXPECT_EQ(client_->nextByte(), '+');  // the request itself is still acknowledged
  EXPECT_EQ(client_->nextPacket(), "OK");
  client_->stopAcknowledging();
  client_->sendPacket("?");
  EXPECT_EQ(client_->nextByte(), '$');  // straight to the reply
}

TEST_F(SessionTest, RetransmitsTheLastPacketOnNak) {
  EXPECT_EQ(request("?"), "S05");
  client_->sendRaw("-");
  EXPECT_EQ(client_->nextPacket(), "S05");
}

TEST_F(SessionTest, TargetDescriptionReadInSmallPiecesIsTheWholeDocument) {
  std::string xml;
  for (;;) {
    std::ostringstream packet;
    packet << "qXfer:features:read:target.xml:" << std::hex << xml.size() << ",40";
    std::string const reply = request(packet.str());
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(reply[0] == 'm' || reply[0] == 'l') << reply;
    xml += *gdb::unescapeBinary(reply.substr(1));
    if (reply[0] == 'l') break;
  }
  EXPECT_EQ(xml, gdb::targetDescription());
  for (char const* feature : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system", "org.gnu.gdb.arm.vfp"}) {
    EXPECT_NE(xml.find(std::string("<feature name=\"") + feature + "\">"), std::string::npos) << feature;
  }
  EXPECT_NE(xml.find("<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\""), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"d15\" bitsize=\"64\""), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"fpscr\" bitsize=\"32\" regnum=\"39\""), std::string::npos);
}

TEST_F(SessionTest, RegistersReadAndWriteByNumberAndAsAFile) {
  target.writeRegister(Reg::R3, 0x11223344);
  target.writeRegister(vboard::singleRegister(2), 0x3F800000);  // s2 = 1.0f, low half of d1
  target.writeRegister(vboard::singleRegister(3), 0x40000000);  // s3 = 2.0f, high half of d1
  target.writeRegister(Reg::BASEPRI, 0xF0);
  EXPECT_EQ(request(p("r3")), "44332211");
  EXPECT_EQ(request(p("d1")), "0000803f00000040");
  EXPECT_EQ(request(p("basepri")), "f0000000");

  EXPECT_EQ(request(std::string("P") + p("d2").substr(1) + "=0100000002000000"), "OK");
  EXPECT_EQ(target.readRegister(vboard::singleRegister(4)), 1u);
  EXPECT_EQ(target.readRegister(vboard::singleRegister(5)), 2u);

  std::string file = request("g");
  ASSERT_EQ(file.size(), 2u * (17 * 4 + 6 * 4 + 16 * 8 + 4));
  file.replace(std::size_t{8} * remoteNumber("pc"), 8, "01020304");
  file.replace(file.size() - 8, 8, "78563412");  // fpscr comes last
  EXPECT_EQ(request("G" + file), "OK");
  EXPECT_EQ(target.readRegister(Reg::PC), 0x04030201u);
  EXPECT_EQ(target.readRegister(Reg::FPSCR), 0x12345678u);
  EXPECT_EQ(target.readRegister(Reg::R3), 0x11223344u);
}

TEST_F(SessionTest, MemoryOfTheMapOnlyAndWithinTheAddressSpace) {
  target.ram[0] = 0xAB;
  target.ram[1] = 0xCD;
  EXPECT_EQ(request("m20000000,2"), "abcd");
  EXPECT_EQ(request("m1fffffff,2"), "E0e");  // one byte below RAM
  EXPECT_EQ(request("m200000ff,2"), "E0e");  // one byte past RAM
  EXPECT_EQ(request("m20000000,0"), "E01");  // not "": that would say 'm' is not supported
  EXPECT_EQ(request("mffffffff,10"), "E0e");  // cut to the one byte below 2^32, which is unmapped
  // More than one reply holds is cut to what fits; the debugger asks again for the rest.
  target.ram.fill(0);
  EXPECT_EQ(request("m20000000,100"), std::string(512, '0'));
  EXPECT_EQ(request("m20000000,ffffffff"), "E0e");  // cut to 2048 bytes, more than RAM has

  EXPECT_EQ(request("M20000004,3:010203"), "OK");
  EXPECT_EQ(target.ram[4], 1);
  EXPECT_EQ(target.ram[6], 3);
  EXPECT_EQ(request("M200000fe,4:01020304"), "E0e");
  EXPECT_EQ(target.ram[0xFE], 0);  // all or nothing
  // Binary write with every byte that needs escaping.
  EXPECT_EQ(request("X20000008,4:}\x04}\x03}]}\x0a"), "OK");
  EXPECT_EQ(std::string(target.ram.begin() + 8, target.ram.begin() + 12), "$#}*");
  EXPECT_EQ(request("X0,0:"), "OK");  // the debugger's probe for X
  EXPECT_EQ(request("m40000000,4"), "E0e");  // the target threw: this packet fails, the session goes on
  EXPECT_EQ(request("m20000004,1"), "01");
}

TEST_F(SessionTest, StepAndBreakpoint) {
  EXPECT_EQ(request("s"), "T05");
  EXPECT_EQ(target.pc(), FakeTarget::kFlash + 2);
  EXPECT_EQ(request("vCont;s:1"), "T05");
  EXPECT_EQ(target.pc(), FakeTarget::kFlash + 4);

  EXPECT_EQ(request("Z0,8000010,2"), "OK");
  EXPECT_EQ(request("Z1,8000020,2"), "OK");
  EXPECT_EQ(request("Z0,9000000,2"), "E0e");  // nothing there
  EXPECT_EQ(request("c"), "T05");
  EXPECT_EQ(target.pc(), 0x08000010u);
  EXPECT_EQ(request("?"), "T05");
  EXPECT_EQ(request("z0,8000010,2"), "OK");
  EXPECT_EQ(request("vCont;c"), "T05");
  EXPECT_EQ(target.pc(), 0x08000020u);
  EXPECT_EQ(request("c8000040"), "T05");  // continue from an address, round the flash to 0x20 again
  EXPECT_EQ(target.pc(), 0x08000020u);
  EXPECT_EQ(target.counter(), 2u + (0x10 - 0x4) / 2 + (0x20 - 0x10) / 2 + (0x100 - 0x40 + 0x20) / 2);
}

TEST_F(SessionTest, WatchpointReportsTheAccessedAddress) {
  EXPECT_EQ(request("Z2,20000012,1"), "OK");
  EXPECT_EQ(request("c"), "T05watch:20000010;");
  EXPECT_EQ(request("z2,20000012,1"), "OK");
  EXPECT_EQ(request("Z4,20000010,4"), "OK");
  EXPECT_EQ(request("c"), "T05awatch:20000010;");
  EXPECT_EQ(target.counter(), 2u);
  EXPECT_EQ(request("z3,20000010,4"), "E0e");  // never inserted
}

TEST_F(SessionTest, InterruptStopsARunningTarget) {
  client_->sendPacket("c");
  EXPECT_EQ(client_->nextByte(), '+');
  // The target runs until the interrupt byte arrives; a packet meanwhile is refused.
  client_->sendPacket("g");
  EXPECT_EQ(client_->nextByte(), '-');
  client_->sendRaw("\x03");
  EXPECT_EQ(client_->nextPacket(), "T02");
  EXPECT_GT(target.counter(), 0u);
  EXPECT_EQ(request("?"), "T02");
}

TEST_F(SessionTest, MonitorCommands) {
  std::string output;
  // "reset" resets and runs until the next request, as OpenOCD's; "reset halt" stays at the vector.
  EXPECT_EQ(request("qRcmd," + gdb::toHex("reset"), &output), "OK");
  EXPECT_NE(output.find("runs"), std::string::npos) << output;
  EXPECT_EQ(request("?"), "S05");  // halts it (the target is the session's again)
  EXPECT_EQ(target.resets, 2);
  EXPECT_GT(target.counter(), 0u);
  EXPECT_EQ(request("qRcmd," + gdb::toHex("reset halt\r\n")), "OK");  // a line end of either kind
  EXPECT_EQ(target.resets, 3);
  EXPECT_EQ(target.counter(), 0u);
  EXPECT_EQ(target.pc(), FakeTarget::kFlash);
  EXPECT_EQ(request("?"), "S05");
  EXPECT_EQ(request("qRcmd," + gdb::toHex("reset\r")), "OK");
  EXPECT_EQ(target.resets, 4);

  output.clear();
  EXPECT_EQ(request("qRcmd," + gdb::toHex("clocks"), &output), "OK");
  EXPECT_EQ(output, "SYSCLK 16 MHz\n");

  output.clear();
  EXPECT_EQ(request("qRcmd," + gdb::toHex("help"), &output), "OK");
  EXPECT_NE(output.find("reset"), std::string::npos);
  EXPECT_NE(output.find("clocks"), std::string::npos);

  output.clear();
  EXPECT_EQ(request("qRcmd," + gdb::toHex("frobnicate"), &output), "OK");
  EXPECT_NE(output.find("unknown monitor command 'frobnicate'"), std::string::npos);
}

TEST_F(SessionTest, VContAppliesTheLeftmostActionForTheOneThread) {
  struct Case {
    char const* packet;
    char const* reply;
    uint32_t executed;  // instructions the request ran
  };
  ASSERT_EQ(request("Z0,8000020,2"), "OK");  // a continue ends here
  for (Case const& c :
       {Case{"vCont;c:2;s:1", "T05", 1}, Case{"vCont;s:-1;c", "T05", 1}, Case{"vCont;S05", "T05", 1},
        Case{"vCont;c:1;s", "T05", 0x20 / 2 - 3}, Case{"vCont;c:2", "E01", 0}, Case{"vCont;Szz", "E01", 0},
        Case{"vCont;s:xyz", "E01", 0}, Case{"vCont;r0,10", "E01", 0}, Case{"vCont;", "E01", 0}}) {
    uint32_t const before = target.counter();
    EXPECT_EQ(request(c.packet), c.reply) << c.packet;
    EXPECT_EQ(target.counter() - before, c.executed) << c.packet;
  }
}

TEST_F(SessionTest, ExtendedModeKillAndRunResetAndTheSessionGoesOn) {
  EXPECT_EQ(request("!"), "OK");
  EXPECT_EQ(request("s"), "T05");
  client_->sendPacket("k");  // no reply
  EXPECT_EQ(request("?"), "S05");
  EXPECT_EQ(target.resets, 2);
  EXPECT_EQ(target.pc(), FakeTarget::kFlash);
  EXPECT_EQ(request("vRun;"), "S05");
  client_->sendPacket("R00");
  EXPECT_EQ(request("vKill;1"), "OK");
  EXPECT_EQ(target.resets, 5);
  EXPECT_EQ(request("D"), "OK");
  EXPECT_EQ(end(), gdb::SessionEnd::Detached);
}

TEST_F(SessionTest, WithoutAcknowledgementsAPacketWhileRunningIsDroppedSilently) {
  EXPECT_EQ(request("QStartNoAckMode"), "OK");
  client_->stopAcknowledging();
  client_->sendPacket("c");
  client_->sendPacket("g");
  client_->sendRaw("\x03");
  EXPECT_EQ(client_->nextByte(), '$');  // the stop reply, no '-' before it
  client_->sendPacket("?");
  EXPECT_EQ(client_->nextPacket(), "T02");
}

TEST_F(SessionTest, AnswersLldbsQuestions) {
  EXPECT_NE(request("qHostInfo").find("triple:" + gdb::toHex("thumbv7em-none-eabi") + ";"), std::string::npos);
  EXPECT_NE(request("qProcessInfo").find("pid:1;"), std::string::npos);
  EXPECT_EQ(request("qWatchpointSupportInfo:"), "num:2;");
  struct Case {
    char const* packet;
    char const* reply;
  };
  for (Case const& c :
       {Case{"qMemoryRegionInfo:8000010", "start:8000000;size:100;permissions:rx;"},
        Case{"qMemoryRegionInfo:20000000", "start:20000000;size:100;permissions:rw;"},
        Case{"qMemoryRegionInfo:0", "start:0;size:8000000;"},
        Case{"qMemoryRegionInfo:8000100", "start:8000100;size:17ffff00;"},
        Case{"qMemoryRegionInfo:30000000", "start:30000000;size:d0000000;"}, Case{"qMemoryRegionInfo:xyz", "E01"}}) {
    EXPECT_EQ(request(c.packet), c.reply) << c.packet;
  }
}

TEST_F(SessionTest, UnknownPacketsGetTheEmptyReply) {
  for (char const* packet : {"qTStatus", "qOffsets", "vFlashErase:0,100", "vRun", "R00", "Qbogus", "j"}) {
    EXPECT_EQ(request(packet), "") << packet;
  }
}

TEST_F(SessionTest, HostileInputsAreRejectedAndTheSessionGoesOn) {
  for (auto const& input : rsp::hostileInputs()) {
    EXPECT_EQ(rsp::probe(*client_, input), "") << input.name;
  }
  EXPECT_EQ(target.counter(), 0u);  // nothing ran the target
  EXPECT_EQ(request("m20000000,4"), "00000000");
}

TEST_F(SessionTest, RandomPacketsLeaveTheSessionServing) {
  target.flash[0] = 0x5a;  // the word the client reads back after every input
  target.flash[3] = 0xa5;
  // GDB_FUZZ_SEED and GDB_FUZZ_PACKETS for a longer run: build/gdb/gdb_server_tests --gtest_filter='*Random*'
  rsp::FuzzRun const run = rsp::fuzzRunFromEnvironment({1, 3000});
  std::string const problem =
      rsp::fuzzSession(*client_, {FakeTarget::kFlash, FakeTarget::kSize, FakeTarget::kRam, FakeTarget::kSize}, run);
  ASSERT_EQ(problem, "");  // else the session may still be open: TearDown closes it
  EXPECT_EQ(end(), gdb::SessionEnd::Detached);
}

TEST_F(SessionTest, DetachAnswersAndEnds) {
  EXPECT_EQ(request("D"), "OK");
  EXPECT_EQ(end(), gdb::SessionEnd::Detached);
}

TEST_F(SessionTest, KillEndsWithoutAReply) {
  client_->sendPacket("k");
  EXPECT_EQ(end(), gdb::SessionEnd::Killed);
}

TEST_F(SessionTest, ClosingTheConnectionEnds) {
  EXPECT_EQ(request("?"), "S05");  // closing before the first byte is no session at all
  client_.reset();
  EXPECT_EQ(end(), gdb::SessionEnd::Disconnected);
}

TEST_F(SessionTest, ClosingTheConnectionStopsARunningTarget) {
  client_->sendPacket("c");
  EXPECT_EQ(client_->nextByte(), '+');
  client_.reset();
  EXPECT_EQ(end(), gdb::SessionEnd::Disconnected);
}

TEST_F(SessionTest, TrapsStopWithTheirTextAndAnExitIsAProcessExit) {
  gdb::Stop trap(gdb::Stop::Cause::Trap);
  trap.message = "vboard: _exit(1)";
  target.programStop = trap;
  std::string console;
  EXPECT_EQ(request("c", &console), "T05");
  EXPECT_EQ(console, "vboard: _exit(1)\n");
  EXPECT_EQ(request("?"), "T05");

  struct Case {
    int status;
    char const* reply;
  };
  for (Case const& c : {Case{3, "W03"}, Case{0, "W00"}, Case{256, "W01"}, Case{-1, "W01"}}) {
    gdb::Stop exit(gdb::Stop::Cause::Exited);
    exit.exitStatus = c.status;
    target.programStop = exit;
    EXPECT_EQ(request("vCont;c"), c.reply) << c.status;
  }
}

// A connection, a session on it that may refuse others, and the session's end.
struct ListenedSession {
  explicit ListenedSession(int silenceLimitMs)
      : listener(0), end(std::async(std::launch::async, [this, silenceLimitMs] {
          return gdb::Session(listener.accept(), target, silenceLimitMs, &listener).run();
        })) {}
  FakeTarget target;
  gdb::Listener listener;
  std::future<gdb::SessionEnd> end;
};

TEST(Listener, ASecondClientIsRefusedWhileTheFirstGoesOn) {
  ListenedSession session(5000);
  auto first = rsp::Client::connect(session.listener.port());
  EXPECT_EQ(first.request("?"), "S05");
  auto second = rsp::Client::connect(session.listener.port());
  auto const refusal = second.request("qSupported:multiprocess+");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->rfind("E.", 0), 0u) << *refusal;
  EXPECT_NE(refusal->find("another debugger"), std::string::npos) << *refusal;
  EXPECT_EQ(second.nextByte(), std::nullopt) << "then closed";
  EXPECT_EQ(first.request("m20000000,4"), "00000000");
  EXPECT_EQ(first.request("D"), "OK");
  EXPECT_EQ(session.end.get(), gdb::SessionEnd::Detached);
}

// Refused clients that keep sending, one byte at a time, for as long as the session's debugger works:
// each is answered at once, and the debugger gets every reply meanwhile. Four at once is as many as
// the server keeps open to be sure their answers are read.
TEST(Listener, RefusedClientsThatKeepSendingDoNotHoldUpTheSession) {
  for (int const refusedCount : {1, 4}) {
    SCOPED_TRACE(refusedCount);
    ListenedSession session(5000);
    auto first = rsp::Client::connect(session.listener.port());
    ASSERT_EQ(first.request("?"), "S05");
    std::atomic<bool> stop{false};
    std::vector<std::future<std::optional<std::string>>> refused;
    std::vector<std::promise<void>> answered(static_cast<std::size_t>(refusedCount));
    std::vector<std::future<void>> answers;
    for (auto& promise : answered) answers.push_back(promise.get_future());
    for (auto& promise : answered) {
      refused.push_back(std::async(std::launch::async, [&session, &stop, &promise] {
        auto client = rsp::Client::connect(session.listener.port());
        auto refusal = client.request("qSupported:multiprocess+");
        promise.set_value();
        try {
          while (!stop) {
            client.sendRaw("+");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        } catch (std::system_error const&) {
          // The server closed the refused connection: the only other way this loop ends.
        }
        return refusal;
      }));
    }
    // A failed assertion returns early: the senders stop before their futures are waited for.
    struct StopOnExit {
      std::atomic<bool>& stop;
      ~StopOnExit() { stop = true; }
    } const stopOnExit{stop};
    for (auto const& answer : answers) {
      // A connect beyond the listener's queue is retried by the kernel after a second or more.
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    for (int i = 0; i < 20; ++i) ASSERT_EQ(first.request("m20000000,4"), "00000000") << "request " << i;
    stop = true;  // before the refusals are collected below
    for (auto& client : refused) {
      auto const refusal = client.get();
      ASSERT_TRUE(refusal);
      EXPECT_NE(refusal->find("another debugger"), std::string::npos) << *refusal;
    }
    EXPECT_EQ(first.request("D"), "OK");
    EXPECT_EQ(session.end.get(), gdb::SessionEnd::Detached);
  }
}

// What a connection sends before it closes decides whether it was a session at all.
TEST(Listener, AConnectionThatClosesWithoutAByteIsNoSession) {
  struct Case {
    char const* sent;
    gdb::SessionEnd end;
  };
  for (auto const& [sent, expected] : {Case{"", gdb::SessionEnd::Silent}, Case{"+", gdb::SessionEnd::Disconnected},
                                       Case{"$?#3f", gdb::SessionEnd::Disconnected}}) {
    SCOPED_TRACE(sent);
    ListenedSession session(-1);
    {
      auto client = rsp::Client::connect(session.listener.port());
      client.sendRaw(sent);
    }
    ASSERT_EQ(session.end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(session.end.get(), expected);
  }
}

// A wait for the debugger that, as the board's, accepts again after a connection that was no
// session: a port probe (connect and close) does not end it, and the debugger after it is served.
TEST(Listener, APortProbeDoesNotEndTheWaitForTheDebugger) {
  FakeTarget target;
  gdb::Listener listener(0);
  auto served = std::async(std::launch::async, [&] {
    std::vector<gdb::SessionEnd> ends;
    do {
      ends.push_back(gdb::Session(listener.accept(), target, -1, &listener).run());
    } while (ends.back() == gdb::SessionEnd::Silent);
    return ends;
  });
  rsp::Client::connect(listener.port());  // closed at once
  auto debugger = rsp::Client::connect(listener.port());
  EXPECT_EQ(debugger.request("?"), "S05");
  EXPECT_EQ(debugger.request("D"), "OK");
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(served.get(), (std::vector<gdb::SessionEnd>{gdb::SessionEnd::Silent, gdb::SessionEnd::Detached}));
}

TEST(Listener, AConnectionThatSendsNothingIsDropped) {
  ListenedSession session(200);
  auto silent = rsp::Client::connect(session.listener.port());
  ASSERT_EQ(session.end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(session.end.get(), gdb::SessionEnd::Silent);
  EXPECT_EQ(silent.nextByte(), std::nullopt);
}

// The listening socket is on 127.0.0.1, as the kernel's socket table shows.
TEST(Listener, ListensOnLoopbackOnlyAndServesAConnection) {
  gdb::Listener listener(0);
  ASSERT_NE(listener.port(), 0);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char expected[16];
  std::snprintf(expected, sizeof expected, "0100007F:%04X", listener.port());
  bool found = false;
  while (std::getline(table, line)) found = found || line.find(std::string(expected) + " 00000000:0000 0A") != std::string::npos;
  EXPECT_TRUE(found) << "no listening socket " << expected;

  FakeTarget target;
  auto end = std::async(std::launch::async, [&] { return gdb::Session(listener.accept(), target).run(); });
  auto client = rsp::Client::connect(listener.port());
  EXPECT_EQ(client.request("?"), "S05");
  EXPECT_EQ(client.request("D"), "OK");
  EXPECT_EQ(end.get(), gdb::SessionEnd::Detached);
}

TEST(Listener, PortInUseIsAnError) {
  gdb::Listener first(0);
  EXPECT_THROW(gdb::Listener second(first.port()), std::system_error);
}

}  // namespace
