// A heap damaged from an interrupt handler, for finding the store that did it. The firmware's free
// store holds a released start-up scratch block, then the frame the SysTick handler samples into
// (1 ms ticks at the reset clock), then the free rest. On its 37th run the handler finds the frame
// full and stamps its length one word in front of it: over the frame block's size word, where it
// clears the flag that says the block before is free. The main loop checks the heap after every
// tick; the check's walk fails "prev status incorrect" and the allocator's assert traps, as the
// firmware's heap check does.

#include <cstdint>

#include "image.h"
#include "new.h"

using image::reg;

namespace {
constexpr unsigned kScratchWords = 8;
constexpr unsigned kFrameWords = 36;
}  // namespace

extern "C" {
// The frame the handler fills, a word per tick, and how many of its words hold samples.
uint32_t volatile* g_frame;
volatile unsigned g_samples;
// Runs of the SysTick handler since it was started.
volatile unsigned g_runs;

void SysTick_Handler() {
  g_runs = g_runs + 1;
  if (g_samples < kFrameWords) {
    g_frame[g_samples] = reg(stm32f4::systick::CVR);
    g_samples = g_samples + 1;
    return;
  }
  // The bug: frames used to be allocated with their length word in front of the samples. This one
  // was allocated without it, and the word in front of g_frame[0] is the heap's size word of its block.
  g_frame[-1] = kFrameWords * sizeof(uint32_t);
  g_samples = 0;
}
}

int main() {
  // Start-up's scratch buffer, released before sampling starts: a free block in front of the frame.
  uint32_t volatile* const scratch = new uint32_t[kScratchWords];
  for (unsigned i = 0; i < kScratchWords; ++i) {
    scratch[i] = i;
  }
  g_frame = new uint32_t[kFrameWords];
  delete[] scratch;

  reg(stm32f4::systick::RVR) = 1999;  // 1 ms of HSI 16 MHz / 8
  reg(stm32f4::systick::CVR) = 0;
  reg(stm32f4::systick::CSR) = 3;  // enable, interrupt, HCLK/8
  unsigned checked = 0;
  while (!FreeStore.Damaged()) {
    while (g_runs == checked) {
    }
    checked = g_runs;
  }
  return 1;  // the allocator's assertions are enabled: a failed check traps in it and never comes back
}
