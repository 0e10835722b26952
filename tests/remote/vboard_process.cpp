/*
 * Starts a child program with its output sent to a temporary log file, then polls that log until
 * the GDB port number appears. The constructor returns with the port known or throws. The
 * destructor ends and reaps the child, then removes the log.
 */
#include "vboard_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

VboardProcess::VboardProcess(std::vector<std::string> const& options, std::string const& image) {
  // mkstemp writes the chosen name over the X characters, so this must be a writable array and is
  // copied to logPath_ only afterwards.
  char path[] = "/tmp/vboard-remote-XXXXXX";
  int const logFile = ::mkstemp(path);
  if (logFile < 0) throw std::runtime_error("mkstemp failed");
  logPath_ = path;
  std::vector<std::string> args = {VBOARD, "--gdb", "0"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(image);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(logFile, 1);
    ::dup2(logFile, 2);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _Exit skips the exit handlers and stream flushes inherited
    // from the parent.
    std::_Exit(127);
  }
  ::close(logFile);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  std::string const listening = "waiting for GDB on 127.0.0.1:";
  // A constructor that throws gets no destructor call, so this repeats the destructor's cleanup
  // first.
  auto const fail = [this](std::string const& what) {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(logPath_.c_str());
    throw std::runtime_error(what);
  };
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string const text = log();
    auto const at = text.find(listening);
    // The log may be read in the middle of a write: "1234" could be the start of "12345". A
    // non-digit after the number proves it is complete.
    if (at != std::string::npos && text.find_first_not_of("0123456789", at + listening.size()) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(text.substr(at + listening.size())));
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so its pid may be reused; -1 keeps fail from
      // signalling it.
      pid_ = -1;
      fail("vboard ended before it opened its GDB port: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fail("vboard did not open its GDB port in 10 s: " + log());
}

VboardProcess::~VboardProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(logPath_.c_str());
}

// Opens the file anew on each call, so it returns what has been written so far, or an empty string
// if there is nothing to read.
std::string VboardProcess::log() const {
  std::ifstream file(logPath_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
