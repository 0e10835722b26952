/*
 * Checks the typed flag sets that are built by joining peripheral enumerators with the | operator.
 * Small unions come first, then complete sets are compared with literal register masks, which ties
 * the enumerators' values to the register layout. The remaining tests fix the storage sizes and
 * the set operators. The expectations read the resulting word through value() where a whole set is
 * compared.
 */
#include "bitwise_enums.h"

#include <gtest/gtest.h>

#include "peripherals.h"

namespace {

TEST(BitwiseEnumTest, JoiningEnumeratorsGivesTheUnionWhateverTheOrder) {
  EXPECT_EQ((GPIOA_EN | GPIOB_EN | GPIOC_EN).value(), 0x7u);
  EXPECT_EQ((GPIOC_EN | GPIOA_EN | GPIOB_EN).value(), 0x7u);
  // Joining is a bitwise OR and not a sum: a repeated flag leaves 0x1, where adding would give
  // 0x2.
  EXPECT_EQ((GPIOA_EN | GPIOA_EN).value(), 0x1u);
  // A single enumerator converts to a set of one flag, here bit 5.
  EXPECT_EQ(APB2_PERIPHERALS_RESET(USART6_RST).value(), 0x20u);
  // Bits 18 and 20: 0x40000 | 0x100000 = 0x140000.
  EXPECT_EQ((BKPSRAM_EN | CCMDATARAM_EN).value(), 0x140000u);
  EXPECT_EQ((DCMI_EN | OTG_FS_EN).value(), 0x81u);  // one-byte enumerations join the same way
}

// The operands are bits 0 and 5, so the union is 0x1 | 0x20 = 0x21. An operator that changed its
// left operand in place would show 0x21 there too.
TEST(BitwiseEnumTest, JoiningLeavesBothOperandsUnchanged) {
  AHB1_PERIPHERALS_ENABLED const left = GPIOA_EN;
  AHB1_PERIPHERALS_ENABLED const right = GPIOF_EN;
  AHB1_PERIPHERALS_ENABLED const both = left | right;
  EXPECT_EQ(both.value(), 0x21u);
  EXPECT_EQ(left.value(), 0x1u);
  EXPECT_EQ(right.value(), 0x20u);
}

// Every member of each enumeration, as the bring-up passes them, against the register masks.
TEST(BitwiseEnumTest, FullSetsCoverExactlyTheRegisterBitsOfTheirBus) {
  struct Case {
    char const* name;
    uint32_t value;
    uint32_t expected;
  };
  Case const cases[] = {
      {"AHB1 resets",
       (GPIOA_RST | GPIOB_RST | GPIOC_RST | GPIOD_RST | GPIOE_RST | GPIOF_RST | GPIOG_RST | GPIOH_RST | GPIOI_RST |
        CRC_RST | DMA1_RST | DMA2_RST | ETHMAC_RST | OTG_H_RST)
           .value(),
       0x226011FF},
      {"AHB2 resets", (DCMI_RST | CRYP_RST | HSAH_RST | RNG_RST | OTG_F_RST).value(), 0xF1},
      {"AHB3 resets", AHB3_PERIPHERALS_RESET(FSMC_RST).value(), 0x1},
      {"APB1 resets",
       (TIM2_RST | TIM3_RST | TIM4_RST | TIM5_RST | TIM6_RST | TIM7_RST | TIM12_RST | TIM13_RST | TIM14_RST |
        WWDG_RST | SPI2_RST | SPI3_RST | USART2_RST | USART3_RST | UART4_RST | UART5_RST | I2C1_RST | I2C2_RST |
        I2C3_RST | CAN1_RST | CAN2_RST | PWR_RST | DAC_RST)
           .value(),
       0x36FEC9FF},
      {"APB2 resets",
       (TIM1_RST | TIM8_RST | USART1_RST | USART6_RST | ADC_RST | SDIO_RST | SPI1_RST | SYSCFG_RST | TIM9_RST |
        TIM10_RST | TIM11_RST)
           .value(),
       0x75933},
      {"AHB1 clocks without the two RAMs",
       (GPIOA_EN | GPIOB_EN | GPIOC_EN | GPIOD_EN | GPIOE_EN | GPIOF_EN | GPIOG_EN | GPIOH_EN | GPIOI_EN | CRC_EN |
        DMA1_EN | DMA2_EN | ETHMAC_EN | ETHMAC_TX_EN | ETHMAC_RX_EN | ETHMAC_PTP_EN | OTG_HS_EN | OTG_HS_ULPI_EN)
           .value(),
       0x7E6011FF},
      {"AHB2 clocks", (DCMI_EN | CRYP_EN | HASH_EN | RNG_EN | OTG_FS_EN).value(), 0xF1},
      {"APB1 clocks",
       (TIM2_EN | TIM3_EN | TIM4_EN | TIM5_EN | TIM6_EN | TIM7_EN | TIM12_EN | TIM13_EN | TIM14_EN | WWDG_EN |
        SPI2_EN | SPI3_EN | USART2_EN | USART3_EN | UART4_EN | UART5_EN | I2C1_EN | I2C2_EN | I2C3_EN | CAN1_EN |
        CAN2_EN | PWR_EN | DAC_EN)
           .value(),
       0x36FEC9FF},
      {"APB2 clocks",
       (TIM1_EN | TIM8_EN | USART1_EN | USART6_EN | ADC1_EN | ADC2_EN | ADC3_EN | SDIO_EN | SPI1_EN | SYSCFG_EN |
        TIM9_EN | TIM10_EN | TIM11_EN)
           .value(),
       0x75F33},
      {"AHB1 sleep clocks",
       (GPIOA_LPEN | GPIOB_LPEN | GPIOC_LPEN | GPIOD_LPEN | GPIOE_LPEN | GPIOF_LPEN | GPIOG_LPEN | GPIOH_LPEN |
        GPIOI_LPEN | CRC_LPEN | FLITF_LPEN | SRAM1_LPEN | SRAM2_LPEN | BKPSRAM_LPEN | DMA1_LPEN | DMA2_LPEN |
        ETHMAC_LPEN | ETHMAC_TX_LPEN | ETHMAC_RX_LPEN | ETHMAC_PTP_LPEN | OTG_HS_LPEN | OTG_HS_ULPI_LPEN)
           .value(),
       0x7E6791FF},  // AHB1LPENR's reset value: every sleep clock on
      {"APB2 sleep clocks",
       (TIM1_LPEN | TIM8_LPEN | USART1_LPEN | USART6_LPEN | ADC1_LPEN | ADC2_LPEN | ADC3_LPEN | SDIO_LPEN |
        SPI1_LPEN | SYSCFG_LPEN | TIM9_LPEN | TIM10_LPEN | TIM11_LPEN)
           .value(),
       0x75F33},
  };
  // The row's name goes into the message, and EXPECT_EQ lets the remaining rows run after a
  // mismatch.
  for (Case const& c : cases) {
    EXPECT_EQ(c.value, c.expected) << c.name;
  }
}

// A set fills one 32-bit register word whatever the size of its enumeration. The AHB2 flags reach
// bit 7 and fit in a byte, while the APB1 flags reach bit 29 and need four.
TEST(BitwiseEnumTest, SetsAreOneWordAndSmallEnumerationsOneByte) {
  EXPECT_EQ(sizeof(AHB1_PERIPHERALS_RESET), 4u);
  EXPECT_EQ(sizeof(APB3_PERIPHERALS_ENABLED), 4u);
  EXPECT_EQ(sizeof(AHB2_PERIPHERALS_ENABLED_DURING_SLEEP), 4u);
  EXPECT_EQ(sizeof(AHB2_PERIPHERAL_RESET_BITS), 1u);
  EXPECT_EQ(sizeof(AHB3_PERIPHERAL_SLEEP_ENABLED_BITS), 1u);
  EXPECT_EQ(sizeof(BitOperation), 1u);
  EXPECT_EQ(sizeof(APB1_PERIPHERAL_CLOCK_ENABLE_BITS), 4u);
}

// With ab = 0x3 and bc = 0x6, the common part is 0x2 and the difference 0x5.
TEST(BitwiseEnumTest, SetAlgebraWorksOnTheWord) {
  AHB1_PERIPHERALS_ENABLED const ab = GPIOA_EN | GPIOB_EN;
  AHB1_PERIPHERALS_ENABLED const bc = GPIOB_EN | GPIOC_EN;
  EXPECT_EQ((ab & bc).value(), 0x2u);
  EXPECT_EQ((ab ^ bc).value(), 0x5u);
  // The complement covers all 32 bits, including those that no enumerator names.
  EXPECT_EQ((~ab).value(), 0xFFFFFFFCu);
  EXPECT_EQ(ab >> 1, 0x1u);
  EXPECT_EQ(ab << 4, 0x30u);
  // Shifting a 32-bit integer by 32 is undefined in C++, so the operator has to treat this count
  // separately; the expected result is 0.
  EXPECT_EQ(ab << 32, 0u);
  EXPECT_EQ(ab.bits_count(), 2u);
  EXPECT_TRUE(ab.has_bits());
  EXPECT_TRUE(ab.has_bits(GPIOB_EN));
  // has_bits with an argument asks for all of its bits: ab shares GPIOB_EN with bc but lacks
  // GPIOC_EN.
  EXPECT_FALSE(ab.has_bits(bc));
  EXPECT_FALSE(AHB1_PERIPHERALS_ENABLED().has_bits());
  EXPECT_TRUE(ab == (GPIOB_EN | GPIOA_EN));
  EXPECT_TRUE(ab != bc);

  // The compound operators change the set itself, so the steps build on each other: 0x3 ^ 0x6 =
  // 0x5, then 0x5 & 0x4 = 0x4, whose complement is 0xFFFFFFFB.
  AHB1_PERIPHERALS_ENABLED set = ab;
  set ^= bc;
  EXPECT_EQ(set.value(), 0x5u);
  set &= AHB1_PERIPHERALS_ENABLED(GPIOC_EN);
  EXPECT_EQ(set.value(), 0x4u);
  EXPECT_EQ(set.self_revert().value(), 0xFFFFFFFBu);
  EXPECT_EQ(set.clear().value(), 0u);
}

}  // namespace
