#pragma once
// Source coverage of a run, from the profiler's record of the blocks that ran and the image's DWARF
// line tables: every line with code in every compilation unit, with the times it ran (the most
// runs of any of its instructions), every function by the runs of its first instruction, and every
// conditional branch (B<cond>, CBZ, CBNZ) in the code, taken and not taken. Written as an lcov
// tracefile (genhtml, lcov --add-tracefile), for the source files this machine has: the
// toolchain's prebuilt libraries name sources on the machine that built them, which no report could show.

#include <memory>
#include <string>

#include "profile.h"
#include "report.h"

namespace vboard {

// Throws LoadError when the image cannot be read again.
void writeCoverage(std::ostream& out, Profiler const& profiler, Board const& board, std::string const& image);

std::unique_ptr<OutputSink> coverageSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler,
                                         std::string image);

}  // namespace vboard
