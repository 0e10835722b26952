// USART6's input taken as the firmware reads it: a file gives the same line as bytes fed before the
// run, a peer that has nothing yet sends once it has, and vboard reads a FIFO, /dev/zero and a
// pseudo-terminal while the run goes (usart_echo: a greeting at 115200 baud, then an echo).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "images.h"
#include "serial_io.h"

namespace {

using namespace vboard;

// As an array its sizeof is 15, the 14 characters and the closing zero, so sizeof kGreeting - 1 is
// the index of the first echoed byte.
constexpr char kGreeting[] = "hello, board\r\n";

// Gives an empty string for a file that does not exist yet, so the tests can poll an output before
// vboard has created it.
std::string slurp(std::string const& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string sent(Board const& board) {
  std::string s;
  for (SerialByte const& b : board.serialOutput()) {
    s.push_back(static_cast<char>(b.byte));
  }
  return s;
}

// Polls `done` until it holds or 20 s have passed.
bool waitFor(std::function<bool()> const& done) {
  // The steady clock is used so that a change of the system time cannot shorten or stretch the
  // wait.
  auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tried before the deadline is looked at, so it runs at least once. It may have
  // side effects: callers reap a child or read from a terminal in it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// vboard in the background, its stdout and stderr in files; ended with SIGINT if still running.
class Background {
 public:
  // The file names hold the test's process id and nothing else that varies, so two of these alive
  // in one process would write to the same files.
  explicit Background(std::string const& arguments)
      : base_(::testing::TempDir() + "/serial-stream-" + std::to_string(getpid())) {
    // exec makes the shell replace itself with vboard, so pid_ is vboard's own and signals sent to
    // it do not stop at the shell.
    std::string const command = "exec " + std::string(VBOARD) + " " + arguments + " > " + out() + " 2> " + err();
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it inherited from the test.
      _exit(127);
    }
  }
  ~Background() {
    // Covers a test that leaves early on a failed ASSERT. Once interrupt() has set a status, the
    // child is not signalled again; waitpid here keeps a killed one from staying a zombie.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same process id, and both destructors would try to kill and reap it.
  Background(Background const&) = delete;
  Background& operator=(Background const&) = delete;

  std::string out() const { return base_ + ".out"; }
  std::string err() const { return base_ + ".err"; }
  // Interrupts the run and returns its exit status (-1 if it does not end within 20 s).
  int interrupt() {
    kill(pid_, SIGINT);
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its id once it has ended, so the
    // wait keeps its time limit. Death by a signal is not an exit and also gives -1.
    bool const ended = waitFor([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; });
    status_ = ended && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return *status_;
  }

 private:
  std::string base_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A sender that has nothing until it is given bytes.
struct LatePeer : SerialPeer {
  std::deque<char> bytes;
  // Hands over at most limit bytes in order and keeps the rest: with "ok" queued and a limit of 1
  // it returns "o" and leaves "k". An empty result means nothing for now, not the end of the
  // input.
  std::string take(size_t limit) override {
    std::string s;
    while (s.size() < limit && !bytes.empty()) {
      s.push_back(bytes.front());
      bytes.pop_front();
    }
    return s;
  }
};

}  // namespace

TEST(SerialStream, FileGivesTheLineThatBytesFedBeforeTheRunGive) {
  std::string const path = ::testing::TempDir() + "/serial-stream-file-" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << "streamed\n";
  // Both boards run the same image for the same time and differ only in where the input comes
  // from, so a difference in times or instruction counts comes from the stream.
  Board fed, streamed;
  fed.load(imagePath("usart_echo"));
  streamed.load(imagePath("usart_echo"));
  fed.receiveSerial("streamed\n");
  streamed.connectSerial(std::make_shared<StreamInput>(path));
  fed.runFor(milliseconds(5));
  streamed.runFor(milliseconds(5));
  ASSERT_EQ(sent(streamed), std::string(kGreeting) + "streamed\n");
  // The sizes must agree before the loop below indexes both outputs.
  ASSERT_EQ(streamed.serialOutput().size(), fed.serialOutput().size());
  for (size_t i = 0; i < fed.serialOutput().size(); ++i) {
    EXPECT_EQ(streamed.serialOutput()[i].time, fed.serialOutput()[i].time) << "byte " << i;
  }
  EXPECT_EQ(streamed.instructions(), fed.instructions());
}

TEST(SerialStream, PeerWithNothingYetSendsOnceItHasAndLearnsThePortWasUsed) {
  Board board;
  board.load(imagePath("usart_echo"));
  auto const peer = std::make_shared<LatePeer>();
  board.connectSerial(peer);
  // Long enough for the greeting: 14 frames of 86.25 us take about 1.2 ms, so the line is quiet
  // when the bytes are queued.
  board.runFor(milliseconds(3));
  EXPECT_EQ(sent(board), kGreeting);
  EXPECT_TRUE(peer->enabled());
  Picoseconds const typed = board.now();
  peer->bytes.assign({'o', 'k'});
  board.runFor(milliseconds(3));
  ASSERT_EQ(sent(board), std::string(kGreeting) + "ok");
  // Sent once seen, a frame (86.25 us) to arrive: the echo starts within two frames of the typing.
  Picoseconds const echoed = board.serialOutput()[sizeof kGreeting - 1].time;
  EXPECT_GT(echoed, typed);
  // Two frames are 172.5 us, and the bound rounds each up to 87 us, giving 174 us.
  EXPECT_LT(echoed, typed + microseconds(2 * 87));

  Board idle;
  auto const unused = std::make_shared<LatePeer>();
  idle.load(imagePath("idle"));
  idle.connectSerial(unused);
  idle.runFor(milliseconds(1));
  // The counterpart of the check above: this image never uses the port, so its peer must not be
  // told that it did.
  EXPECT_FALSE(unused->enabled());
}

TEST(SerialStream, VboardReadsAFifoWhileTheRunGoes) {
  std::string const fifo = ::testing::TempDir() + "/serial-stream-fifo-" + std::to_string(getpid());
  std::string const echoed = fifo + ".echo";
  // A FIFO left by an earlier run with the same process id would make mkfifo fail.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The 1000 simulated seconds are there to keep the run going until the test has written its
  // line; interrupt() is what ends it.
  Background run(imagePath("usart_echo") + " --time 1000s --quiet --serial " + echoed + " --serial-in " + fifo);
  // The run starts with nobody writing into the FIFO.
  ASSERT_TRUE(waitFor([&] { return slurp(echoed) == kGreeting; })) << slurp(run.err());
  {
    // Leaving this scope flushes the line and closes the writing end, and the run has to carry on
    // after its only writer has gone.
    std::ofstream writer(fifo, std::ios::binary);
    writer << "through a fifo\n";
  }
  EXPECT_TRUE(waitFor([&] { return slurp(echoed) == std::string(kGreeting) + "through a fifo\n"; })) << slurp(echoed);
  // 130 is 128 plus SIGINT's number 2, returned as an ordinary exit status; a vboard killed
  // outright by the signal would give -1.
  EXPECT_EQ(run.interrupt(), 130) << slurp(run.err());
  unlink(fifo.c_str());
}

TEST(SerialStream, VboardStreamsAnEndlessInput) {
  std::string const echoed = ::testing::TempDir() + "/serial-stream-zero-" + std::to_string(getpid());
  std::string const command = std::string(VBOARD) + " " + imagePath("usart_echo") + " --time 20ms --quiet --serial " +
                              echoed + " --serial-in /dev/zero";
  // Blocks until vboard ends, so the time limit of 20 ms has to stop a run whose input never does.
  int const raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  std::string const out = slurp(echoed);
  // Some 18 ms remain after the greeting, room for about 200 bytes; asking for just over 100
  // leaves a wide margin.
  ASSERT_GT(out.size(), sizeof kGreeting + 100) << "about 11 bytes a millisecond after the greeting";
  EXPECT_EQ(out.substr(sizeof kGreeting - 1), std::string(out.size() - (sizeof kGreeting - 1), '\0'));
}

TEST(SerialStream, VboardNamesItsPseudoTerminalAndEchoesWhatIsTyped) {
  Background run(imagePath("usart_echo") + " --time 1000s --quiet --serial-pty");
  std::string const prefix = "vboard: USART6 is on ";
  std::string path;
  ASSERT_TRUE(waitFor([&] {
    std::string const err = slurp(run.err());
    // The path lies between the prefix and the next space, and requiring that space rejects a line
    // only partly written. With the 21-character prefix at 0 and "/dev/pts/3 " after it, end is 31
    // and the path is 10 characters long.
    size_t const at = err.find(prefix), end = err.find(' ', at + prefix.size());
    if (at == std::string::npos || end == std::string::npos) {
      return false;
    }
    path = err.substr(at + prefix.size(), end - at - prefix.size());
    return true;
  })) << slurp(run.err());
  // O_NONBLOCK lets a read with nothing to deliver return at once, so waitFor can keep its
  // deadline; O_NOCTTY keeps the terminal from becoming the test's controlling one.
  int const fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << path;
  // Kept across both waits, so the second one checks that the echo follows the greeting directly.
  std::string seen;
  auto const readUntil = [&](std::string const& wanted) {
    return waitFor([&] {
      char buffer[256];
      ssize_t const got = read(fd, buffer, sizeof buffer);
      // A read that fails or finds nothing adds no characters, and the next poll tries again.
      seen.append(buffer, got > 0 ? static_cast<size_t>(got) : 0);
      return seen.find(wanted) != std::string::npos;
    });
  };
  EXPECT_TRUE(readUntil(kGreeting)) << seen;
  ASSERT_EQ(write(fd, "typed", 5), 5);
  EXPECT_TRUE(readUntil(std::string(kGreeting) + "typed")) << seen;
  close(fd);
  EXPECT_EQ(run.interrupt(), 130) << slurp(run.err());
}

TEST(SerialStream, VboardSaysWhenTheFirmwareNeverConfiguredThePort) {
  // An input the firmware never takes is only remarked on and the status stays 0, while two
  // sources for one port are refused with status 2.
  struct Case {
    std::string arguments;
    int status;
    std::string said;  // on stderr
  };
  for (Case const& c : {
           Case{imagePath("idle") + " --time 5ms --quiet --serial-pty", 0,
                "--serial-pty: the firmware never configured USART6"},
           Case{imagePath("idle") + " --time 5ms --quiet --serial-in /dev/null", 0,
                "--serial-in: the firmware never configured USART6"},
           Case{imagePath("usart_echo") + " --time 5ms --quiet --serial-in /dev/null --serial-pty", 2,
                "--serial-in and --serial-pty both feed USART6"},
       }) {
    SCOPED_TRACE(c.arguments);
    std::string const err = ::testing::TempDir() + "/serial-stream-said-" + std::to_string(getpid());
    int const raw = std::system((std::string(VBOARD) + " " + c.arguments + " 2> " + err).c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    EXPECT_NE(slurp(err).find(c.said), std::string::npos) << slurp(err);
  }
  // The opposite case: this image does configure the port, so the remark must not appear.
  std::string const err = ::testing::TempDir() + "/serial-stream-used-" + std::to_string(getpid());
  std::system(
      (std::string(VBOARD) + " " + imagePath("usart_echo") + " --time 5ms --quiet --serial-in /dev/null 2> " + err)
          .c_str());
  EXPECT_EQ(slurp(err).find("never configured"), std::string::npos) << slurp(err);
}
