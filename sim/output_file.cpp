/*
 * Writes a run's outputs to standard output, in place into a file, FIFO or device, or into a
 * temporary file that replaces the target only when close succeeds. open chooses the way; write
 * and flush follow, then close to complete the output or discard to remove what was made. The
 * first failure is kept in error_ and stops further writes to the file, and close reports it.
 * conflictingOutputs stands apart and compares paths by the file they lead to.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

namespace vboard {

namespace {

// How long an output FIFO is given for a reader to open it.
constexpr auto kFifoReaderWait = std::chrono::seconds(5);

std::string directoryOf(std::string const& path) {
  size_t const slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(std::string const& path) {
  size_t const slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path a symbolic link leads to, link after link, also when the last one dangles: the file
// the output will be.
std::string followLinks(std::string path) {
  // The limit ends the walk when links lead round in a circle.
  for (int depth = 0; depth < 40; ++depth) {
    char link[PATH_MAX];
    ssize_t const size = ::readlink(path.c_str(), link, sizeof link);
    // readlink fails on what is not a link or not there, and the path is then the answer. A result
    // that fills the buffer may be cut short, so it is not followed.
    if (size <= 0 || static_cast<size_t>(size) == sizeof link) {
      return path;
    }
    std::string const to(link, static_cast<size_t>(size));
    // A relative link counts from the link's own directory: out/a leading to ../b gives out/../b.
    path = to[0] == '/' ? to : directoryOf(path).append("/").append(to);
  }
  return path;
}

bool sameFile(struct stat const& file, int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_dev == file.st_dev && info.st_ino == file.st_ino;
}

// umask can only be read by setting it, so it is put back at once. mkostemp creates files for the
// owner alone, hence the usual mode is worked out here: 0644 under a mask of 022.
unsigned newFileMode() {
  mode_t const mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::OutputFile(std::string option, std::string path, Writing writing)
    : option_(std::move(option)), path_(std::move(path)), writing_(writing) {}

OutputFile::~OutputFile() {
  if (file_) {
    std::fclose(file_);
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
  }
}

void OutputFile::fail(int code) { fail(std::strerror(code)); }

void OutputFile::fail(std::string const& reason) {
  if (error_.empty()) {
    error_ = option_ + " " + path_ + ": " + reason;
  }
}

bool OutputFile::open() {
  if (toStdout()) {
    return true;
  }
  target_ = path_;
  struct stat info {};
  bool const exists = ::stat(path_.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) {
    fail(EISDIR);
    return false;
  }
  if (exists && !S_ISREG(info.st_mode)) {
    return openDirect(S_ISFIFO(info.st_mode));  // a device or a FIFO: /dev/null, /dev/stdout into a pipe
  }
  if (exists && ::access(path_.c_str(), W_OK) != 0) {
    fail(errno);
    return false;
  }
  // The file itself, not a symbolic link to it, is replaced; a file that already is this
  // process's stdout or stderr (/dev/stdout into a file) is written in place, as they are.
  target_ = followLinks(path_);
  if (writing_ == Writing::Replace && !(exists && (sameFile(info, STDOUT_FILENO) || sameFile(info, STDERR_FILENO)))) {
    return openTemporary(exists, exists ? info.st_mode & 07777 : newFileMode());
  }
  // Lets discard remove a file that was not there before, and leave one that was.
  created_ = !exists;
  return openDirect(false);
}

bool OutputFile::openDirect(bool fifo) {
  // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of blocking, which
  // the loop below relies on. Without O_TRUNC an existing file keeps its content until truncate is
  // called.
  int const flags = O_WRONLY | O_CLOEXEC | (fifo ? O_NONBLOCK : O_CREAT);
  auto const deadline = std::chrono::steady_clock::now() + kFifoReaderWait;
  int fd = ::open(target_.c_str(), flags, 0666);
  // A FIFO opened without a reader would block for ever: wait for one, a while.
  while (fd < 0 && fifo && errno == ENXIO && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd = ::open(target_.c_str(), flags, 0666);
  }
  if (fd < 0) {
    fail(fifo && errno == ENXIO ? std::string("a FIFO that no process opened for reading within 5 s")
                                : std::strerror(errno));
    return false;
  }
  // With the flag left on, a write into a full pipe would fail with EAGAIN instead of waiting for
  // the reader.
  if (fifo) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  file_ = ::fdopen(fd, "w");
  if (!file_) {
    fail(errno);
    ::close(fd);
    return false;
  }
  return true;
}

bool OutputFile::openTemporary(bool exists, unsigned mode) {
  // The temporary file sits beside the target because rename works only within one filesystem. For
  // out/run.json it is out/.run.json.vboard- and six characters that mkostemp fills in.
  std::string name = directoryOf(target_) + "/." + nameOf(target_) + ".vboard-XXXXXX";
  int const fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0 && exists) {
    return openDirect(false);  // a writable file in a directory that takes no new one: in place
  }
  if (fd < 0) {
    fail(errno);
    return false;
  }
  temporary_ = name;
  ::fchmod(fd, mode);
  file_ = ::fdopen(fd, "w");
  if (!file_) {
    fail(errno);
    ::close(fd);
    return false;
  }
  return true;
}

void OutputFile::truncate() {
  struct stat info {};
  // Only a regular file written in place is cut; a temporary file starts empty, and a FIFO or
  // device has no length to set.
  if (file_ && temporary_.empty() && ::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode) &&
      ::ftruncate(::fileno(file_), 0) != 0) {
    fail(errno);
  }
}

void OutputFile::discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  if (created_) {
    ::unlink(target_.c_str());
  }
}

void OutputFile::write(char const* data, size_t size) {
  if (toStdout()) {
    // A failure is not checked here: the stream stays in its failed state, and close finds it.
    std::cout.write(data, static_cast<std::streamsize>(size));
  } else if (file_ && error_.empty() && std::fwrite(data, 1, size, file_) != size) {
    fail(errno);
  }
}

void OutputFile::flush() {
  if (toStdout()) {
    std::cout.flush();
  } else if (file_ && error_.empty() && std::fflush(file_) != 0) {
    fail(errno);
  }
}

bool OutputFile::close() {
  if (toStdout()) {
    if (!std::cout.flush()) {
      fail("standard output could not be written");
    }
    return error_.empty();
  }
  if (!file_) {
    return error_.empty();
  }
  // ferror finds an earlier failed write, fflush one still in the buffer. Both come before the
  // rename, so after an error the old target stays and the temporary file is removed.
  if (std::ferror(file_) || std::fflush(file_) != 0) {
    fail(errno);
  }
  if (std::fclose(file_) != 0) {
    fail(errno);
  }
  file_ = nullptr;
  if (!temporary_.empty()) {
    if (error_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
      fail(errno);
    }
    if (!error_.empty()) {
      ::unlink(temporary_.c_str());
    }
    temporary_.clear();
  }
  return error_.empty();
}

OutputBuffer::int_type OutputBuffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    char const byte = traits_type::to_char_type(c);
    file_.write(&byte, 1);
  }
  // For end-of-file there is nothing to write, and not_eof turns it into a value that means
  // success.
  return traits_type::not_eof(c);
}

std::streamsize OutputBuffer::xsputn(char const* data, std::streamsize size) {
  file_.write(data, static_cast<size_t>(size));
  // The full size is returned even if the write failed; the error is kept in the OutputFile, not
  // in the stream.
  return size;
}

namespace {

// A file's identity: device and inode if it exists, else its absolute path; "-" for standard output.
struct Identity {
  // True for character devices such as /dev/null, which several outputs may share.
  bool device = false;
  std::string id;
};

Identity identify(std::string const& given) {
  if (given == "-") {
    return {false, "-"};
  }
  struct stat info {};
  // stat follows links, so a symbolic or hard link gets the same id as the file itself.
  if (::stat(given.c_str(), &info) == 0) {
    return {S_ISCHR(info.st_mode), std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)};
  }
  // Not there yet: where it will be, through any dangling link.
  std::string const path = followLinks(given);
  std::string const directory = directoryOf(path);
  char resolved[PATH_MAX];
  return {false, (::realpath(directory.c_str(), resolved) ? std::string(resolved) : directory) + "/" + nameOf(path)};
}

}  // namespace

std::optional<std::string> conflictingOutputs(std::vector<InputPath> const& inputs,
                                              std::vector<OutputFile const*> const& outputs) {
  std::vector<Identity> read;
  read.reserve(inputs.size());
  for (InputPath const& input : inputs) {
    // An output's id is "-", device:inode or a path with a slash, so "stdin" matches none, and
    // reading and writing "-" do not conflict.
    read.push_back(input.path == "-" ? Identity{true, "stdin"} : identify(input.path));
  }
  std::vector<Identity> seen;
  for (OutputFile const* output : outputs) {
    Identity const id = identify(output->path());
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!id.device && read[i].id == id.id) {
        return output->option() + " " + output->path() + ": that is the " +
               (inputs[i].option.empty() ? "input image" : inputs[i].option + " input");
      }
    }
    // Each round that does not return adds one entry to seen, so index i is also the earlier
    // output's place in outputs.
    for (size_t i = 0; i < seen.size(); ++i) {
      if (!id.device && seen[i].id == id.id) {
        if (id.id == "-") {
          return outputs[i]->option() + " and " + output->option() +
                 " both name standard output (-): at most one output can go there";
        }
        return outputs[i]->option() + " and " + output->option() + " name the same file " + output->path();
      }
    }
    seen.push_back(id);
  }
  return std::nullopt;
}

}  // namespace vboard
