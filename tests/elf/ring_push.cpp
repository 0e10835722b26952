// The controller log's Push on its own, compiled with the firmware's flags, for check_ring_push.sh:
// the element must be complete in its slot before the store of the index that publishes it.
#include "controller_thread.h"

extern "C" void log_push(RingBuffer<PID_State, 32>& log, PID_State const& sample) { log.Push(sample); }
