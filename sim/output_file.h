#pragma once
// vboard's output files. Every output is opened before the run, so that a path that cannot be
// written fails at once. A file is written under a temporary name beside it and renamed over the
// path when it is complete, so that a run that is killed leaves what was there before, never an
// empty or half-written file; the serial bytes are the exception, written in place as they come
// (a log that `tail -f` can follow). Standard output (`-`), character devices and FIFOs are written
// directly; standard output through std::cout, in order with the timeline. A write error is kept (the first one's
// reason) and reported through close(), which also catches what the last flush meets (a full disk shows there for a
// small file).

#include <cstdio>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

namespace vboard {

class OutputFile {
 public:
  enum class Writing { Replace, InPlace };
  // `option` names the file in messages: "--vcd x.vcd: No space left on device".
  OutputFile(std::string option, std::string path, Writing writing = Writing::Replace);
  ~OutputFile();
  OutputFile(OutputFile const&) = delete;
  OutputFile& operator=(OutputFile const&) = delete;

  // Opens without touching what the path holds; false with error() set if it cannot be written.
  // A FIFO is waited for a reader for a few seconds, then refused.
  bool open();
  // A file written in place: empties what it already held; the first write follows.
  void truncate();
  // The run will not write it: removes the temporary file, or a file open() created.
  void discard();
  void write(char const* data, size_t size);
  void write(std::string const& text) { write(text.data(), text.size()); }
  void flush();  // what was written so far reaches the file (a reader that follows it sees it)
  // Flushes, closes and puts the file in place; false with error() set if anything written since
  // open() was lost (the path then keeps what it held).
  bool close();

  std::string const& option() const { return option_; }
  std::string const& path() const { return path_; }
  bool toStdout() const { return path_ == "-"; }
  std::string const& error() const { return error_; }  // "--vcd x.vcd: No space left on device"

 private:
  void fail(int code);
  void fail(std::string const& reason);
  bool openDirect(bool fifo);
  bool openTemporary(bool exists, unsigned mode);

  std::string option_, path_, error_;
  Writing writing_;
  std::string target_;     // the path with its symbolic links followed
  std::string temporary_;  // Writing::Replace to a file: where it is written until close()
  std::FILE* file_ = nullptr;
  bool created_ = false;
};

// A text stream into an OutputFile, for writers that take a std::ostream.
class OutputBuffer : public std::streambuf {
 public:
  explicit OutputBuffer(OutputFile& file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(char const* data, std::streamsize size) override;

 private:
  OutputFile& file_;
};

// A path the run reads, for the same-file check: the image, the serial input.
struct InputPath {
  std::string option;  // "" for the image
  std::string path;
};

// The first of: two outputs on one file, two on standard output, or an output on an input, as a
// one-line message. Symbolic links are followed, dangling ones too; character devices (/dev/null)
// may take several outputs.
std::optional<std::string> conflictingOutputs(std::vector<InputPath> const& inputs,
                                              std::vector<OutputFile const*> const& outputs);

}  // namespace vboard
