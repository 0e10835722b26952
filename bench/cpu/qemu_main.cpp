// The CPU benchmark on QEMU's mps2-an386 (a Cortex-M4), the board's peer for speed: the same work
// as on the board, without the flash setting and the cycle counter that machine lacks. Prints
// "cpu_bench iterations=N digest=D" and exits 0; a failed check prints where and exits 1.

#include <cstdint>

#include "semihosting.h"
#include "workload.h"

int main() {
  cpu_bench::Result const result = cpu_bench::Run(cpu_bench::kIterations);
  if (!result.passed) {
    (Line() << "cpu_bench: check failed in iteration " << result.failedIteration).End();
    return 1;
  }
  (Line() << "cpu_bench iterations=" << cpu_bench::kIterations << " digest=" << result.digest).End();
  return 0;
}
