#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The unit the pins need: the coarsest power of ten up to 1 us that keeps the closest two edges
// at different times apart.
Picoseconds timescaleFor(std::optional<Picoseconds> closest) {
  Picoseconds unit = microseconds(1);
  while (closest && unit > 1 && unit > *closest) {
    unit /= 10;
  }
  return unit;
}

// A VCD written as the run goes. The header must name every pin before the first change, and the
// pins and the unit are known only at the end: the changes go to a temporary file, in picoseconds,
// until the end writes the header and copies them behind it in the unit.
class VcdStream {
 public:
  VcdStream(std::optional<Picoseconds> timescale, Window window);
  ~VcdStream();
  VcdStream(VcdStream const&) = delete;
  VcdStream& operator=(VcdStream const&) = delete;
  void edge(PinEdge const& edge);
  // Writes the whole dump to `out`; false if the temporary file failed.
  bool finish(OutputFile& out, Picoseconds end);

 private:
  std::string id(uint8_t pin);
  std::optional<Picoseconds> timescale_;
  Window window_;
  std::FILE* body_ = nullptr;
  bool failed_ = false;
  std::map<uint8_t, std::string> ids_;
  std::map<uint8_t, char> levelAtStart_;  // each pin's level where the window opens
  std::optional<Picoseconds> lastTime_, closest_;
};

class VcdSink : public OutputSink {
 public:
  VcdSink(std::unique_ptr<OutputFile> file, std::optional<Picoseconds> timescale, Window window)
      : file_(std::move(file)), stream_(timescale, window) {}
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

VcdStream::VcdStream(std::optional<Picoseconds> timescale, Window window)
    : timescale_(timescale), window_(window), body_(std::tmpfile()), failed_(!body_) {}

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
  char const level = e.driven ? (e.high ? '1' : '0') : 'z';
  if (failed_ || (window_.to && e.time >= *window_.to)) {
    return;
  }
  if (e.time < window_.from) {
    id(e.pin);
    levelAtStart_[e.pin] = level;
    return;
  }
  std::string line;
  if (!lastTime_ || e.time != *lastTime_) {
    if (lastTime_ && (!closest_ || e.time - *lastTime_ < *closest_)) {
      closest_ = e.time - *lastTime_;
    }
    line = "#" + std::to_string(e.time) + "\n";
    lastTime_ = e.time;
  }
  line += level + id(e.pin) + "\n";
  failed_ = std::fwrite(line.data(), 1, line.size(), body_) != line.size();
}

bool VcdStream::finish(OutputFile& out, Picoseconds end) {
  if (failed_ || std::fflush(body_) != 0 || std::fseek(body_, 0, SEEK_SET) != 0) {
    return false;
  }
  Picoseconds const unit = timescale_.value_or(timescaleFor(closest_));
  // Pins in pin order, whatever order their identifiers were given in.
  std::string header = "$version vboard $end\n$timescale " + timescaleName(unit) + " $end\n$scope module board $end\n";
  for (auto const& [pin, name] : ids_) {
    header += "$var wire 1 " + name + " " + pinName(pin) + " $end\n";
  }
  uint64_t stamp = window_.from / unit;
  header += "$upscope $end\n$enddefinitions $end\n#" + std::to_string(stamp) + "\n$dumpvars\n";
  for (auto const& [pin, name] : ids_) {
    auto const level = levelAtStart_.find(pin);
    header += (level == levelAtStart_.end() ? 'z' : level->second) + name + "\n";
  }
  header += "$end\n";
  out.write(header);
  // The changes in the unit; a time that rounds to the stamp before it is not repeated.
  char line[64];
  while (std::fgets(line, sizeof line, body_)) {
    if (line[0] != '#') {
      out.write(line, std::strlen(line));
    } else if (uint64_t const at = std::strtoull(line + 1, nullptr, 10) / unit; at != stamp) {
      stamp = at;
      out.write("#" + std::to_string(at) + "\n");
    }
  }
  if (std::ferror(body_)) {
    return false;
  }
  out.write("#" + std::to_string(std::min(end, window_.to.value_or(end)) / unit) + "\n");
  return true;
}

}  // namespace

std::unique_ptr<OutputSink> vcdSink(std::unique_ptr<OutputFile> file, std::optional<Picoseconds> timescale,
                                    Window window) {
  return std::make_unique<VcdSink>(std::move(file), timescale, window);
}

}  // namespace vboard
