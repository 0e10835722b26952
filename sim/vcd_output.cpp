#include <cstdio>
#include <map>

#include "report.h"

namespace vboard {

std::string timescaleName(Picoseconds timescale) {
  static char const* const units[] = {"ps", "ns", "us", "ms", "s"};
  unsigned unit = 0;
  while (unit < 4 && timescale % 1000 == 0) {
    timescale /= 1000;
    ++unit;
  }
  return std::to_string(timescale) + units[unit];
}

namespace {

// A VCD written as the run goes. The header must name every pin before the first change, and the
// pins are known only at the end: the changes go to a temporary file until the end writes the
// header and copies them behind it.
class VcdStream {
 public:
  explicit VcdStream(Picoseconds timescale);
  ~VcdStream();
  VcdStream(VcdStream const&) = delete;
  VcdStream& operator=(VcdStream const&) = delete;
  void edge(PinEdge const& edge);
  // Writes the whole dump to `out`; false if the temporary file failed.
  bool finish(OutputFile& out, Picoseconds end);

 private:
  std::string id(uint8_t pin);
  Picoseconds timescale_;
  std::FILE* body_ = nullptr;
  bool failed_ = false;
  std::map<uint8_t, std::string> ids_;
  std::optional<uint64_t> lastStamp_;
};

class VcdSink : public OutputSink {
 public:
  VcdSink(std::unique_ptr<OutputFile> file, Picoseconds timescale) : file_(std::move(file)), stream_(timescale) {}
  OutputFile* file() override { return file_.get(); }
  void edge(PinEdge const& edge) override { stream_.edge(edge); }
  std::optional<std::string> finish(RunSummary const&, Board const& board) override {
    if (!stream_.finish(*file_, board.now())) {
      return file_->option() + " " + file_->path() + ": the temporary file of the changes failed";
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<OutputFile> file_;
  VcdStream stream_;
};

VcdStream::VcdStream(Picoseconds timescale) : timescale_(timescale), body_(std::tmpfile()), failed_(!body_) {}

VcdStream::~VcdStream() {
  if (body_) {
    std::fclose(body_);
  }
}

std::string VcdStream::id(uint8_t pin) {
  auto found = ids_.find(pin);
  if (found == ids_.end()) {
    // Identifiers from the printable range, in order of first appearance: one character for the
    // first 94 pins, two after.
    size_t const n = ids_.size();
    std::string name(1, static_cast<char>('!' + n % 94));
    if (n >= 94) {
      name += static_cast<char>('!' + n / 94);
    }
    found = ids_.emplace(pin, name).first;
  }
  return found->second;
}

void VcdStream::edge(PinEdge const& e) {
  if (failed_) {
    return;
  }
  uint64_t const at = e.time / timescale_;
  std::string line;
  if (!lastStamp_ || at != *lastStamp_) {
    line = "#" + std::to_string(at) + "\n";
    lastStamp_ = at;
  }
  line += (e.driven ? (e.high ? '1' : '0') : 'z');
  line += id(e.pin) + "\n";
  failed_ = std::fwrite(line.data(), 1, line.size(), body_) != line.size();
}

bool VcdStream::finish(OutputFile& out, Picoseconds end) {
  if (failed_ || std::fflush(body_) != 0 || std::fseek(body_, 0, SEEK_SET) != 0) {
    return false;
  }
  // Pins in pin order, whatever order their identifiers were given in.
  std::string header =
      "$version vboard $end\n$timescale " + timescaleName(timescale_) + " $end\n$scope module board $end\n";
  for (auto const& [pin, name] : ids_) {
    header += "$var wire 1 " + name + " " + pinName(pin) + " $end\n";
  }
  header += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (auto const& [pin, name] : ids_) {
    header += "z" + name + "\n";
  }
  header += "$end\n";
  out.write(header);
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, body_)) > 0) {
    out.write(buffer, n);
  }
  if (std::ferror(body_)) {
    return false;
  }
  out.write("#" + std::to_string(end / timescale_) + "\n");
  return true;
}

}  // namespace

std::unique_ptr<OutputSink> vcdSink(std::unique_ptr<OutputFile> file, Picoseconds timescale) {
  return std::make_unique<VcdSink>(std::move(file), timescale);
}

}  // namespace vboard
