/*
 * Sets up oscillators, PLL, bus dividers and peripheral gates through field descriptors, and
 * computes the resulting frequencies back from the registers. Running from the PLL takes an order
 * of calls: start the oscillator and poll its ready flag, write the factors while the PLL is off,
 * turn it on and poll again, set the dividers, then switch the system clock. The polls are
 * bounded, so the caller must check their result before the next step.
 */
#include "rcc.h"

#include "bit_access.h"

namespace {

// A descriptor holds the field's first bit in its upper half and its width in the lower: HSI_TRIM,
// bits 3 to 7, is 0x30005, which MaskOf turns into 0x1F << 3 = 0xF8.
enum RCC_CR_Bits : uint32_t {
  RCC_CR_HSI_ON = REG_BIT_DEFN(0, 0),
  RCC_CR_HSI_RDY = REG_BIT_DEFN(1, 1),
  RCC_CR_HSI_TRIM = REG_BIT_DEFN(3, 7),
  RCC_CR_HSI_CAL = REG_BIT_DEFN(8, 15),
  RCC_CR_HSE_ON = REG_BIT_DEFN(16, 16),
  RCC_CR_HSE_RDY = REG_BIT_DEFN(17, 17),
  RCC_CR_HSE_BYP = REG_BIT_DEFN(18, 18),
  RCC_CR_HSE_CLOCKS = REG_BIT_DEFN(16, 18),
  RCC_CR_CSS_ON = REG_BIT_DEFN(19, 19),
  RCC_CR_PLL_ON = REG_BIT_DEFN(24, 24),
  RCC_CR_PLL_RDY = REG_BIT_DEFN(25, 25),
  RCC_CR_PLL_I2S_ON = REG_BIT_DEFN(26, 26),
  RCC_CR_PLL_I2S_RDY = REG_BIT_DEFN(27, 27),
};

enum RCC_PLLCFGR_Bits : uint32_t {
  RCC_PLLCFGR_PLL_M = REG_BIT_DEFN(0, 5),
  RCC_PLLCFGR_PLL_N = REG_BIT_DEFN(6, 14),
  RCC_PLLCFGR_PLL_P = REG_BIT_DEFN(16, 17),
  RCC_PLLCFGR_PLL_SRC = REG_BIT_DEFN(22, 22),
  RCC_PLLCFGR_PLL_Q = REG_BIT_DEFN(24, 27),
};

enum RCC_CFGR_Bits : uint32_t {
  RCC_CFGR_SW = REG_BIT_DEFN(0, 1),
  RCC_CFGR_SWS = REG_BIT_DEFN(2, 3),
  RCC_CFGR_H_PRE = REG_BIT_DEFN(4, 7),
  RCC_CFGR_P_PRE1 = REG_BIT_DEFN(10, 12),
  RCC_CFGR_P_PRE2 = REG_BIT_DEFN(13, 15),
  RCC_CFGR_RTC_PRE = REG_BIT_DEFN(16, 20),
  RCC_CFGR_MCO1 = REG_BIT_DEFN(21, 22),
  RCC_CFGR_I2S_SRC = REG_BIT_DEFN(23, 23),
  RCC_CFGR_MCO1_PRE = REG_BIT_DEFN(24, 26),
  RCC_CFGR_MCO2_PRE = REG_BIT_DEFN(27, 29),
  RCC_CFGR_MCO2 = REG_BIT_DEFN(30, 31),
};

enum RCC_BDCR_Bits : uint32_t {
  RCC_BDCR_LSE_ON = REG_BIT_DEFN(0, 0),
  RCC_BDCR_LSE_RDY = REG_BIT_DEFN(1, 1),
  RCC_BDCR_LSE_BYP = REG_BIT_DEFN(2, 2),
  RCC_BDCR_LSE_CLOCKS = REG_BIT_DEFN(0, 2),
  RCC_BDCR_RTC_SEL = REG_BIT_DEFN(8, 9),
  RCC_BDCR_RTC_EN = REG_BIT_DEFN(15, 15),
  RCC_BDCR_BD_RST = REG_BIT_DEFN(16, 16),
};

static_assert(RCC_CR_HSI_TRIM == 0x30005 && RCC_CR_HSE_CLOCKS == 0x100003 && RCC_CR_PLL_I2S_RDY == 0x1B0001,
              "CR descriptors");
static_assert(RCC_PLLCFGR_PLL_N == 0x60009 && RCC_PLLCFGR_PLL_Q == 0x180004, "PLLCFGR descriptors");
static_assert(RCC_CFGR_P_PRE1 == 0xA0003 && RCC_CFGR_MCO2 == 0x1E0002, "CFGR descriptors");
static_assert(RCC_BDCR_RTC_EN == 0xF0001 && RCC_BDCR_BD_RST == 0x100001, "BDCR descriptors");

// GetClocks calculates from these two constants and measures nothing, so a board with another
// crystal needs the second one changed or the reported frequencies are wrong.
const uint32_t Nominal_HS_InternalFrequency = 16000000;
const uint32_t External_XTAL_Frequency = 25000000;

// Divisor of each PLL P code.
const unsigned long SYSCLK_Prescalars[4] = {2, 4, 6, 8};
// Right-shift count of each AHB prescaler code: codes below 8 do not divide, 8 halves, 15 is / 512.
const unsigned long AHB_Prescalars[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Right-shift count of each APB prescaler code.
const unsigned long APB_Prescalars[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// The bits of a field, in place.
constexpr uint32_t MaskOf(uint32_t descriptor) {
  return bits::ShiftLeft(bits::LowMask(bits::Width(descriptor)), bits::FirstBit(descriptor));
}

// Reads the flag afresh up to timeout + 1 times; stops at the first read that shows it set.
bool PollFlag(volatile uint32_t& reg, uint32_t flag, uint32_t timeout) {
  uint32_t polls = 0;
  uint32_t ready;
  for (;;) {
    ready = bitRead(reg, flag);
    // The limit is tested after the read, so a timeout of 0 still reads once, and a flag that
    // shows up on the last read counts as ready.
    if (polls == timeout) {
      break;
    }
    ++polls;
    if (ready != 0) {
      break;
    }
  }
  return ready != 0;
}

// One read and one store of the register; the set's value is taken before either.
void ApplyBits(volatile uint32_t& reg, uint32_t bits, BitOperation op) {
  if (op == ASSERT) {
    reg = reg | bits;
  } else {
    reg = reg & ~bits;
  }
}

}  // namespace

RCC::~RCC() {
  // Back to the reset configuration: HSI first, since it becomes the system clock again.
  CR = CR | MaskOf(RCC_CR_HSI_ON);
  // Selects the HSI and undivided buses before the next store stops the HSE and PLL, because the
  // chip does not let a clock be switched off while the system runs from it.
  CFGR = 0;
  CR = CR & ~(MaskOf(RCC_CR_HSE_ON) | MaskOf(RCC_CR_CSS_ON) | MaskOf(RCC_CR_PLL_ON));
  // Comes after the PLL is turned off, since the factors are locked while it runs.
  PLLCFGR = 0x24003010;
  CR = CR & ~MaskOf(RCC_CR_HSE_BYP);  // the bypass bit is writable only with the HSE off
  CIR = 0;
}

// The first store drops the on bit, as the bypass bit can change only with the oscillator off.
// HSE_BYPASS is 5, binary 101: on in bit 16, bypass in bit 18, and between them the ready flag,
// which ignores writes.
void RCC::Configure_HS_ExternalOscillator(HS_ExternalOscillatorState state) {
  bitWrite(CR, RCC_CR_HSE_CLOCKS, 0);
  bitWrite(CR, RCC_CR_HSE_CLOCKS, state);
}

bool RCC::Is_HS_ExternalOscillatorReady(uint32_t timeout) { return PollFlag(CR, RCC_CR_HSE_RDY, timeout); }

void RCC::Configure_HS_InternalOscillator(HS_InternalOscillatorState state) { bitWrite(CR, RCC_CR_HSI_ON, state); }

// The field is five bits wide, 0 to 31. GetClocks keeps reporting the nominal 16 MHz whatever the
// trim.
void RCC::Adjust_HS_InternalOscillatorTrim(uint32_t trim) { bitWrite(CR, RCC_CR_HSI_TRIM, trim); }

bool RCC::Is_HS_InternalOscillatorReady(uint32_t timeout) { return PollFlag(CR, RCC_CR_HSI_RDY, timeout); }

// LSE_BYPASS is 4, the bypass bit alone, unlike HSE_BYPASS, which already includes the on bit; the
// OR below makes it 5.
void RCC::Configure_LS_ExternalOscillator(LS_ExternalOscillatorState state) {
  bitWrite(BDCR, RCC_BDCR_LSE_CLOCKS, 0);
  // Bypass mode runs the oscillator stage on an external clock: like the HSE, it needs both the
  // bypass and the on bit.
  bitWrite(BDCR, RCC_BDCR_LSE_CLOCKS, state == LSE_BYPASS ? LSE_BYPASS | LSE_ON : state);
}

bool RCC::Is_LS_ExternalOscillatorReady(uint32_t timeout) { return PollFlag(BDCR, RCC_BDCR_LSE_RDY, timeout); }

// The fields are assembled in a local copy so that the register never holds a mix of old and new
// factors. pll_P is a code, not the divisor: 0 divides by two.
void RCC::Initialize_PLL(PLL_ClockSources clksrc, uint32_t prescalar_M, uint32_t multiplier_N, PLL_Divisor pll_P,
                         uint32_t OTG_FS_SDIO_RNG_divisor_Q) {
  uint32_t temp = PLLCFGR;
  bitWrite(temp, RCC_PLLCFGR_PLL_SRC, clksrc);
  bitWrite(temp, RCC_PLLCFGR_PLL_M, prescalar_M);
  bitWrite(temp, RCC_PLLCFGR_PLL_N, multiplier_N);
  bitWrite(temp, RCC_PLLCFGR_PLL_P, pll_P);
  bitWrite(temp, RCC_PLLCFGR_PLL_Q, OTG_FS_SDIO_RNG_divisor_Q);
  PLLCFGR = temp;
}

void RCC::Configure_PLL(PLL_State state) { bitWrite(CR, RCC_CR_PLL_ON, state); }

bool RCC::Is_PLL_Ready(uint32_t timeout) { return PollFlag(CR, RCC_CR_PLL_RDY, timeout); }

// Only switches this PLL on or off; its factors are in PLLI2SCFGR, which no method here writes.
void RCC::Configure_I2S_PLL(I2S_PLL_State state) { bitWrite(CR, RCC_CR_PLL_I2S_ON, state); }

bool RCC::Is_I2S_PLL_Ready(uint32_t timeout) { return PollFlag(CR, RCC_CR_PLL_I2S_RDY, timeout); }

void RCC::ConfigureClockSecurity(ClockSecurityState css) { bitWrite(CR, RCC_CR_CSS_ON, css); }

// The divisor is the prescaler code: 0 to 3 do not divide, 4 divides by two, 7 by five. Source and
// code change together, so the pin never carries the new source with the old prescaler.
void RCC::ConfigureMCO1(MCO1_ClockSource clksrc, uint32_t divisor) {
  uint32_t temp = CFGR;
  bitWrite(temp, RCC_CFGR_MCO1, clksrc);
  bitWrite(temp, RCC_CFGR_MCO1_PRE, divisor);
  CFGR = temp;
}

void RCC::ConfigureMCO2(MCO2_ClockSource clksrc, uint32_t divisor) {
  uint32_t temp = CFGR;
  bitWrite(temp, RCC_CFGR_MCO2, clksrc);
  bitWrite(temp, RCC_CFGR_MCO2_PRE, divisor);
  CFGR = temp;
}

// Writes the request (SW) only. The hardware reports the switch in SWS, so read
// GetSystemClockSource until it matches before stopping the old source.
void RCC::SetSystemClockSource(SystemClockSources clksrc) { bitWrite(CFGR, RCC_CFGR_SW, clksrc); }

RCC::SystemClockSources RCC::GetSystemClockSource() {
  return static_cast<SystemClockSources>(bitRead(CFGR, RCC_CFGR_SWS));
}

void RCC::Select_AHB_ClockDivider(SYSCLK_Divisor divisor) { bitWrite(CFGR, RCC_CFGR_H_PRE, divisor); }

// Takes an APB_Divisor code, not a number to divide by: 4 halves the clock, and dividing by four
// needs 5.
void RCC::Select_APB1_ClockDivider(uint32_t divisor) { bitWrite(CFGR, RCC_CFGR_P_PRE1, divisor); }

void RCC::Select_APB2_ClockDivider(uint32_t divisor) { bitWrite(CFGR, RCC_CFGR_P_PRE2, divisor); }

void RCC::GetClocks(uint32_t& SYSCLK_InHz, uint32_t& AHB_ClockInHz, uint32_t& APB1_ClockInHz,
                    uint32_t& APB2_ClockInHz) {
  uint32_t systemClock = Nominal_HS_InternalFrequency;  // HSI, and the status code 3
  // Decides by the source in use, not the one requested, so a switch still under way yields the
  // old frequency.
  switch (GetSystemClockSource()) {
    case External:
      systemClock = External_XTAL_Frequency;
      break;
    case PhaseLockedLoop: {
      uint32_t const input = bitRead(PLLCFGR, RCC_PLLCFGR_PLL_SRC) == HS_ExternalOscillator
                                 ? External_XTAL_Frequency
                                 : Nominal_HS_InternalFrequency;
      // With a 25 MHz crystal, M = 25, N = 336 and P code 0: 25 / 25 = 1 MHz, times 336 is 336
      // MHz, halved is 168 MHz. Multiplying first would overflow 32 bits; dividing first truncates
      // when M does not divide the input evenly.
      uint32_t const pllm = bitRead(PLLCFGR, RCC_PLLCFGR_PLL_M);
      uint32_t const plln = bitRead(PLLCFGR, RCC_PLLCFGR_PLL_N);
      uint32_t const pllp = bitRead(PLLCFGR, RCC_PLLCFGR_PLL_P);
      // Divide first: input / M is the 1-2 MHz comparison frequency. A register with M = 0 gives 0
      // rather than a division fault.
      uint32_t const pllvco = pllm == 0 ? 0 : (input / pllm) * plln;
      systemClock = static_cast<uint32_t>(pllvco / SYSCLK_Prescalars[pllp]);
      break;
    }
    default:
      break;
  }
  SYSCLK_InHz = systemClock;
  // The field widths of four and three bits keep each index inside its table. Both APB clocks
  // derive from the AHB clock: at 168 MHz, APB1 code 5 shifts by 2 to 42 MHz and APB2 code 4
  // shifts by 1 to 84 MHz.
  AHB_ClockInHz = SYSCLK_InHz >> AHB_Prescalars[bitRead(CFGR, RCC_CFGR_H_PRE)];
  APB1_ClockInHz = AHB_ClockInHz >> APB_Prescalars[bitRead(CFGR, RCC_CFGR_P_PRE1)];
  APB2_ClockInHz = AHB_ClockInHz >> APB_Prescalars[bitRead(CFGR, RCC_CFGR_P_PRE2)];
}

// The type of the set picks the overload and with it the bus register, so bits of one bus cannot
// land in another's.
void RCC::ResetPeripherals(AHB1_PERIPHERALS_RESET bits, BitOperation op) { ApplyBits(AHB1RSTR, bits.value(), op); }
void RCC::ResetPeripherals(AHB2_PERIPHERALS_RESET bits, BitOperation op) { ApplyBits(AHB2RSTR, bits.value(), op); }
void RCC::ResetPeripherals(AHB3_PERIPHERALS_RESET bits, BitOperation op) { ApplyBits(AHB3RSTR, bits.value(), op); }
void RCC::ResetPeripherals(APB1_PERIPHERALS_RESET bits, BitOperation op) { ApplyBits(APB1RSTR, bits.value(), op); }
void RCC::ResetPeripherals(APB2_PERIPHERALS_RESET bits, BitOperation op) { ApplyBits(APB2RSTR, bits.value(), op); }

// A peripheral's registers respond only while its clock runs, so its gate must be opened before it
// is configured.
void RCC::EnableClocks(AHB1_PERIPHERALS_ENABLED bits, BitOperation op) { ApplyBits(AHB1ENR, bits.value(), op); }
void RCC::EnableClocks(AHB2_PERIPHERALS_ENABLED bits, BitOperation op) { ApplyBits(AHB2ENR, bits.value(), op); }
// The set's type says APB3, but its bits go to the AHB3 gate register.
void RCC::EnableClocks(APB3_PERIPHERALS_ENABLED bits, BitOperation op) { ApplyBits(AHB3ENR, bits.value(), op); }
void RCC::EnableClocks(APB1_PERIPHERALS_ENABLED bits, BitOperation op) { ApplyBits(APB1ENR, bits.value(), op); }
void RCC::EnableClocks(APB2_PERIPHERALS_ENABLED bits, BitOperation op) { ApplyBits(APB2ENR, bits.value(), op); }

// These gates apply while the core sleeps; changing them leaves the run-mode gates in the ENR
// registers as they are.
void RCC::EnableClocksInSleepMode(AHB1_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op) {
  ApplyBits(AHB1LPENR, bits.value(), op);
}
void RCC::EnableClocksInSleepMode(AHB2_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op) {
  ApplyBits(AHB2LPENR, bits.value(), op);
}
void RCC::EnableClocksInSleepMode(AHB3_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op) {
  ApplyBits(AHB3LPENR, bits.value(), op);
}
void RCC::EnableClocksInSleepMode(APB1_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op) {
  ApplyBits(APB1LPENR, bits.value(), op);
}
void RCC::EnableClocksInSleepMode(APB2_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op) {
  ApplyBits(APB2LPENR, bits.value(), op);
}
