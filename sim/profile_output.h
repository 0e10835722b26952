#pragma once
// vboard's profile files, written at the end of the run from one profiler (profile.h) that every
// one of them shares: collapsed stacks (--profile), the callgrind format (--profile-callgrind) and
// a flame graph drawn by the board (--flame-graph).

#include <memory>

#include "profile.h"
#include "report.h"

namespace vboard {

// "main;Thread::Run;tlsf_malloc 1234" per stack, weighted by modelled cycles; with `instructions`
// the stack's instructions follow its cycles.
std::unique_ptr<OutputSink> collapsedStacksSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler,
                                                bool instructions);
// Inclusive and exclusive cycles and instructions per function and per source line (KCachegrind).
std::unique_ptr<OutputSink> callgrindSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler,
                                          std::string image);
// An SVG flame graph: each frame with its function, cycles and share of the run on hover.
std::unique_ptr<OutputSink> flameGraphSink(std::unique_ptr<OutputFile> file, std::shared_ptr<Profiler> profiler);

}  // namespace vboard
