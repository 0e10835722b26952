#pragma once
// System initialisation, run once by the reset handler between the static constructors and main.

#include "peripherals.h"

// Clocks, pins, the tick's priority and the 1 ms tick, in that order.
void SystemInit();

// 160 MHz system clock from the 25 MHz crystal through the PLL; AHB 80, APB1 20, APB2 40 MHz.
// Returns only when the clock tree reads back as that; otherwise ends in the assertion trap.
void SetupClocks();

// ASSERT holds, anything else releases, the reset of every peripheral on the five buses.
void ControlAllPeripheralResets(BitOperation op);

// ASSERT switches on, anything else off, the clock of every peripheral on the five buses except
// the backup SRAM and the core-coupled RAM (where the heap lives).
void ControlAllPeripheralClocks(BitOperation op);

// Clocks GPIO ports A to I and drives PF6 (the first LED) high.
void SetupPins();
