/*
 * Gathers coverage one image at a time: loading() writes out the run of the previous image before
 * it replaces the image name and the profiler, and the destructor writes the last one. A non-null
 * profiler marks an open run.
 */
#include "coverage_run.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "coverage.h"

namespace vboard {

std::unique_ptr<CoverageRun> CoverageRun::fromEnvironment(Board& board) {
  char const* directory = std::getenv("VBOARD_COVERAGE_DIR");
  return directory && *directory ? std::make_unique<CoverageRun>(board, directory) : nullptr;
}

ExecutionObserver* CoverageRun::loading(std::string const& image) {
  write();
  image_ = image;
  profiler_ = std::make_shared<Profiler>(board_);
  return profiler_.get();
}

// Errors go to stderr: a lost tracefile must not end the test that ran the board.
void CoverageRun::write() {
  if (!profiler_) {
    return;
  }
  static unsigned written = 0;
  // Moving the pointer out leaves profiler_ null, so a second write() without a new image returns
  // at once.
  std::shared_ptr<Profiler> const profiler = std::move(profiler_);
  profiler->settle();
  std::string const path = directory_ + "/" + std::filesystem::path(image_).stem().string() + "-" +
                           std::to_string(getpid()) + "-" + std::to_string(written++) + ".info";
  try {
    // The report is built in memory, so a LoadError thrown halfway leaves no partial tracefile.
    std::ostringstream text;
    writeCoverage(text, *profiler, board_, image_);
    std::ofstream file(path);
    file << text.str();
    if (!file.flush()) {
      std::cerr << "vboard: coverage " << path << ": cannot be written\n";
    }
  } catch (std::exception const& e) {
    std::cerr << "vboard: coverage " << path << ": " << e.what() << "\n";
  }
}

}  // namespace vboard
