#include <algorithm>
#include <cstdio>

#include "report.h"

namespace vboard {

namespace {

// Every peripheral access, streamed as the run goes, one a line in the columns the header names:
// time, R or W, address, register ("-" if unnamed), value, size in bytes and the instruction that
// made it.
class MmioTraceSink : public OutputSink {
 public:
  explicit MmioTraceSink(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
  OutputFile* file() override { return file_.get(); }
  bool takesAccesses() const override { return true; }
  void start() override { file_->write("# [time ms] R|W ADDRESS REGISTER VALUE SIZE pc INSTRUCTION\n"); }
  void access(MmioAccess const& a) override {
    char line[160];
    int const size = std::snprintf(line, sizeof line, "%s %c %s %s %s %d pc %s\n", stamp(a.time).c_str(),
                                   a.write ? 'W' : 'R', hex32(a.address).c_str(), a.reg.empty() ? "-" : a.reg.c_str(),
                                   hex32(a.value).c_str(), static_cast<int>(a.size), hex32(a.pc).c_str());
    file_->write(line, std::min(static_cast<size_t>(size), sizeof line - 1));
  }
  std::optional<std::string> finish(RunSummary const&, Board const&) override { return std::nullopt; }

 private:
  std::unique_ptr<OutputFile> file_;
};

}  // namespace

std::unique_ptr<OutputSink> mmioTraceSink(std::unique_ptr<OutputFile> file) {
  return std::make_unique<MmioTraceSink>(std::move(file));
}

}  // namespace vboard
