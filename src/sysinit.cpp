// System initialisation: brings the chip from its reset configuration (16 MHz HSI, no peripheral
// clocks, no tick) to the one the main loop runs in.
//
// The clock bring-up is a recipe whose order matters:
//   - every peripheral is passed through reset with its clock on, so each starts from its reset
//     state whatever a debugger or a warm reset left behind;
//   - the flash wait states and the three bus dividers are in place before the PLL runs and before
//     it becomes the system clock, so no bus is ever above its limit and the flash is never read
//     with too few wait states (5 wait states, good for the chip's whole range);
//   - the result is read back from the registers and checked; a wrong frequency stops here, in the
//     assertion trap, before any pin is configured or the tick starts.
//
// Clock tree after the bring-up:
//   HSE 25 MHz / M 25 = 1 MHz; x N 320 = 320 MHz VCO; / P 2 = 160 MHz SYSCLK; / Q 8 = 40 MHz
//   AHB  = SYSCLK / 2 = 80 MHz (the core, and SysTick's reference 80 / 8 = 10 MHz)
//   APB1 = AHB / 4    = 20 MHz (limit 42 MHz)
//   APB2 = AHB / 2    = 40 MHz (limit 84 MHz)
//
// The four checks report lines 137 (system clock), 138 (AHB), 139 (APB1) and 140 (APB2) of this
// file, which a debugger shows in the trap's frame; the build fails if they move.

#include "sysinit.h"

#include "assertions.h"
#include "flash.h"
#include "pin.h"
#include "rcc.h"
#include "scb.h"
#include "ticker.h"

DEFINE_THIS_FILE;

namespace {

const uint32_t SYSCLOCK_Frequency = 160000000;
const uint32_t HCLOCK_Frequency = 80000000;
const uint32_t PCLOCK_1_Frequency = 20000000;
const uint32_t PCLOCK_2_Frequency = 40000000;

// Polls per call of a readiness check; the bring-up calls again until the source is ready.
const uint32_t ReadyPolls = 1000;

// The switch status follows SW within a few cycles of the new source's clock. The check of line
// 137 measures the source in use, so give the switch that long; one that never happens is then
// reported by that check instead of hanging here.
const uint32_t SwitchStatusPolls = 1000;

}  // namespace

void ControlAllPeripheralResets(BitOperation op) {
  RCC& resetController = *new RCC;
  resetController.ResetPeripherals(GPIOA_RST | GPIOB_RST | GPIOC_RST | GPIOD_RST | GPIOE_RST | GPIOF_RST | GPIOG_RST |
                                       GPIOH_RST | GPIOI_RST | CRC_RST | DMA1_RST | DMA2_RST | ETHMAC_RST | OTG_H_RST,
                                   op);
  resetController.ResetPeripherals(DCMI_RST | CRYP_RST | HSAH_RST | RNG_RST | OTG_F_RST, op);
  resetController.ResetPeripherals(FSMC_RST, op);
  resetController.ResetPeripherals(TIM2_RST | TIM3_RST | TIM4_RST | TIM5_RST | TIM6_RST | TIM7_RST | TIM12_RST |
                                       TIM13_RST | TIM14_RST | WWDG_RST | SPI2_RST | SPI3_RST | USART2_RST |
                                       USART3_RST | UART4_RST | UART5_RST | I2C1_RST | I2C2_RST | I2C3_RST |
                                       CAN1_RST | CAN2_RST | PWR_RST | DAC_RST,
                                   op);
  resetController.ResetPeripherals(TIM1_RST | TIM8_RST | USART1_RST | USART6_RST | ADC_RST | SDIO_RST | SPI1_RST |
                                       SYSCFG_RST | TIM9_RST | TIM10_RST | TIM11_RST,
                                   op);
}

void ControlAllPeripheralClocks(BitOperation op) {
  RCC& resetController = *new RCC;
  // Not BKPSRAM_EN or CCMDATARAM_EN: the heap in core-coupled RAM must keep its clock.
  resetController.EnableClocks(GPIOA_EN | GPIOB_EN | GPIOC_EN | GPIOD_EN | GPIOE_EN | GPIOF_EN | GPIOG_EN | GPIOH_EN |
                                   GPIOI_EN | CRC_EN | DMA1_EN | DMA2_EN | ETHMAC_EN | ETHMAC_TX_EN | ETHMAC_RX_EN |
                                   ETHMAC_PTP_EN | OTG_HS_EN | OTG_HS_ULPI_EN,
                               op);
  resetController.EnableClocks(DCMI_EN | CRYP_EN | HASH_EN | RNG_EN | OTG_FS_EN, op);
  resetController.EnableClocks(FSMC_EN, op);
  resetController.EnableClocks(TIM2_EN | TIM3_EN | TIM4_EN | TIM5_EN | TIM6_EN | TIM7_EN | TIM12_EN | TIM13_EN |
                                   TIM14_EN | WWDG_EN | SPI2_EN | SPI3_EN | USART2_EN | USART3_EN | UART4_EN |
                                   UART5_EN | I2C1_EN | I2C2_EN | I2C3_EN | CAN1_EN | CAN2_EN | PWR_EN | DAC_EN,
                               op);
  resetController.EnableClocks(TIM1_EN | TIM8_EN | USART1_EN | USART6_EN | ADC1_EN | ADC2_EN | ADC3_EN | SDIO_EN |
                                   SPI1_EN | SYSCFG_EN | TIM9_EN | TIM10_EN | TIM11_EN,
                               op);
}

void SetupClocks() {
  RCC& resetController = *new RCC;
  FLASH& flashController = *new FLASH;

  // The two RAMs beyond SRAM keep their clocks from here on.
  resetController.EnableClocks(BKPSRAM_EN | CCMDATARAM_EN, ASSERT);

  // Run from the internal oscillator while the rest is rebuilt.
  resetController.Configure_HS_InternalOscillator(RCC::ENABLED);
  while (!resetController.Is_HS_InternalOscillatorReady(ReadyPolls)) {
  }

  // Every peripheral, clocked, into reset.
  ControlAllPeripheralClocks(ASSERT);
  ControlAllPeripheralResets(ASSERT);

  // Start the crystal; wait for it.
  resetController.Configure_HS_ExternalOscillator(RCC::HSE_ON);
  while (!resetController.Is_HS_ExternalOscillatorReady(ReadyPolls)) {
  }

  // Out of reset, and unclocked until their users switch them on.
  ControlAllPeripheralResets(NEGATE);
  ControlAllPeripheralClocks(NEGATE);

  // 5 wait states before the clock goes up.
  flashController.SetLatency(5);

  // 25 MHz / M 25 = 1 MHz; x N 320 = 320 MHz VCO; / P 2 = 160 MHz; / Q 8 = 40 MHz (USB, SDIO, RNG).
  resetController.Initialize_PLL(RCC::HS_ExternalOscillator, 25, 320, RCC::PLL_DividedByTwo, 8);

  // Bus dividers before the fast clock arrives: AHB 160 / 2 = 80, APB1 80 / 4 = 20, APB2 80 / 2 = 40 MHz.
  resetController.Select_AHB_ClockDivider(RCC::SYSCLK_DividedBy2);
  resetController.Select_APB1_ClockDivider(RCC::AHBCLOCK_DividedBy4);
  resetController.Select_APB2_ClockDivider(RCC::AHBCLOCK_DividedBy2);

  // Start the PLL; wait for it to lock.
  resetController.Configure_PLL(RCC::PLL_ON);
  while (!resetController.Is_PLL_Ready(ReadyPolls)) {
  }

  // Switch the system clock to the PLL.
  resetController.SetSystemClockSource(RCC::PhaseLockedLoop);
  uint32_t polls = 0;
  while (polls < SwitchStatusPolls && resetController.GetSystemClockSource() != RCC::PhaseLockedLoop) {
    ++polls;
  }

  // Read the clock tree back from the registers and check it: a wrong frequency stops the system
  // here, in the trap, with the line of the first check that fails.
  uint32_t sysclk, hclk, pclk_1, pclk_2;
  resetController.GetClocks(sysclk, hclk, pclk_1, pclk_2);
  ASSERT(sysclk == SYSCLOCK_Frequency);
  ASSERT(hclk == HCLOCK_Frequency);
  ASSERT(pclk_1 == PCLOCK_1_Frequency);
  ASSERT(pclk_2 == PCLOCK_2_Frequency);
  static_assert(__LINE__ == 141, "the four clock checks report lines 137 to 140");
}

void SetupPins() {
  RCC& resetController = *new RCC;
  // The ports' registers respond only once their clocks run.
  resetController.EnableClocks(GPIOA_EN | GPIOB_EN | GPIOC_EN | GPIOD_EN | GPIOE_EN | GPIOF_EN | GPIOG_EN | GPIOH_EN |
                                   GPIOI_EN,
                               ASSERT);
  // The first LED lights already during initialisation.
  Out<PF_6> led;
  led = 1;  // cppcheck-suppress unreadVariable ; the assignment drives the pin
}

void SystemInit() {
  Ticker theSystickTimer;
  SCB& scb = *new SCB;

  SetupClocks();
  SetupPins();
  // Lowest priority, set before the tick exception is enabled: the first tick already arrives there.
  scb.SetSystemHandlerPriority(SCB::SysTick_IRQn, 31);
  // 10 MHz reference (HCLK 80 MHz / 8); 9999 + 1 counts = 1 ms.
  theSystickTimer.Configure(9999);
}
