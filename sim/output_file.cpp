#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vboard {

OutputFile::OutputFile(std::string option, std::string path) : option_(std::move(option)), path_(std::move(path)) {}

OutputFile::~OutputFile() {
  if (file_) {
    std::fclose(file_);
  }
}

void OutputFile::fail(int code) {
  if (error_.empty()) {
    error_ = option_ + " " + path_ + ": " + std::strerror(code);
  }
}

bool OutputFile::open() {
  struct stat before {};
  created_ = ::stat(path_.c_str(), &before) != 0;
  int const fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail(errno);
    return false;
  }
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
  if (file_ && ::fstat(::fileno(file_), &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(::fileno(file_), 0) != 0) {
    fail(errno);
  }
}

void OutputFile::discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (created_) {
    ::unlink(path_.c_str());
  }
}

void OutputFile::write(char const* data, size_t size) {
  if (file_ && error_.empty() && std::fwrite(data, 1, size, file_) != size) {
    fail(errno);
  }
}

bool OutputFile::close() {
  if (!file_) {
    return error_.empty();
  }
  if (std::ferror(file_) || std::fflush(file_) != 0) {
    fail(errno);
  }
  if (std::fclose(file_) != 0) {
    fail(errno);
  }
  file_ = nullptr;
  return error_.empty();
}

namespace {

// A file's identity: device and inode if it exists, else its absolute path.
struct Identity {
  bool device = false;
  std::string id;
};

Identity identify(std::string const& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return {S_ISCHR(info.st_mode), std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)};
  }
  size_t const slash = path.rfind('/');
  std::string const directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char resolved[PATH_MAX];
  std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
  return {false, (::realpath(directory.c_str(), resolved) ? std::string(resolved) : directory) + "/" + name};
}

}  // namespace

std::optional<std::string> conflictingOutputs(std::string const& image, std::vector<OutputFile const*> const& outputs) {
  Identity const input = identify(image);
  std::vector<Identity> seen;
  for (OutputFile const* output : outputs) {
    Identity const id = identify(output->path());
    if (id.id == input.id) {
      return output->option() + " " + output->path() + ": that is the input image";
    }
    for (size_t i = 0; i < seen.size(); ++i) {
      if (!id.device && seen[i].id == id.id) {
        return outputs[i]->option() + " and " + output->option() + " name the same file " + output->path();
      }
    }
    seen.push_back(id);
  }
  return std::nullopt;
}

}  // namespace vboard
