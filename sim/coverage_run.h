#pragma once
// Coverage of every board a test program makes: with VBOARD_COVERAGE_DIR set, a board records the
// coverage of each image it runs and writes it there as an lcov tracefile when it loads another
// image or ends (IMAGE-PID-N.info), so that `make coverage` gathers the coverage of a test suite
// that knows nothing of it. A board that is given an observer of its own records nothing.

#include <memory>
#include <string>

#include "profile.h"

namespace vboard {

class CoverageRun {
 public:
  // Null unless VBOARD_COVERAGE_DIR is set.
  static std::unique_ptr<CoverageRun> fromEnvironment(Board& board);
  CoverageRun(Board& board, std::string directory) : board_(board), directory_(std::move(directory)) {}
  ~CoverageRun() { write(); }
  CoverageRun(CoverageRun const&) = delete;
  CoverageRun& operator=(CoverageRun const&) = delete;

  // The board is about to load `image`: what ran of the image before is written. Returns the
  // observer for the board to attach.
  ExecutionObserver* loading(std::string const& image);

 private:
  void write();

  Board& board_;
  std::string directory_;
  std::string image_;
  std::shared_ptr<Profiler> profiler_;
};

}  // namespace vboard
