#include "timer.h"

// Zero from RAM initialisation until the tick starts, at the end of SystemInit.
volatile uint32_t Timer::_ticks;
