#pragma once
// The core's SysTick registers as fixed-address fields: each write is one read-modify-write of the
// field alone.

#include "base_addresses.h"
#include "hw_register.h"

// SYST_CSR bits 1..0: ENABLE (counter runs) and TICKINT (exception at 0). CLKSOURCE (bit 2) stays
// outside, at its reset value 0: the counter runs from the external reference, HCLK / 8.
typedef hw_register<SYSTICK_BASE + 0x0, 0x3, 0, rw_t> SysTick_Control;
typedef hw_register<SYSTICK_BASE + 0x0, 0x1, 0, rw_t> SysTick_Enable;
typedef hw_register<SYSTICK_BASE + 0x0, 0x1, 1, rw_t> SysTick_Interrupt;
// SYST_RVR: the value the counter reloads after reaching 0.
typedef hw_register<SYSTICK_BASE + 0x4, 0xFFFFFF, 0, rw_t> SysTick_Reload;
// SYST_CVR: any write clears the counter and the count flag.
typedef hw_register<SYSTICK_BASE + 0x8, 0xFFFFFF, 0, rw_t> SysTick_Current;
