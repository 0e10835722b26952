#pragma once
// What vboard puts at the other end of USART6's line: a byte stream read as the firmware takes it
// (a file, a FIFO, standard input), or a pseudo-terminal a person types into while the firmware runs
// and that shows what it sends.

#include <string>

#include "serial_peer.h"

namespace vboard {

// A file descriptor closed with its owner.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor const&) = delete;
  FileDescriptor& operator=(FileDescriptor const&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Bytes from `path` (`-`: standard input), read a block at a time when the port wants one and the
// stream has some: the run never waits for a writer, and a stream without end (/dev/zero) is held
// only a block at a time. A regular file ends at its end; a FIFO, a terminal or a pipe is asked
// again as long as the run goes. Throws LoadError when the path cannot be opened.
class StreamInput : public SerialPeer {
 public:
  explicit StreamInput(std::string const& path);
  std::string take(size_t limit) override;

 private:
  FileDescriptor own_;
  int fd_;
  bool regular_ = false, ended_ = false;
  std::string block_;
  size_t taken_ = 0;  // of block_
};

// A pseudo-terminal in raw mode: what is typed into it is the port's input, `send` shows the
// firmware's bytes there. A byte the terminal has no room for (nobody reads it) is dropped rather
// than holding up the board. Throws LoadError when the system has no pseudo-terminal to give.
class PseudoTerminal : public SerialPeer {
 public:
  PseudoTerminal();
  std::string const& path() const { return path_; }  // "/dev/pts/5"
  std::string take(size_t limit) override;
  void send(char byte);

 private:
  FileDescriptor master_;
  std::string path_;
  FileDescriptor slave_;  // held open, so that a terminal program may come and go
};

}  // namespace vboard
