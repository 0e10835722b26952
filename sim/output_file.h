#pragma once
// vboard's output files. Every output is opened before the run, so that a path that cannot be
// written fails at once, and none is emptied until all of them opened. A write error is kept (the
// first one's reason) and reported through close(), which also catches what the last flush meets
// (a full disk shows there for a small file).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

class OutputFile {
 public:
  // `option` names the file in messages: "--vcd x.vcd: No space left on device".
  OutputFile(std::string option, std::string path);
  ~OutputFile();
  OutputFile(OutputFile const&) = delete;
  OutputFile& operator=(OutputFile const&) = delete;

  // Opens without emptying; false with error() set if the path cannot be written.
  bool open();
  // Empties a file that already held something; the first write follows.
  void truncate();
  // Removes the file if open() created it (the run will not write it).
  void discard();
  void write(char const* data, size_t size);
  void write(std::string const& text) { write(text.data(), text.size()); }
  std::FILE* stream() { return file_; }
  // Flushes and closes; false with error() set if anything written since open() was lost.
  bool close();

  std::string const& option() const { return option_; }
  std::string const& path() const { return path_; }
  std::string const& error() const { return error_; }  // "--vcd x.vcd: No space left on device"

 private:
  void fail(int code);

  std::string option_, path_, error_;
  std::FILE* file_ = nullptr;
  bool created_ = false;
};

// The first of: two outputs on one file, or an output on the input image, as a one-line message.
// Character devices (/dev/null) may take several outputs.
std::optional<std::string> conflictingOutputs(std::string const& image, std::vector<OutputFile const*> const& outputs);

}  // namespace vboard
