#pragma once
// The CPU benchmark's work: the mix of a typical embedded workload (a linked list sorted and
// filtered, a small integer matrix product, a table-driven text scanner, a table-driven CRC-32).
// Every kernel checks its own result; nothing here touches a peripheral, so the same code runs on
// the board and on other Cortex-M4 machines.

#include <cstdint>

namespace cpu_bench {

// Fixed, so that every run does the same work: about 335 million instructions.
constexpr uint32_t kIterations = 10000;

struct Result {
  bool passed;             // false: a kernel's check failed, and `failedIteration` tells where
  uint32_t failedIteration;
  uint32_t digest;         // a fold of every kernel's result: equal digests, equal work
};

// Runs `iterations` passes of every kernel, stopping at the first failed check.
Result Run(uint32_t iterations);

}  // namespace cpu_bench
