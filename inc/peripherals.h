/*
 * Each enumerator is an already shifted mask, so a set is built by joining enumerators and needs
 * no bit number later: GPIOA_EN | GPIOC_EN is 1 | 4 = 5. Each register has its own enumeration,
 * and each enumeration its own bitwise_enum type, so bits of different registers differ in type
 * even where their values are equal. The is_bitwise_enum specializations at the end admit the
 * enumerations to the joining operator, and the static assertions hold the sizes. The enumerations
 * are unscoped and share one namespace, so the suffixes _RST, _EN and _LPEN keep the names of one
 * peripheral from colliding.
 */
#pragma once
// The peripheral bits of the RCC's reset, clock-enable and sleep-mode clock-enable registers: one
// enumeration per register (five buses, three families), each enumerator the single bit of its
// peripheral, and one flag-set type per enumeration, which the RCC operations take.

#include <cstdint>

#include "bitwise_enums.h"

// Whether an RCC operation sets (ASSERT) or clears (any other value) the bits of a set. The
// enumerator is never followed by '(', so the ASSERT(test_) macro of assertions.h leaves it alone.
enum BitOperation : uint8_t {
  NEGATE = 0,
  ASSERT = 1,
};

// AHB1RSTR
enum AHB1_PERIPHERAL_RESET_BITS : uint32_t {
  GPIOA_RST = 1u << 0,
  GPIOB_RST = 1u << 1,
  GPIOC_RST = 1u << 2,
  GPIOD_RST = 1u << 3,
  GPIOE_RST = 1u << 4,
  GPIOF_RST = 1u << 5,
  GPIOG_RST = 1u << 6,
  GPIOH_RST = 1u << 7,
  GPIOI_RST = 1u << 8,
  CRC_RST = 1u << 12,
  DMA1_RST = 1u << 21,
  DMA2_RST = 1u << 22,
  // One reset covers the Ethernet MAC, while its clocks have four separate bits, 25 to 28, in the
  // enable and sleep enumerations.
  ETHMAC_RST = 1u << 25,
  OTG_H_RST = 1u << 29,
};

// AHB1ENR
enum AHB1_PERIPHERAL_CLOCK_ENABLE_BITS : uint32_t {
  GPIOA_EN = 1u << 0,
  GPIOB_EN = 1u << 1,
  GPIOC_EN = 1u << 2,
  GPIOD_EN = 1u << 3,
  GPIOE_EN = 1u << 4,
  GPIOF_EN = 1u << 5,
  GPIOG_EN = 1u << 6,
  GPIOH_EN = 1u << 7,
  GPIOI_EN = 1u << 8,
  CRC_EN = 1u << 12,
  // The backup SRAM has a clock bit here and one for sleep, but no enumerator among the resets.
  BKPSRAM_EN = 1u << 18,
  // Has no counterpart in the reset or the sleep enumeration of this bus.
  CCMDATARAM_EN = 1u << 20,
  DMA1_EN = 1u << 21,
  DMA2_EN = 1u << 22,
  ETHMAC_EN = 1u << 25,
  ETHMAC_TX_EN = 1u << 26,
  ETHMAC_RX_EN = 1u << 27,
  ETHMAC_PTP_EN = 1u << 28,
  OTG_HS_EN = 1u << 29,
  OTG_HS_ULPI_EN = 1u << 30,
};

// AHB1LPENR
enum AHB1_PERIPHERALS_SLEEP_ENABLED_BITS : uint32_t {
  GPIOA_LPEN = 1u << 0,
  GPIOB_LPEN = 1u << 1,
  GPIOC_LPEN = 1u << 2,
  GPIOD_LPEN = 1u << 3,
  GPIOE_LPEN = 1u << 4,
  GPIOF_LPEN = 1u << 5,
  GPIOG_LPEN = 1u << 6,
  GPIOH_LPEN = 1u << 7,
  GPIOI_LPEN = 1u << 8,
  CRC_LPEN = 1u << 12,
  // The flash interface, SRAM1 and SRAM2 are listed for sleep only; the enable enumeration has no
  // bits for them.
  FLITF_LPEN = 1u << 15,
  SRAM1_LPEN = 1u << 16,
  SRAM2_LPEN = 1u << 17,
  BKPSRAM_LPEN = 1u << 18,
  DMA1_LPEN = 1u << 21,
  DMA2_LPEN = 1u << 22,
  ETHMAC_LPEN = 1u << 25,
  ETHMAC_TX_LPEN = 1u << 26,
  ETHMAC_RX_LPEN = 1u << 27,
  ETHMAC_PTP_LPEN = 1u << 28,
  OTG_HS_LPEN = 1u << 29,
  OTG_HS_ULPI_LPEN = 1u << 30,
};

// AHB2RSTR
enum AHB2_PERIPHERAL_RESET_BITS : uint8_t {
  // The highest bit on this bus is 7, mask 128, which just fits the one-byte underlying type. An
  // enumerator at bit 8 or above would not compile without widening the type, and the size
  // assertion at the end would then fail.
  DCMI_RST = 1u << 0,
  CRYP_RST = 1u << 4,
  HSAH_RST = 1u << 5,
  RNG_RST = 1u << 6,
  OTG_F_RST = 1u << 7,
};

// AHB2ENR
enum AHB2_PERIPHERAL_CLOCK_ENABLE_BITS : uint8_t {
  DCMI_EN = 1u << 0,
  CRYP_EN = 1u << 4,
  HASH_EN = 1u << 5,
  RNG_EN = 1u << 6,
  OTG_FS_EN = 1u << 7,
};

// AHB2LPENR
enum AHB2_PERIPHERAL_SLEEP_ENABLED_BITS : uint8_t {
  DCMI_LPEN = 1u << 0,
  CRYP_LPEN = 1u << 4,
  HASH_LPEN = 1u << 5,
  RNG_LPEN = 1u << 6,
  OTG_FS_LPEN = 1u << 7,
};

// AHB3RSTR, AHB3ENR, AHB3LPENR: the external memory controller alone.
enum AHB3_PERIPHERAL_RESET_BITS : uint8_t {
  FSMC_RST = 1u << 0,
};

// A separate type although it holds the same single value as the reset and sleep enumerations of
// this bus: the type alone tells which of the three registers a bit is for.
enum AHB3_PERIPHERAL_CLOCK_ENABLE_BITS : uint8_t {
  FSMC_EN = 1u << 0,
};

enum AHB3_PERIPHERAL_SLEEP_ENABLED_BITS : uint8_t {
  FSMC_LPEN = 1u << 0,
};

// APB1RSTR
enum APB1_PERIPHERAL_RESET_BITS : uint32_t {
  // The bit does not follow from the timer's number: TIM2 to TIM7 take bits 0 to 5, and TIM12 to
  // TIM14 go on at 6 to 8. TIM12 is therefore mask 0x40.
  TIM2_RST = 1u << 0,
  TIM3_RST = 1u << 1,
  TIM4_RST = 1u << 2,
  TIM5_RST = 1u << 3,
  TIM6_RST = 1u << 4,
  TIM7_RST = 1u << 5,
  TIM12_RST = 1u << 6,
  TIM13_RST = 1u << 7,
  TIM14_RST = 1u << 8,
  WWDG_RST = 1u << 11,
  SPI2_RST = 1u << 14,
  SPI3_RST = 1u << 15,
  USART2_RST = 1u << 17,
  USART3_RST = 1u << 18,
  UART4_RST = 1u << 19,
  UART5_RST = 1u << 20,
  I2C1_RST = 1u << 21,
  I2C2_RST = 1u << 22,
  I2C3_RST = 1u << 23,
  CAN1_RST = 1u << 25,
  CAN2_RST = 1u << 26,
  PWR_RST = 1u << 28,
  DAC_RST = 1u << 29,
};

// APB1ENR
enum APB1_PERIPHERAL_CLOCK_ENABLE_BITS : uint32_t {
  // The same positions as in APB1RSTR, all the way down to the DAC at bit 29. The reset and enable
  // masks of a peripheral are equal numbers, and only their types tell them apart.
  TIM2_EN = 1u << 0,
  TIM3_EN = 1u << 1,
  TIM4_EN = 1u << 2,
  TIM5_EN = 1u << 3,
  TIM6_EN = 1u << 4,
  TIM7_EN = 1u << 5,
  TIM12_EN = 1u << 6,
  TIM13_EN = 1u << 7,
  TIM14_EN = 1u << 8,
  WWDG_EN = 1u << 11,
  SPI2_EN = 1u << 14,
  SPI3_EN = 1u << 15,
  USART2_EN = 1u << 17,
  USART3_EN = 1u << 18,
  UART4_EN = 1u << 19,
  UART5_EN = 1u << 20,
  I2C1_EN = 1u << 21,
  I2C2_EN = 1u << 22,
  I2C3_EN = 1u << 23,
  CAN1_EN = 1u << 25,
  CAN2_EN = 1u << 26,
  PWR_EN = 1u << 28,
  DAC_EN = 1u << 29,
};

// APB1LPENR
enum APB1_PERIPHERAL_SLEEP_ENABLED_BITS : uint32_t {
  TIM2_LPEN = 1u << 0,
  TIM3_LPEN = 1u << 1,
  TIM4_LPEN = 1u << 2,
  TIM5_LPEN = 1u << 3,
  TIM6_LPEN = 1u << 4,
  TIM7_LPEN = 1u << 5,
  TIM12_LPEN = 1u << 6,
  TIM13_LPEN = 1u << 7,
  TIM14_LPEN = 1u << 8,
  WWDG_LPEN = 1u << 11,
  SPI2_LPEN = 1u << 14,
  SPI3_LPEN = 1u << 15,
  USART2_LPEN = 1u << 17,
  USART3_LPEN = 1u << 18,
  UART4_LPEN = 1u << 19,
  UART5_LPEN = 1u << 20,
  I2C1_LPEN = 1u << 21,
  I2C2_LPEN = 1u << 22,
  I2C3_LPEN = 1u << 23,
  CAN1_LPEN = 1u << 25,
  CAN2_LPEN = 1u << 26,
  PWR_LPEN = 1u << 28,
  DAC_LPEN = 1u << 29,
};

// APB2RSTR: one reset for the three ADCs.
enum APB2_PERIPHERAL_RESET_BITS : uint32_t {
  TIM1_RST = 1u << 0,
  TIM8_RST = 1u << 1,
  USART1_RST = 1u << 4,
  USART6_RST = 1u << 5,
  // Equal in value to ADC1_EN, but it acts on all three converters: resetting one on its own is
  // not possible.
  ADC_RST = 1u << 8,
  SDIO_RST = 1u << 11,
  SPI1_RST = 1u << 12,
  SYSCFG_RST = 1u << 14,
  TIM9_RST = 1u << 16,
  TIM10_RST = 1u << 17,
  TIM11_RST = 1u << 18,
};

// APB2ENR
enum APB2_PERIPHERAL_CLOCK_ENABLE_BITS : uint32_t {
  TIM1_EN = 1u << 0,
  TIM8_EN = 1u << 1,
  USART1_EN = 1u << 4,
  USART6_EN = 1u << 5,
  // Unlike the reset, the clocks are separate, at bits 8, 9 and 10. All three together are 0x700.
  ADC1_EN = 1u << 8,
  ADC2_EN = 1u << 9,
  ADC3_EN = 1u << 10,
  SDIO_EN = 1u << 11,
  SPI1_EN = 1u << 12,
  SYSCFG_EN = 1u << 14,
  TIM9_EN = 1u << 16,
  TIM10_EN = 1u << 17,
  TIM11_EN = 1u << 18,
};

// APB2LPENR
enum APB2_PERIPHERAL_SLEEP_ENABLED_BITS : uint32_t {
  TIM1_LPEN = 1u << 0,
  TIM8_LPEN = 1u << 1,
  USART1_LPEN = 1u << 4,
  USART6_LPEN = 1u << 5,
  ADC1_LPEN = 1u << 8,
  ADC2_LPEN = 1u << 9,
  ADC3_LPEN = 1u << 10,
  SDIO_LPEN = 1u << 11,
  SPI1_LPEN = 1u << 12,
  SYSCFG_LPEN = 1u << 14,
  TIM9_LPEN = 1u << 16,
  TIM10_LPEN = 1u << 17,
  TIM11_LPEN = 1u << 18,
};

// The sets the RCC operations take.
typedef bitwise_enum<AHB1_PERIPHERAL_RESET_BITS> AHB1_PERIPHERALS_RESET;
// Every typedef below instantiates the template with a different enumeration, so the sets are
// distinct types too, and an APB1 set is not an APB2 set.
typedef bitwise_enum<AHB2_PERIPHERAL_RESET_BITS> AHB2_PERIPHERALS_RESET;
typedef bitwise_enum<AHB3_PERIPHERAL_RESET_BITS> AHB3_PERIPHERALS_RESET;
typedef bitwise_enum<APB1_PERIPHERAL_RESET_BITS> APB1_PERIPHERALS_RESET;
typedef bitwise_enum<APB2_PERIPHERAL_RESET_BITS> APB2_PERIPHERALS_RESET;
typedef bitwise_enum<AHB1_PERIPHERAL_CLOCK_ENABLE_BITS> AHB1_PERIPHERALS_ENABLED;
typedef bitwise_enum<AHB2_PERIPHERAL_CLOCK_ENABLE_BITS> AHB2_PERIPHERALS_ENABLED;
// The AHB3 clock-enable set keeps its historical name; there is no APB3 bus.
typedef bitwise_enum<AHB3_PERIPHERAL_CLOCK_ENABLE_BITS> APB3_PERIPHERALS_ENABLED;
typedef bitwise_enum<APB1_PERIPHERAL_CLOCK_ENABLE_BITS> APB1_PERIPHERALS_ENABLED;
typedef bitwise_enum<APB2_PERIPHERAL_CLOCK_ENABLE_BITS> APB2_PERIPHERALS_ENABLED;
typedef bitwise_enum<AHB1_PERIPHERALS_SLEEP_ENABLED_BITS> AHB1_PERIPHERALS_ENABLED_DURING_SLEEP;
typedef bitwise_enum<AHB2_PERIPHERAL_SLEEP_ENABLED_BITS> AHB2_PERIPHERALS_ENABLED_DURING_SLEEP;
typedef bitwise_enum<AHB3_PERIPHERAL_SLEEP_ENABLED_BITS> AHB3_PERIPHERALS_ENABLED_DURING_SLEEP;
typedef bitwise_enum<APB1_PERIPHERAL_SLEEP_ENABLED_BITS> APB1_PERIPHERALS_ENABLED_DURING_SLEEP;
typedef bitwise_enum<APB2_PERIPHERAL_SLEEP_ENABLED_BITS> APB2_PERIPHERALS_ENABLED_DURING_SLEEP;

// Only these enumerations join with the free operator| of bitwise_enums.h.
template <>
struct is_bitwise_enum<AHB1_PERIPHERAL_RESET_BITS> : std::true_type {};
// A specialization has to be declared before anything uses the trait for that enumeration, which
// is why they sit here beside the enumerations. A new enumeration needs its own entry; without it,
// the built-in | on its enumerators gives a plain integer and not a set.
template <>
struct is_bitwise_enum<AHB2_PERIPHERAL_RESET_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<AHB3_PERIPHERAL_RESET_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<APB1_PERIPHERAL_RESET_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<APB2_PERIPHERAL_RESET_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<AHB1_PERIPHERAL_CLOCK_ENABLE_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<AHB2_PERIPHERAL_CLOCK_ENABLE_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<AHB3_PERIPHERAL_CLOCK_ENABLE_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<APB1_PERIPHERAL_CLOCK_ENABLE_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<APB2_PERIPHERAL_CLOCK_ENABLE_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<AHB1_PERIPHERALS_SLEEP_ENABLED_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<AHB2_PERIPHERAL_SLEEP_ENABLED_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<AHB3_PERIPHERAL_SLEEP_ENABLED_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<APB1_PERIPHERAL_SLEEP_ENABLED_BITS> : std::true_type {};
template <>
struct is_bitwise_enum<APB2_PERIPHERAL_SLEEP_ENABLED_BITS> : std::true_type {};

// Three samples stand for the rest: one set over a four-byte enumeration and two over one-byte
// enumerations, where a set that took the width of its enumeration would show up as 1.
static_assert(sizeof(AHB1_PERIPHERALS_RESET) == 4 && sizeof(APB3_PERIPHERALS_ENABLED) == 4 &&
                  sizeof(AHB2_PERIPHERALS_ENABLED_DURING_SLEEP) == 4,
              "a flag set is one word, whatever the width of its enumeration");

// Holds the explicit underlying types in place: dropping a ": uint8_t" would let the compiler
// choose the width, and the build would stop here.
static_assert(sizeof(BitOperation) == 1 && sizeof(AHB2_PERIPHERAL_RESET_BITS) == 1 &&
                  sizeof(AHB2_PERIPHERAL_CLOCK_ENABLE_BITS) == 1 && sizeof(AHB2_PERIPHERAL_SLEEP_ENABLED_BITS) == 1 &&
                  sizeof(AHB3_PERIPHERAL_RESET_BITS) == 1 && sizeof(AHB3_PERIPHERAL_CLOCK_ENABLE_BITS) == 1 &&
                  sizeof(AHB3_PERIPHERAL_SLEEP_ENABLED_BITS) == 1,
              "the AHB2 and AHB3 bit enumerations and BitOperation are one byte each");
