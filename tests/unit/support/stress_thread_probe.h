#pragma once
// The heap stress thread with its resume point readable by a test.

#include "heap_stress.h"

class StressThreadProbe : public HeapStressThread {
 public:
  LineNumber ResumePoint() const { return _cnLine; }
};
