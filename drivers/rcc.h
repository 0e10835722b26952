#pragma once
// Reset and clock control: oscillators, PLLs, the system clock switch and bus dividers, the clock
// outputs, the clock tree as the registers describe it, and the reset, clock-gate and sleep-mode
// clock-gate bit of every peripheral.
//
// Every write is a read-modify-write that keeps the other bits. Readiness polls read their flag
// at most timeout + 1 times without delay and report whether it was set; they change nothing.

#include <cstddef>
#include <cstdint>

#include "base_addresses.h"
#include "peripherals.h"

// cppcheck-suppress noConstructor ; placed on the live registers: a constructor would write them
class RCC {
 public:
  enum { address = RCC_BASE };

  // The values are the hardware codes of the fields they go into.
  enum HS_ExternalOscillatorState : uint8_t { HSE_OFF = 0, HSE_ON = 1, HSE_BYPASS = 5 };
  enum HS_InternalOscillatorState : uint8_t { DISABLED = 0, ENABLED = 1 };
  enum LS_ExternalOscillatorState : uint8_t { LSE_OFF = 0, LSE_ON = 1, LSE_BYPASS = 4 };
  enum PLL_ClockSources : uint8_t { HS_InternalOscillator = 0, HS_ExternalOscillator = 1 };
  enum SystemClockSources : uint8_t { Internal = 0, External = 1, PhaseLockedLoop = 2 };
  enum PLL_State : uint8_t { PLL_OFF = 0, PLL_ON = 1 };
  enum I2S_PLL_State : uint8_t { I2S_PLL_OFF = 0, I2S_PLL_ON = 1 };
  enum ClockSecurityState : uint8_t { SECURITY_OFF = 0, SECURITY_ON = 1 };
  enum MCO1_ClockSource : uint8_t { MCO1_HSI = 0, MCO1_LSE = 1, MCO1_HSE = 2, MCO1_PLL = 3 };
  enum MCO2_ClockSource : uint8_t { MCO2_SYSCLK = 0, MCO2_I2SCLK = 1, MCO2_HSE = 2, MCO2_PLL = 3 };
  enum PLL_Divisor : uint8_t { PLL_DividedByTwo = 0, PLL_DividedByFour = 1, PLL_DividedBySix = 2, PLL_DividedByEight = 3 };
  // AHB prescaler codes; the chip has no division by 32.
  enum SYSCLK_Divisor : uint8_t {
    SYSCLK = 0,
    SYSCLK_DividedBy2 = 8,
    SYSCLK_DividedBy4 = 9,
    SYSCLK_DividedBy8 = 10,
    SYSCLK_DividedBy16 = 11,
    SYSCLK_DividedBy64 = 12,
    SYSCLK_DividedBy128 = 13,
    SYSCLK_Dividedby256 = 14,
    SYSCLK_DividedBy512 = 15,
  };
  // APB prescaler codes, for Select_APB1_ClockDivider and Select_APB2_ClockDivider.
  enum APB_Divisor : uint8_t {
    AHBCLOCK = 0,
    AHBCLOCK_DividedBy2 = 4,
    AHBCLOCK_DividedBy4 = 5,
    AHBCLOCK_DividedBy8 = 6,
    AHBCLOCK_DividedBy16 = 7,
  };

  // Placement: a new-expression yields the live block and allocates nothing.
  static void* operator new(size_t) { return reinterpret_cast<void*>(address); }

  // Returns the clock configuration to the chip's reset state. Nothing destroys the placed block.
  ~RCC();

  // Oscillators and PLLs. The HSE and LSE groups are cleared first, then set to the new state.
  void Configure_HS_ExternalOscillator(HS_ExternalOscillatorState state);
  bool Is_HS_ExternalOscillatorReady(uint32_t timeout);
  void Configure_HS_InternalOscillator(HS_InternalOscillatorState state);
  void Adjust_HS_InternalOscillatorTrim(uint32_t trim);
  bool Is_HS_InternalOscillatorReady(uint32_t timeout);
  void Configure_LS_ExternalOscillator(LS_ExternalOscillatorState state);
  bool Is_LS_ExternalOscillatorReady(uint32_t timeout);
  // Source, M, N, P and Q in one store. The chip takes it only while the PLL is off.
  void Initialize_PLL(PLL_ClockSources clksrc, uint32_t prescalar_M, uint32_t multiplier_N, PLL_Divisor pll_P,
                      uint32_t OTG_FS_SDIO_RNG_divisor_Q);
  void Configure_PLL(PLL_State state);
  bool Is_PLL_Ready(uint32_t timeout);
  void Configure_I2S_PLL(I2S_PLL_State state);
  bool Is_I2S_PLL_Ready(uint32_t timeout);
  void ConfigureClockSecurity(ClockSecurityState css);

  // Clock outputs (source and three-bit prescaler code in one store), system clock and dividers.
  void ConfigureMCO1(MCO1_ClockSource clksrc, uint32_t divisor);
  void ConfigureMCO2(MCO2_ClockSource clksrc, uint32_t divisor);
  void SetSystemClockSource(SystemClockSources clksrc);
  // The switch status: the source actually in use (3 is no source and passed on as it is).
  SystemClockSources GetSystemClockSource();
  void Select_AHB_ClockDivider(SYSCLK_Divisor divisor);
  void Select_APB1_ClockDivider(uint32_t divisor);
  void Select_APB2_ClockDivider(uint32_t divisor);
  // The clock tree in Hz as the registers describe it.
  void GetClocks(uint32_t& SYSCLK_InHz, uint32_t& AHB_ClockInHz, uint32_t& APB1_ClockInHz, uint32_t& APB2_ClockInHz);

  // Peripheral resets and clock gates: ASSERT sets the bits of the set, anything else clears them.
  // Holding in reset and releasing are two calls; nothing here pulses a reset.
  void ResetPeripherals(AHB1_PERIPHERALS_RESET bits, BitOperation op);
  void ResetPeripherals(AHB2_PERIPHERALS_RESET bits, BitOperation op);
  void ResetPeripherals(AHB3_PERIPHERALS_RESET bits, BitOperation op);
  void ResetPeripherals(APB1_PERIPHERALS_RESET bits, BitOperation op);
  void ResetPeripherals(APB2_PERIPHERALS_RESET bits, BitOperation op);
  void EnableClocks(AHB1_PERIPHERALS_ENABLED bits, BitOperation op);
  void EnableClocks(AHB2_PERIPHERALS_ENABLED bits, BitOperation op);
  void EnableClocks(APB3_PERIPHERALS_ENABLED bits, BitOperation op);
  void EnableClocks(APB1_PERIPHERALS_ENABLED bits, BitOperation op);
  void EnableClocks(APB2_PERIPHERALS_ENABLED bits, BitOperation op);
  void EnableClocksInSleepMode(AHB1_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op);
  void EnableClocksInSleepMode(AHB2_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op);
  void EnableClocksInSleepMode(AHB3_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op);
  void EnableClocksInSleepMode(APB1_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op);
  void EnableClocksInSleepMode(APB2_PERIPHERALS_ENABLED_DURING_SLEEP bits, BitOperation op);

 private:
  volatile uint32_t CR;
  volatile uint32_t PLLCFGR;
  volatile uint32_t CFGR;
  volatile uint32_t CIR;
  volatile uint32_t AHB1RSTR;
  volatile uint32_t AHB2RSTR;
  volatile uint32_t AHB3RSTR;
  volatile uint32_t RESERVED0;
  volatile uint32_t APB1RSTR;
  volatile uint32_t APB2RSTR;
  volatile uint32_t RESERVED1[2];
  volatile uint32_t AHB1ENR;
  volatile uint32_t AHB2ENR;
  volatile uint32_t AHB3ENR;
  volatile uint32_t RESERVED2;
  volatile uint32_t APB1ENR;
  volatile uint32_t APB2ENR;
  volatile uint32_t RESERVED3[2];
  volatile uint32_t AHB1LPENR;
  volatile uint32_t AHB2LPENR;
  volatile uint32_t AHB3LPENR;
  volatile uint32_t RESERVED4;
  volatile uint32_t APB1LPENR;
  volatile uint32_t APB2LPENR;
  volatile uint32_t RESERVED5[2];
  volatile uint32_t BDCR;
  volatile uint32_t CSR;
  volatile uint32_t RESERVED6[2];
  volatile uint32_t SSCGR;
  volatile uint32_t PLLI2SCFGR;

  friend struct RccLayout;
};

struct RccLayout {
  static_assert(offsetof(RCC, CFGR) == 0x08, "CFGR");
  static_assert(offsetof(RCC, APB1RSTR) == 0x20, "APB1RSTR");
  static_assert(offsetof(RCC, AHB1ENR) == 0x30, "AHB1ENR");
  static_assert(offsetof(RCC, APB1ENR) == 0x40, "APB1ENR");
  static_assert(offsetof(RCC, AHB1LPENR) == 0x50, "AHB1LPENR");
  static_assert(offsetof(RCC, APB1LPENR) == 0x60, "APB1LPENR");
  static_assert(offsetof(RCC, BDCR) == 0x70, "BDCR");
  static_assert(offsetof(RCC, SSCGR) == 0x80, "SSCGR");
  static_assert(offsetof(RCC, PLLI2SCFGR) == 0x84, "PLLI2SCFGR");
  static_assert(sizeof(RCC) == 0x88, "the RCC block is 34 words");
};
