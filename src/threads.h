#pragma once
// The firmware's thread set and the main loop that runs it, in one place for main and for the timing
// benchmark, so that the benchmark always measures the firmware's own threads.

#include "controller_thread.h"
#include "flasher.h"
#include "heap_stress.h"

// Constructs the three threads on the caller's stack, in this order (the LED threads configure their
// pins), and runs their steps round-robin for ever. beforeStep() runs before each step: nothing in
// the firmware, a cycle-counter mark in the benchmark. Always inlined, so the threads stay in main's
// frame.
template <typename BeforeStep>
[[noreturn]] __attribute__((always_inline)) inline void RunThreads(BeforeStep beforeStep) {
  LEDFlasherThread flasher;
  HeapStressThread thrasher;
  ControllerThread depthControl;
  for (;;) {
    beforeStep();
    flasher.Run(false);
    beforeStep();
    thrasher.Run(false);
    beforeStep();
    depthControl.Run(false);
  }
}
