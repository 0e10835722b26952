// Must not compile with any CASE_* defined: each case hands bits of one RCC register to an operation
// of another. Built with WELL_FORMED instead, the same file must compile, which proves that the
// failures come from the flag-set types and not from a mistake in this file.
#include "peripherals.h"

void EnableAhb1Clocks(AHB1_PERIPHERALS_ENABLED bits, BitOperation op);
void ResetAhb1(AHB1_PERIPHERALS_RESET bits, BitOperation op);

void Use() {
#if defined(WELL_FORMED)
  EnableAhb1Clocks(GPIOA_EN, ASSERT);
  EnableAhb1Clocks(GPIOA_EN | GPIOB_EN, ASSERT);
  ResetAhb1(GPIOA_RST | GPIOB_RST, NEGATE);
#elif defined(CASE_RESET_BIT_TO_CLOCK_GATE)
  EnableAhb1Clocks(GPIOA_RST, ASSERT);
#elif defined(CASE_RESET_SET_TO_CLOCK_GATE)
  EnableAhb1Clocks(GPIOA_RST | GPIOB_RST, ASSERT);
#elif defined(CASE_MIXED_SET)
  EnableAhb1Clocks(GPIOA_EN | GPIOB_RST, ASSERT);
#elif defined(CASE_SET_OF_ANOTHER_ENUMERATION)
  AHB1_PERIPHERALS_RESET const resets = GPIOA_RST;
  EnableAhb1Clocks(resets, ASSERT);
#elif defined(CASE_RAW_MASK)
  EnableAhb1Clocks(0x1u, ASSERT);
#else
#error "choose WELL_FORMED or a CASE_*"
#endif
}
