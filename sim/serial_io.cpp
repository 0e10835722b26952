#include "serial_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "types.h"

namespace vboard {

namespace {

constexpr size_t kBlock = 4096;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

StreamInput::StreamInput(std::string const& path)
    // Not blocking on open: a FIFO would wait there for its writer.
    : own_(path == "-" ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
      fd_(path == "-" ? STDIN_FILENO : own_.get()) {
  struct stat status {};
  if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
    throw LoadError("--serial-in " + path + ": " + std::strerror(errno));
  }
  regular_ = S_ISREG(status.st_mode);
}

std::string StreamInput::take(size_t limit) {
  if (taken_ == block_.size() && !ended_ && readable(fd_)) {
    block_.resize(kBlock);
    ssize_t const got = ::read(fd_, block_.data(), kBlock);
    block_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    taken_ = 0;
    ended_ = got == 0 && regular_;  // a FIFO's writer may still come
  }
  std::string bytes = block_.substr(taken_, limit);
  taken_ += bytes.size();
  return bytes;
}

namespace {

// The name of the terminal side of a pseudo-terminal, made ready for use.
std::string terminalOf(int master) {
  char const* name = nullptr;
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || (name = ::ptsname(master)) == nullptr) {
    throw LoadError(std::string("--serial-pty: no pseudo-terminal: ") + std::strerror(errno));
  }
  return name;
}

}  // namespace

PseudoTerminal::PseudoTerminal()
    : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
      path_(terminalOf(master_.get())),
      slave_(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  termios settings{};
  if (slave_.get() < 0 || ::tcgetattr(slave_.get(), &settings) != 0) {
    throw LoadError("--serial-pty: " + path_ + ": " + std::strerror(errno));
  }
  ::cfmakeraw(&settings);  // bytes as they are, no echo: the firmware echoes if it wants to
  ::tcsetattr(slave_.get(), TCSANOW, &settings);
}

std::string PseudoTerminal::take(size_t limit) {
  std::string bytes(limit, '\0');
  ssize_t const got = readable(master_.get()) ? ::read(master_.get(), bytes.data(), limit) : 0;
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

void PseudoTerminal::send(char byte) {
  // Not waiting: with nobody reading the terminal its buffer fills, and the byte is dropped.
  [[maybe_unused]] ssize_t const written = ::write(master_.get(), &byte, 1);
}

}  // namespace vboard
