#pragma once
// Types shared across the tree.

#include <cstdint>

// Width of an interrupt priority: priorities run 0..31 and sit in the top bits of each priority
// byte (shifted left by 8 - NVIC_PRIO_BITS). The STM32F4 implements only the top four, so bit 3 of
// a stored priority is dropped by the chip.
enum : uint8_t { NVIC_PRIO_BITS = 5 };

// The shift that places a priority in its byte, and takes it out again.
constexpr uint32_t kPriorityShift = 8 - NVIC_PRIO_BITS;
