#include "server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <sstream>

#include "fake_target.h"
#include "hostile_inputs.h"
#include "registers.h"
#include "rsp_client.h"

namespace {

using gdb::Register;

// A session over a socket pair, run on its own thread, and the client end of the pair.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    _client = std::make_unique<rsp::Client>(fds[1]);
    _end = std::async(std::launch::async, [this, fd = fds[0]] { return gdb::Session(gdb::FileDescriptor(fd), target).Run(); });
  }

  void TearDown() override {
    _client.reset();  // closing the connection ends a session that is still running
    if (_end.valid()) _end.get();
  }

  std::string Request(std::string_view payload, std::string* output = nullptr) {
    auto reply = _client->Request(payload, output);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << payload;
    return reply.value_or("<none>");
  }

  gdb::SessionEnd End() { return _end.get(); }

  FakeTarget target;
  std::unique_ptr<rsp::Client> _client;
  std::future<gdb::SessionEnd> _end;
};

uint32_t RemoteNumber(char const* name) {
  auto const& table = gdb::RemoteRegisters();
  for (uint32_t n = 0; n < table.size(); ++n) {
    if (std::string(table[n].name) == name) return n;
  }
  ADD_FAILURE() << "no register " << name;
  return 0;
}

std::string P(char const* name) {
  std::ostringstream packet;
  packet << 'p' << std::hex << RemoteNumber(name);
  return packet.str();
}

TEST_F(SessionTest, AnnouncesPacketSizeAndFeatures) {
  std::string const reply = Request("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
  EXPECT_NE(reply.find("PacketSize=1000"), std::string::npos);
  EXPECT_NE(reply.find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(reply.find("QStartNoAckMode+"), std::string::npos);
  EXPECT_EQ(Request("?"), "S05");
  EXPECT_EQ(Request("vMustReplyEmpty"), "");
  EXPECT_EQ(Request("vCont?"), "vCont;c;C;s;S");
}

TEST_F(SessionTest, NoAckModeStopsTheAcknowledgements) {
  _client->SendPacket("QStartNoAckMode");
  EXPECT_EQ(_client->NextByte(), '+');  // the request itself is still acknowledged
  EXPECT_EQ(_client->NextPacket(), "OK");
  _client->StopAcknowledging();
  _client->SendPacket("?");
  EXPECT_EQ(_client->NextByte(), '$');  // straight to the reply
}

TEST_F(SessionTest, RetransmitsTheLastPacketOnNak) {
  EXPECT_EQ(Request("?"), "S05");
  _client->SendRaw("-");
  EXPECT_EQ(_client->NextPacket(), "S05");
}

TEST_F(SessionTest, TargetDescriptionReadInSmallPiecesIsTheWholeDocument) {
  std::string xml;
  for (;;) {
    std::ostringstream packet;
    packet << "qXfer:features:read:target.xml:" << std::hex << xml.size() << ",40";
    std::string const reply = Request(packet.str());
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(reply[0] == 'm' || reply[0] == 'l') << reply;
    xml += *gdb::UnescapeBinary(reply.substr(1));
    if (reply[0] == 'l') break;
  }
  EXPECT_EQ(xml, gdb::TargetDescription());
  for (char const* feature : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system", "org.gnu.gdb.arm.vfp"}) {
    EXPECT_NE(xml.find(std::string("<feature name=\"") + feature + "\">"), std::string::npos) << feature;
  }
  EXPECT_NE(xml.find("<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\""), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"d15\" bitsize=\"64\""), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"fpscr\" bitsize=\"32\" regnum=\"39\""), std::string::npos);
}

TEST_F(SessionTest, RegistersReadAndWriteByNumberAndAsAFile) {
  target.WriteRegister(Register::R3, 0x11223344);
  target.WriteRegister(gdb::SingleRegister(2), 0x3F800000);  // s2 = 1.0f, low half of d1
  target.WriteRegister(gdb::SingleRegister(3), 0x40000000);  // s3 = 2.0f, high half of d1
  target.WriteRegister(Register::Basepri, 0xF0);
  EXPECT_EQ(Request(P("r3")), "44332211");
  EXPECT_EQ(Request(P("d1")), "0000803f00000040");
  EXPECT_EQ(Request(P("basepri")), "f0000000");

  EXPECT_EQ(Request(std::string("P") + P("d2").substr(1) + "=0100000002000000"), "OK");
  EXPECT_EQ(target.ReadRegister(gdb::SingleRegister(4)), 1u);
  EXPECT_EQ(target.ReadRegister(gdb::SingleRegister(5)), 2u);

  std::string file = Request("g");
  ASSERT_EQ(file.size(), 2u * (17 * 4 + 6 * 4 + 16 * 8 + 4));
  file.replace(std::size_t{8} * RemoteNumber("pc"), 8, "01020304");
  file.replace(file.size() - 8, 8, "78563412");  // fpscr comes last
  EXPECT_EQ(Request("G" + file), "OK");
  EXPECT_EQ(target.ReadRegister(Register::Pc), 0x04030201u);
  EXPECT_EQ(target.ReadRegister(Register::Fpscr), 0x12345678u);
  EXPECT_EQ(target.ReadRegister(Register::R3), 0x11223344u);
}

TEST_F(SessionTest, MemoryOfTheMapOnlyAndWithinTheAddressSpace) {
  target.ram[0] = 0xAB;
  target.ram[1] = 0xCD;
  EXPECT_EQ(Request("m20000000,2"), "abcd");
  EXPECT_EQ(Request("m1fffffff,2"), "E0e");  // one byte below RAM
  EXPECT_EQ(Request("m200000ff,2"), "E0e");  // one byte past RAM
  EXPECT_EQ(Request("m20000000,0"), "");
  EXPECT_EQ(Request("mffffffff,10"), "E0e");  // cut to the one byte below 2^32, which is unmapped
  // More than one reply holds is cut to what fits; the debugger asks again for the rest.
  target.ram.fill(0);
  EXPECT_EQ(Request("m20000000,100"), std::string(512, '0'));
  EXPECT_EQ(Request("m20000000,ffffffff"), "E0e");  // cut to 2048 bytes, more than RAM has

  EXPECT_EQ(Request("M20000004,3:010203"), "OK");
  EXPECT_EQ(target.ram[4], 1);
  EXPECT_EQ(target.ram[6], 3);
  EXPECT_EQ(Request("M200000fe,4:01020304"), "E0e");
  EXPECT_EQ(target.ram[0xFE], 0);  // all or nothing
  // Binary write with every byte that needs escaping.
  EXPECT_EQ(Request("X20000008,4:}\x04}\x03}]}\x0a"), "OK");
  EXPECT_EQ(std::string(target.ram.begin() + 8, target.ram.begin() + 12), "$#}*");
  EXPECT_EQ(Request("X0,0:"), "OK");  // the debugger's probe for X
  EXPECT_EQ(Request("m40000000,4"), "E0e");  // the target threw: this packet fails, the session goes on
  EXPECT_EQ(Request("m20000004,1"), "01");
}

TEST_F(SessionTest, StepAndBreakpoint) {
  EXPECT_EQ(Request("s"), "T05");
  EXPECT_EQ(target.Pc(), FakeTarget::kFlash + 2);
  EXPECT_EQ(Request("vCont;s:1"), "T05");
  EXPECT_EQ(target.Pc(), FakeTarget::kFlash + 4);

  EXPECT_EQ(Request("Z0,8000010,2"), "OK");
  EXPECT_EQ(Request("Z1,8000020,2"), "OK");
  EXPECT_EQ(Request("Z0,9000000,2"), "E0e");  // nothing there
  EXPECT_EQ(Request("c"), "T05");
  EXPECT_EQ(target.Pc(), 0x08000010u);
  EXPECT_EQ(Request("?"), "T05");
  EXPECT_EQ(Request("z0,8000010,2"), "OK");
  EXPECT_EQ(Request("vCont;c"), "T05");
  EXPECT_EQ(target.Pc(), 0x08000020u);
  EXPECT_EQ(Request("c8000040"), "T05");  // continue from an address, round the flash to 0x20 again
  EXPECT_EQ(target.Pc(), 0x08000020u);
  EXPECT_EQ(target.Counter(), 2u + (0x10 - 0x4) / 2 + (0x20 - 0x10) / 2 + (0x100 - 0x40 + 0x20) / 2);
}

TEST_F(SessionTest, WatchpointReportsTheAccessedAddress) {
  EXPECT_EQ(Request("Z2,20000012,1"), "OK");
  EXPECT_EQ(Request("c"), "T05watch:20000010;");
  EXPECT_EQ(Request("z2,20000012,1"), "OK");
  EXPECT_EQ(Request("Z4,20000010,4"), "OK");
  EXPECT_EQ(Request("c"), "T05awatch:20000010;");
  EXPECT_EQ(target.Counter(), 2u);
  EXPECT_EQ(Request("z3,20000010,4"), "E0e");  // never inserted
}

TEST_F(SessionTest, InterruptStopsARunningTarget) {
  _client->SendPacket("c");
  EXPECT_EQ(_client->NextByte(), '+');
  // The target runs until the interrupt byte arrives; a packet meanwhile is refused.
  _client->SendPacket("g");
  EXPECT_EQ(_client->NextByte(), '-');
  _client->SendRaw("\x03");
  EXPECT_EQ(_client->NextPacket(), "T02");
  EXPECT_GT(target.Counter(), 0u);
  EXPECT_EQ(Request("?"), "T02");
}

TEST_F(SessionTest, MonitorCommands) {
  std::string output;
  target.ram[0] = 0x55;
  EXPECT_EQ(Request("qRcmd," + gdb::ToHex("reset"), &output), "OK");
  EXPECT_EQ(target.resets, 2);
  EXPECT_EQ(target.ram[0], 0);
  EXPECT_NE(output.find("halted"), std::string::npos);
  EXPECT_EQ(Request("qRcmd," + gdb::ToHex("reset halt")), "OK");
  EXPECT_EQ(target.resets, 3);

  output.clear();
  EXPECT_EQ(Request("qRcmd," + gdb::ToHex("clocks"), &output), "OK");
  EXPECT_EQ(output, "SYSCLK 16 MHz\n");

  output.clear();
  EXPECT_EQ(Request("qRcmd," + gdb::ToHex("help"), &output), "OK");
  EXPECT_NE(output.find("reset"), std::string::npos);
  EXPECT_NE(output.find("clocks"), std::string::npos);

  output.clear();
  EXPECT_EQ(Request("qRcmd," + gdb::ToHex("frobnicate"), &output), "OK");
  EXPECT_NE(output.find("unknown monitor command 'frobnicate'"), std::string::npos);
}

TEST_F(SessionTest, UnknownPacketsGetTheEmptyReply) {
  for (char const* packet : {"qTStatus", "qOffsets", "vFlashErase:0,100", "!", "Qbogus", "j"}) {
    EXPECT_EQ(Request(packet), "") << packet;
  }
}

TEST_F(SessionTest, HostileInputsAreRejectedAndTheSessionGoesOn) {
  for (auto const& input : rsp::HostileInputs()) {
    EXPECT_EQ(rsp::Probe(*_client, input), "") << input.name;
  }
  EXPECT_EQ(target.Counter(), 0u);  // nothing ran the target
  EXPECT_EQ(Request("m20000000,4"), "00000000");
}

TEST_F(SessionTest, DetachAnswersAndEnds) {
  EXPECT_EQ(Request("D"), "OK");
  EXPECT_EQ(End(), gdb::SessionEnd::Detached);
}

TEST_F(SessionTest, KillEndsWithoutAReply) {
  _client->SendPacket("k");
  EXPECT_EQ(End(), gdb::SessionEnd::Killed);
}

TEST_F(SessionTest, ClosingTheConnectionEnds) {
  _client.reset();
  EXPECT_EQ(End(), gdb::SessionEnd::Disconnected);
}

TEST_F(SessionTest, ClosingTheConnectionStopsARunningTarget) {
  _client->SendPacket("c");
  EXPECT_EQ(_client->NextByte(), '+');
  _client.reset();
  EXPECT_EQ(End(), gdb::SessionEnd::Disconnected);
}

// The listening socket is on 127.0.0.1, as the kernel's socket table shows.
TEST(Listener, ListensOnLoopbackOnlyAndServesAConnection) {
  gdb::Listener listener(0);
  ASSERT_NE(listener.Port(), 0);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char expected[16];
  std::snprintf(expected, sizeof expected, "0100007F:%04X", listener.Port());
  bool found = false;
  while (std::getline(table, line)) found = found || line.find(std::string(expected) + " 00000000:0000 0A") != std::string::npos;
  EXPECT_TRUE(found) << "no listening socket " << expected;

  FakeTarget target;
  auto end = std::async(std::launch::async, [&] { return gdb::Session(listener.Accept(), target).Run(); });
  auto client = rsp::Client::Connect(listener.Port());
  EXPECT_EQ(client.Request("?"), "S05");
  EXPECT_EQ(client.Request("D"), "OK");
  EXPECT_EQ(end.get(), gdb::SessionEnd::Detached);
}

TEST(Listener, PortInUseIsAnError) {
  gdb::Listener first(0);
  EXPECT_THROW(gdb::Listener second(first.Port()), std::system_error);
}

}  // namespace
