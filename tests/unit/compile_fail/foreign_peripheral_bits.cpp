// Must not compile with any CASE_* defined: each case hands bits of one RCC register to the
// operation of another. Built with WELL_FORMED instead, the same file must compile, which proves
// that the failures come from the flag-set types and not from a mistake in this file.
#include "rcc.h"

void Use(RCC& rcc) {
#if defined(WELL_FORMED)
  rcc.EnableClocks(GPIOA_EN, ASSERT);
  rcc.EnableClocks(GPIOA_EN | GPIOB_EN | GPIOC_EN, ASSERT);
  rcc.ResetPeripherals(GPIOA_RST | GPIOB_RST, NEGATE);
  AHB1_PERIPHERALS_ENABLED const clocks = GPIOA_EN;
  rcc.EnableClocks(clocks, ASSERT);
#elif defined(CASE_RESET_BIT_TO_CLOCK_GATE)
  rcc.EnableClocks(GPIOA_RST, ASSERT);
#elif defined(CASE_RESET_SET_TO_CLOCK_GATE)
  rcc.EnableClocks(GPIOA_RST | GPIOB_RST, ASSERT);
#elif defined(CASE_MIXED_SET)
  rcc.EnableClocks(GPIOA_EN | GPIOB_RST, ASSERT);
#elif defined(CASE_SET_OF_ANOTHER_ENUMERATION)
  AHB1_PERIPHERALS_RESET const resets = GPIOA_RST;
  rcc.EnableClocks(resets, ASSERT);
#elif defined(CASE_RAW_MASK)
  rcc.EnableClocks(0x1u, ASSERT);
#else
#error "choose WELL_FORMED or a CASE_*"
#endif
}
