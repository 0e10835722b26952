// The board's GDB server against the firmware, through the protocol: each test starts its own
// `vboard --gdb 0` (VBOARD, FIRMWARE) and speaks to it as a debugger would, checking what a probe on
// the chip would show.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packet.h"
#include "registers.h"
#include "rsp_client.h"

// Runs the server as a separate process and compares its replies with literal protocol strings.
// BoardProcess spawns it, finds its port in the log and later collects its exit status; the
// fixture adds an rsp::Client and the helpers that build packets and decode replies. Expected
// addresses come from the firmware's symbol table, so they follow a rebuild. A test calls start()
// before any request, since that creates both the process and the connection. Replies carry memory
// and registers as little-endian hex, which word() turns into numbers.
extern char** environ;

namespace {

struct Symbol {
  uint32_t address;
  uint32_t size;
};

// The firmware's symbols by demangled name, as `nm -C -S` lists them.
std::map<std::string, Symbol> const& symbols() {
  static std::map<std::string, Symbol> const table = [] {
    std::map<std::string, Symbol> found;
    std::unique_ptr<FILE, int (*)(FILE*)> nm(::popen("nm -C -S " FIRMWARE, "r"), &::pclose);
    char line[512];
    while (nm && std::fgets(line, sizeof line, nm.get())) {
      unsigned address = 0, size = 0;
      char type = 0;
      int consumed = 0;
      // %n stores where the name begins and is not counted in the result, so a full match returns
      // 3. The name is cut from that offset because a demangled one can hold spaces and
      // parentheses.
      if (std::sscanf(line, "%x %x %c %n", &address, &size, &type, &consumed) == 3) {
        std::string name(line + consumed);
        name.erase(name.find_last_not_of("\n") + 1);
        // Bit 0 can mark Thumb code in a function's address. It is cleared so the address compares
        // equal to pc: 0x08000401 becomes 0x08000400. A name listed twice keeps its last entry.
        found[name] = {address & ~1u, size};
      }
    }
    return found;
  }();
  return table;
}

Symbol symbol(std::string const& name) {
  auto const it = symbols().find(name);
  if (it == symbols().end()) throw std::runtime_error("no symbol " + name);
  return it->second;
}

std::string hex(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

uint32_t remoteNumber(char const* name) {
  auto const& table = gdb::remoteRegisters();
  // The index in the table is the number that the p packet uses, so the search returns the
  // position and not a field of the entry.
  for (uint32_t n = 0; n < table.size(); ++n) {
    if (std::string(table[n].name) == name) return n;
  }
  throw std::runtime_error(std::string("no register ") + name);
}

// A little-endian word from the hex of a register or memory reply.
uint32_t word(std::string const& hexReply) {
  auto const bytes = gdb::fromHex(hexReply.substr(0, 8));
  if (!bytes || bytes->size() != 4) throw std::runtime_error("not a word: " + hexReply);
  uint32_t value = 0;
  // Starts at the last byte, the most significant one: "13640710" gives the bytes 13 64 07 10 and
  // the value 0x10076413. An error reply such as "E0e" is too short for four bytes and has thrown
  // above.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>((*bytes)[static_cast<unsigned>(i)]);
  return value;
}

// One vboard process serving GDB, and its log.
class BoardProcess {
 public:
  explicit BoardProcess(std::vector<std::string> options) {
    char name[] = "/tmp/board_server_test.XXXXXX";
    int const fd = ::mkstemp(name);
    log_ = name;
    // Port 0 lets the system choose a free port, so the real number has to be read from the log.
    // The argv pointers below point into these strings, so args must not change once they are
    // taken.
    std::vector<std::string> args = {VBOARD, FIRMWARE, "--gdb", "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error both go to the log file, where port(), the failure
    // messages and the checks on how a run ended find their text.
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    if (::posix_spawn(&pid_, VBOARD, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    std::string const waiting = "waiting for GDB on 127.0.0.1:";
    // Polls for at most 100 times 50 ms, about 5 s, and not at all when the spawn failed. The port
    // then stays 0, which start() reports together with the log.
    for (int i = 0; i < 100 && port_ == 0 && pid_ > 0; ++i) {
      std::string const text = log();
      if (auto const at = text.find(waiting); at != std::string::npos) {
        port_ = static_cast<unsigned>(std::stoul(text.substr(at + waiting.size())));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~BoardProcess() {
    // A set status_ means that waitpid has already collected the process. Its pid may belong to
    // another process by then, so it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(log_.c_str());
  }
  BoardProcess(BoardProcess const&) = delete;
  BoardProcess& operator=(BoardProcess const&) = delete;

  unsigned port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The exit status, waiting up to 20 s for it; -1 when the board is still running.
  int exitStatus() {
    for (int i = 0; i < 200 && !status_; ++i) {
      int status = 0;
      // A process can be collected only once, so the result is kept in status_ for later calls and
      // for the destructor. An end by a signal counts as 128.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      if (!status_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status_.value_or(-1);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::optional<int> status_;
};

class BoardServerTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options = {}) {
    board_ = std::make_unique<BoardProcess>(std::move(options));
    ASSERT_NE(board_->port(), 0u) << board_->log();
    connect();
  }
  // The new client connects before the assignment destroys the old one. A test that reconnects
  // therefore resets client_ first, so that the old connection is closed by then.
  void connect() { client_ = std::make_unique<rsp::Client>(rsp::Client::connect(board_->port())); }

  std::string request(std::string const& payload, std::string* output = nullptr) {
    auto reply = client_->request(payload, output);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << payload;
    // The placeholder lets a missing reply fail as an ordinary string mismatch; word() throws on
    // it, as it is not hex.
    return reply.value_or("<none>");
  }
  uint32_t reg(char const* name) { return word(request("p" + hex(remoteNumber(name)))); }
  uint32_t read32(uint32_t address) { return word(request("m" + hex(address) + ",4")); }
  std::string monitor(std::string const& command) {
    std::string output;
    EXPECT_EQ(request("qRcmd," + gdb::toHex(command), &output), "OK") << command;
    return output;
  }
  // Leaves the board halted at address with the breakpoint taken out again, so later continues and
  // steps do not meet it. The length 2 is that of a 16-bit Thumb instruction.
  void runTo(uint32_t address) {
    ASSERT_EQ(request("Z0," + hex(address) + ",2"), "OK");
    ASSERT_EQ(request("c"), "T05");
    ASSERT_EQ(reg("pc"), address);
    ASSERT_EQ(request("z0," + hex(address) + ",2"), "OK");
  }

  // Members are destroyed in reverse order, so the client closes its connection before the board's
  // process is killed.
  std::unique_ptr<BoardProcess> board_;
  std::unique_ptr<rsp::Client> client_;
};

// These are initialised before main() runs, and the first one runs nm. A symbol absent from the
// firmware throws here and ends the program before any test.
uint32_t const kMain = symbol("main").address;
uint32_t const kTicks = symbol("Timer::_ticks").address;
Symbol const kTickHandler = symbol("Timer::SystickInterruptHandler()");
constexpr uint32_t kIcsr = 0xE000ED04, kPendstset = 1u << 26;
constexpr uint32_t kGpiofOdr = 0x40021414;

TEST_F(BoardServerTest, BreakpointsAndWatchpointsAtOneAddressAreSeparateInsertions) {
  start();
  EXPECT_EQ(request("Z0," + hex(kMain) + ",2"), "OK");
  EXPECT_EQ(request("Z1," + hex(kMain) + ",2"), "OK");
  EXPECT_EQ(request("z0," + hex(kMain) + ",2"), "OK");
  EXPECT_EQ(request("c"), "T05");  // the hardware one still stops
  EXPECT_EQ(reg("pc"), kMain);
  EXPECT_EQ(request("z1," + hex(kMain) + ",2"), "OK");
  EXPECT_EQ(request("z1," + hex(kMain) + ",2"), "E0e");  // taken out already

  // A write and a read watchpoint on one word: removing the write one leaves the read one.
  EXPECT_EQ(request("Z2," + hex(kTicks) + ",4"), "OK");
  EXPECT_EQ(request("Z3," + hex(kTicks) + ",4"), "OK");
  EXPECT_EQ(request("z2," + hex(kTicks) + ",4"), "OK");
  // Only the read watchpoint is left, so the stop must be reported as rwatch.
  EXPECT_EQ(request("c"), "T05rwatch:" + hex(kTicks) + ";");
  EXPECT_EQ(request("z3," + hex(kTicks) + ",4"), "OK");
  EXPECT_EQ(request("z3," + hex(kTicks) + ",4"), "E0e");
}

TEST_F(BoardServerTest, TheChipsComparatorsBoundBreakpointsAndWatchpoints) {
  start();
  for (uint32_t n = 0; n < 6; ++n) EXPECT_EQ(request("Z1," + hex(0x08000400 + 4 * n) + ",2"), "OK") << n;
  EXPECT_EQ(request("Z1,8000500,2"), "E0e");  // six FPB comparators
  // Frees one comparator, so the refusal of 0x20000000 that follows is due to the address and not
  // to a lack of comparators.
  EXPECT_EQ(request("z1,8000400,2"), "OK");
  EXPECT_EQ(request("Z1,20000000,2"), "E0e");  // the FPB matches code addresses only
  EXPECT_EQ(request("Z0,8000500,2"), "OK");    // a software breakpoint takes no comparator

  EXPECT_EQ(request("qWatchpointSupportInfo:"), "num:4;");
  struct Case {
    char const* range;
    char const* reply;
  };
  // The first three ranges are refused for their shape: 0x20000002 is not a multiple of 4, 3 is
  // not a power of two, and 0x10000 is above the 0x8000 accepted next. The four accepted ones use
  // up the comparators, so the order of the cases matters.
  for (Case const& c : {Case{"20000002,4", "E0e"}, Case{"20000000,3", "E0e"}, Case{"20000000,10000", "E0e"},
                        Case{"20000000,8000", "OK"}, Case{"20000010,8", "OK"}, Case{"20000020,1", "OK"},
                        Case{"20000022,2", "OK"}, Case{"20000030,4", "E0e"}}) {  // the fifth: four DWT comparators
    EXPECT_EQ(request(std::string("Z2,") + c.range), c.reply) << c.range;
  }
  // With one comparator free again, the range just refused is accepted, this time as an access
  // watchpoint: both kinds draw on the same four.
  EXPECT_EQ(request("z2,20000010,8"), "OK");
  EXPECT_EQ(request("Z4,20000030,4"), "OK");
}

TEST_F(BoardServerTest, AWatchpointStopsAtTheAccessingInstructionInItsHandler) {
  start();
  runTo(kMain);  // past the start-up's clearing of .bss
  EXPECT_EQ(request("Z2," + hex(kTicks) + ",4"), "OK");
  // GDB takes an ARM watchpoint stop as one before the instruction completes: it steps it (the
  // watchpoint out), then shows the stop after it, still in the handler.
  for (uint32_t tick : {1u, 2u}) {
    EXPECT_EQ(request("c"), "T05watch:" + hex(kTicks) + ";");
    uint32_t const pc = reg("pc");
    EXPECT_GE(pc, kTickHandler.address);
    EXPECT_LT(pc, kTickHandler.address + kTickHandler.size);
    EXPECT_EQ(reg("xpsr") & 0x1FF, 15u) << "in the SysTick handler";
    // The halfword at pc is the low half of the little-endian word. The mask keeps its top five
    // bits, and 0x6000 there is the 16-bit str with an immediate offset, which is why the step
    // below moves pc by 2.
    EXPECT_EQ(word(request("m" + hex(pc) + ",4")) & 0xF800, 0x6000u) << "at the str of the count";
    EXPECT_EQ(read32(kTicks), tick) << "which has stored";
    EXPECT_EQ(request("z2," + hex(kTicks) + ",4"), "OK");
    EXPECT_EQ(request("s"), "T05");
    EXPECT_EQ(reg("pc"), pc + 2);
    EXPECT_EQ(reg("xpsr") & 0x1FF, 15u);
    EXPECT_EQ(read32(kTicks), tick) << "stored once";
    EXPECT_EQ(request("Z2," + hex(kTicks) + ",4"), "OK");
  }
}

TEST_F(BoardServerTest, StepsMaskInterruptsUnlessTurnedOff) {
  start();
  runTo(kMain);
  // The bytes 00 00 00 04 are the little-endian word 0x04000000, bit 26 of ICSR. The explicit
  // length 4 is needed because the literal contains null characters.
  EXPECT_EQ(request("M" + hex(kIcsr) + ",4:" + gdb::toHex(std::string("\0\0\0\4", 4))), "OK");  // SysTick pending
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(request("s"), "T05");
    EXPECT_EQ(reg("xpsr") & 0x1FF, 0u) << "thread mode after step " << n;
  }
  EXPECT_NE(read32(kIcsr) & kPendstset, 0u) << "still pending";
  EXPECT_NE(monitor("maskisr").find("auto"), std::string::npos);
  EXPECT_NE(monitor("cortex_m maskisr off").find("off"), std::string::npos);
  EXPECT_EQ(request("s"), "T05");
  EXPECT_EQ(reg("xpsr") & 0x1FF, 15u) << "the step took the interrupt";
  // The step stops on entry to the handler, before its first instruction has run.
  EXPECT_EQ(reg("pc"), kTickHandler.address);
}

TEST_F(BoardServerTest, RegistersReadAsOnACortexM4) {
  start();
  monitor("reset halt");
  EXPECT_EQ(reg("xpsr"), 0x01000000u) << "EPSR.T after reset";
  runTo(kTickHandler.address);  // the firmware used the FPU before its first tick
  // The mask keeps the T bit and the nine-bit exception number: 0x01000000 plus 15 for SysTick.
  EXPECT_EQ(reg("xpsr") & 0x010001FFu, 0x0100000Fu);
  // Bits 0 to 2 are nPRIV, SPSEL and FPCA, which may hold any value here; the bits above them must
  // read 0.
  EXPECT_EQ(reg("control") & ~7u, 0u) << "no SFPA on the M4";
  EXPECT_EQ(request("vCont;c:2;s:1"), "T05");
  uint32_t const pc = reg("pc");
  EXPECT_TRUE(pc > kTickHandler.address && pc < kTickHandler.address + kTickHandler.size) << "vCont stepped thread 1";
}

TEST_F(BoardServerTest, PeripheralRegistersTakeWritesOfEveryWidth) {
  start();
  runTo(kMain);  // port F is clocked
  struct Case {
    char const* write;
    uint32_t odr;
  };
  // Each case builds on the one before. The byte 01 written at 0x40021415 lands in bits 8 to 15
  // and leaves the 0x40 below it, giving 0x140. The X packet carries its data as a raw byte
  // instead of hex digits.
  for (Case const& c : {Case{"M40021414,2:c000", 0xC0}, Case{"M40021414,1:40", 0x40}, Case{"M40021415,1:01", 0x140},
                        Case{"M40021414,4:80000000", 0x80}, Case{"X40021414,1:\x01", 0x01}}) {
    EXPECT_EQ(request(c.write), "OK") << c.write;
    EXPECT_EQ(read32(kGpiofOdr), c.odr) << c.write;
  }
  EXPECT_EQ(request("M400217fe,4:00000000"), "E0e") << "past the end of the model";
}

TEST_F(BoardServerTest, DebugAndSystemRegionsReadAsOnTheChip) {
  start();
  struct Case {
    char const* read;
    char const* reply;
  };
  // Replies list bytes in memory order, so "0004" is the halfword 0x0400, or 1024, and "03000300"
  // is 0x00030003.
  for (Case const& c : {
           Case{"me0042000,4", "13640710"},  // DBGMCU_IDCODE 0x10076413: STM32F405/407, revision 2
           Case{"me0002000,4", "60020000"},  // FP_CTRL: 6 code and 2 literal comparators
           Case{"me00ff000,1c", "03f0f0ff0320f0ff0330f0ff0310f0ff0310f4ff0320f4ff00000000"},  // the ROM table
           Case{"me000edf0,4", "03000300"},  // DHCSR: halted, debug enabled
           Case{"m1fff7a22,2", "0004"},      // 1024 KB of flash
           Case{"me000ed00,4", "41c20f41"},  // CPUID: Cortex-M4 r0p1
       }) {
    EXPECT_EQ(request(c.read), c.reply) << c.read;
  }
  // Twelve bytes make 24 hex digits. Only the length is checked, not the value.
  EXPECT_EQ(request("m1fff7a10,c").size(), 24u) << "the 96-bit unique ID";
  EXPECT_EQ(request("m1fff0000,4"), "00000000") << "system memory is mapped";
}

TEST_F(BoardServerTest, MonitorResetRunsAndResetHaltHalts) {
  start();
  monitor("reset");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(read32(kTicks), 0u) << "the board ran until this request";
  // The trailing carriage return must not keep the command from being recognised.
  monitor("reset halt\r");
  EXPECT_EQ(reg("pc"), symbol("ResetISR").address);
  EXPECT_EQ(request("?"), "S05");
}

TEST_F(BoardServerTest, SessionsComeAndGoAsWithAProbe) {
  // The long limit keeps the run from ending while the test disconnects, waits and connects again.
  start({"--time", "600s"});
  runTo(kMain);
  EXPECT_EQ(request("D"), "OK");
  client_.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  connect();  // the same board, running on: connecting halts it
  EXPECT_GT(read32(kTicks), 0u);
  client_.reset();  // gone without a word
  connect();
  EXPECT_EQ(request("!"), "OK");
  // Sent without waiting for a reply; the next request shows that the server is still there.
  client_->sendPacket("k");  // extended mode: the board resets and the session goes on
  EXPECT_EQ(request("?"), "S05");
  EXPECT_EQ(reg("pc"), symbol("ResetISR").address);
  // Moves pc away from ResetISR, so that finding it there after vRun proves a new reset.
  runTo(kMain);
  EXPECT_EQ(request("vRun;"), "S05");
  EXPECT_EQ(reg("pc"), symbol("ResetISR").address);
  EXPECT_EQ(request("qMemoryRegionInfo:8000000"), "start:8000000;size:100000;permissions:rx;");
}

TEST_F(BoardServerTest, KillAfterATrapEndsAsTheTrapDoes) {
  start({"--stuck", "RCC.CFGR:11=1"});
  std::string console;
  EXPECT_EQ(request("c", &console), "T05");
  EXPECT_NE(console.find("AssertionFailure"), std::string::npos) << console;
  // Extended mode was not requested here, so the kill ends the process instead of resetting the
  // board.
  client_->sendPacket("k");
  EXPECT_EQ(board_->exitStatus(), 1) << board_->log();
  EXPECT_NE(board_->log().find("ended:         trap: AssertionFailure"), std::string::npos) << board_->log();
}

TEST_F(BoardServerTest, AfterADetachTheRunGoesOnForItsTimeOnce) {
  // Halted at reset until the debugger came; from its detach at main the run has 200 ms more.
  start({"--time", "200ms"});
  runTo(kMain);
  EXPECT_EQ(request("D"), "OK");
  client_.reset();
  EXPECT_EQ(board_->exitStatus(), 0) << board_->log();
  // The reported time counts from reset: about 1 ms to reach main, then the 200 ms that start at
  // the detach. The match stops at the point, leaving the fraction open.
  EXPECT_NE(board_->log().find("ended:         time limit after 201."), std::string::npos) << board_->log();
}

}  // namespace
