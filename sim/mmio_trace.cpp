#include <cstdio>

#include "report.h"

namespace vboard {

namespace {

// Every peripheral access, streamed as the run goes: time, R/W, address, register, value, size and
// the instruction that made it.
class MmioTraceSink : public OutputSink {
 public:
  explicit MmioTraceSink(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
  OutputFile* file() override { return file_.get(); }
  bool takesAccesses() const override { return true; }
  void start() override { std::fputs("# time, access, address, register, value, size, instruction\n", file_->stream()); }
  void access(MmioAccess const& a) override {
    std::fprintf(file_->stream(), "%s %c %s %s %s %d pc %s\n", stamp(a.time).c_str(), a.write ? 'W' : 'R',
                 hex32(a.address).c_str(), a.reg.empty() ? "-" : a.reg.c_str(), hex32(a.value).c_str(),
                 static_cast<int>(a.size), hex32(a.pc).c_str());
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
