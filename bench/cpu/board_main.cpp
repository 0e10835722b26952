// The CPU benchmark on the board, at the reset clock (HSI, 16 MHz: zero wait states are legal).
// The images differ only in the flash access control value stored before the timed part
// (CPU_BENCH_FLASH_ACR). Prints one line, "cpu_bench acr=A iterations=N cycles=C digest=D", and
// exits 0; a failed check prints where and exits 1, with no figure.

#include <cstdint>

#include "cycle_counter.h"
#include "semihosting.h"
#include "workload.h"

namespace {
volatile uint32_t& FLASH_ACR = *reinterpret_cast<volatile uint32_t*>(0x40023C00);
// Read from memory, not folded into the code: an immediate's encoding grows with its value, and the
// images are to share one layout, address for address, so that only this word differs.
volatile uint32_t const kFlashAcr = CPU_BENCH_FLASH_ACR;
}  // namespace

int main() {
  // The latency field reads back what took effect; a value that did not stick is no setting to report.
  uint32_t const wanted = kFlashAcr;
  FLASH_ACR = wanted;
  uint32_t const acr = FLASH_ACR;
  if (acr != wanted) {
    (Line() << "cpu_bench: FLASH_ACR reads " << acr << ", not " << wanted).End();
    return 1;
  }

  bench::StartCycleCounter();
  // About 335 M instructions: the counter's 2^32 wrap lies beyond 12 cycles an instruction.
  uint32_t const start = bench::DWT_CYCCNT;
  cpu_bench::Result const result = cpu_bench::Run(cpu_bench::kIterations);
  uint32_t const cycles = bench::DWT_CYCCNT - start;

  if (!result.passed) {
    (Line() << "cpu_bench: check failed in iteration " << result.failedIteration).End();
    return 1;
  }
  (Line() << "cpu_bench acr=" << acr << " iterations=" << cpu_bench::kIterations << " cycles=" << cycles
           << " digest=" << result.digest)
      .End();
  return 0;
}
