#pragma once
// Nested vectored interrupt controller of the Cortex-M4: enable, pending and active bits and one
// priority byte per device interrupt, plus the arithmetic that packs a preemption priority and a
// subpriority into one priority value for a given priority grouping.

#include <cstddef>
#include <cstdint>

#include "base_addresses.h"

// cppcheck-suppress noConstructor ; placed on the live registers: a constructor would write them
class NVIC {
 public:
  enum { address = NVIC_BASE };

  // The chip's device interrupts; interrupt n has vector slot 16 + n.
  enum IRQn : uint8_t {
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMP_STAMP_IRQn = 2,
    RTC_WKUP_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Stream0_IRQn = 11,
    DMA1_Stream1_IRQn = 12,
    DMA1_Stream2_IRQn = 13,
    DMA1_Stream3_IRQn = 14,
    DMA1_Stream4_IRQn = 15,
    DMA1_Stream5_IRQn = 16,
    DMA1_Stream6_IRQn = 17,
    ADC_IRQn = 18,
    CAN1_TX_IRQn = 19,
    CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_TIM9_IRQn = 24,
    TIM1_UP_TIM10_IRQn = 25,
    TIM1_TRG_COM_TIM11_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    OTG_FS_WKUP_IRQn = 42,
    TIM8_BRK_TIM12_IRQn = 43,
    TIM8_UP_TIM13_IRQn = 44,
    TIM8_TRG_COM_TIM14_IRQn = 45,
    TIM8_CC_IRQn = 46,
    DMA1_Stream7_IRQn = 47,
    FSMC_IRQn = 48,
    SDIO_IRQn = 49,
    TIM5_IRQn = 50,
    SPI3_IRQn = 51,
    UART4_IRQn = 52,
    UART5_IRQn = 53,
    TIM6_DAC_IRQn = 54,
    TIM7_IRQn = 55,
    DMA2_Stream0_IRQn = 56,
    DMA2_Stream1_IRQn = 57,
    DMA2_Stream2_IRQn = 58,
    DMA2_Stream3_IRQn = 59,
    DMA2_Stream4_IRQn = 60,
    ETH_IRQn = 61,
    ETH_WKUP_IRQn = 62,
    CAN2_TX_IRQn = 63,
    CAN2_RX0_IRQn = 64,
    CAN2_RX1_IRQn = 65,
    CAN2_SCE_IRQn = 66,
    OTG_FS_IRQn = 67,
    DMA2_Stream5_IRQn = 68,
    DMA2_Stream6_IRQn = 69,
    DMA2_Stream7_IRQn = 70,
    USART6_IRQn = 71,
    I2C3_EV_IRQn = 72,
    I2C3_ER_IRQn = 73,
    OTG_HS_EP1_OUT_IRQn = 74,
    OTG_HS_EP1_IN_IRQn = 75,
    OTG_HS_WKUP_IRQn = 76,
    OTG_HS_IRQn = 77,
    DCMI_IRQn = 78,
    CRYP_IRQn = 79,
    HASH_RNG_IRQn = 80,
    FPU_IRQn = 81,
  };
  typedef IRQn IRQn_Type;

  // Placement: a new-expression yields the live block and allocates nothing.
  static void* operator new(size_t) { return reinterpret_cast<void*>(address); }

  // Priority 0 (highest) .. 31, stored in the top bits of the interrupt's byte; one byte store.
  void SetPriority(IRQn_Type IRQn, uint32_t priority);
  uint32_t GetPriority(IRQn_Type IRQn);

  // Packs and unpacks (preemption priority, subpriority) for priorityGroup & 7; each part is cut to
  // its width, not checked. Neither touches a register.
  uint32_t EncodePriority(uint32_t priorityGroup, uint32_t preemptPriority, uint32_t subPriority);
  void DecodePriority(uint32_t priority, uint32_t priorityGroup, uint32_t* preemptPriority, uint32_t* subPriority);

  // Write-one registers: each stores only the interrupt's own bit, so no other interrupt changes.
  void EnableIRQ(IRQn_Type IRQn);
  void DisableIRQ(IRQn_Type IRQn);
  void SetPendingIRQ(IRQn_Type IRQn);
  void ClearPendingIRQ(IRQn_Type IRQn);
  // 1 if the interrupt is pending (active), else 0.
  uint32_t GetPendingIRQ(IRQn_Type IRQn);
  uint32_t GetActiveIRQ(IRQn_Type IRQn);

 private:
  volatile uint32_t ISER[8];
  uint32_t RESERVED0[24];
  volatile uint32_t ICER[8];
  uint32_t RSERVED1[24];
  volatile uint32_t ISPR[8];
  uint32_t RESERVED2[24];
  volatile uint32_t ICPR[8];
  uint32_t RESERVED3[24];
  volatile uint32_t IABR[8];
  uint32_t RESERVED4[56];
  volatile uint8_t IP[240];
  uint32_t RESERVED5[644];
  volatile uint32_t STIR;

  friend struct NvicLayout;
};

struct NvicLayout {
  static_assert(offsetof(NVIC, ISER) == 0x000, "ISER");
  static_assert(offsetof(NVIC, ICER) == 0x080, "ICER");
  static_assert(offsetof(NVIC, ISPR) == 0x100, "ISPR");
  static_assert(offsetof(NVIC, ICPR) == 0x180, "ICPR");
  static_assert(offsetof(NVIC, IABR) == 0x200, "IABR");
  static_assert(offsetof(NVIC, IP) == 0x300, "IP");
  static_assert(offsetof(NVIC, RESERVED5) == 0x3F0, "RESERVED5");
  static_assert(offsetof(NVIC, STIR) == 0xE00, "STIR");
  static_assert(sizeof(NVIC) == 3588, "the NVIC block is 3588 bytes");
};
