#pragma once
// One general-purpose I/O port. GPIO is never constructed: a port is reached through a pointer to
// GPIOA_BASE + port index * 0x400 (pin.h forms it from the pin name), so the class is exactly the
// port stride long.

#include <cstddef>
#include <cstdint>

#include "register.h"

class GPIO {
 public:
  // Field values, as the hardware codes them.
  enum PinDriver : uint8_t { TOTEM_POLE = 0, OPEN_DRAIN = 1 };
  enum PinMode : uint8_t { INPUT = 0, OUTPUT = 1, ALTERNATE_FUNCTION = 2, ANALOG = 3 };
  enum PinState : uint8_t { FLOATING = 0, PULL_UP = 1, PULL_DOWN = 2 };
  enum PinSpeed : uint8_t { LOW_SPEED = 0, MEDIUM_SPEED = 1, FAST_SPEED = 2, HIGH_SPEED = 3 };
  enum PinAlternateFunction : uint8_t {
    SYSTEM = 0,
    TIM1_TIM2 = 1,
    TIM3_TIM4_TIM5 = 2,
    TIM8_TIM9_TIM10_TIM11 = 3,
    I2C1_I2C2_I2C3 = 4,
    SPI1_SPI2_I2S_I2SEXT = 5,
    SPI3_I2SEXT_I2C3 = 6,
    USART1_USART2_USART3_I2SEXT = 7,
    UART4_UART5_USART6 = 8,
    CAN1_CAN2_TIM12_TIM13_TIM14 = 9,
    OTG_FS_OTG_HS = 10,
    ETH = 11,
    FSMC_SDIO_OTG_FS = 12,
    DCMI = 13,
    EVENTOUT = 15,
  };

  // Configures one pin completely. Only the low four bits of pinName count, so a pin number and a
  // PinNames value of this port act alike. The mode goes last: the pin takes its new mode only once
  // output type, speed, pull resistors and alternate function are in place. Each field write clears
  // the field first, so for one store the pin is an input.
  void ConfigurePin(uint32_t pinName, PinMode mode, PinDriver driver, PinState state, PinSpeed speed,
                    PinAlternateFunction af) {
    uint32_t const p = pinName & 0xF;
    uint32_t const q = p % 8;
    OTYPER.InsertBits(p, p, driver);
    OSPEEDR.InsertBits(2 * p + 1, 2 * p, speed);
    PUPDR.InsertBits(2 * p + 1, 2 * p, state);
    AFR[p / 8].InsertBits(4 * q + 3, 4 * q, af);  // AFR[0]: pins 0 to 7, AFR[1]: pins 8 to 15
    MODER.InsertBits(2 * p + 1, 2 * p, mode);
  }

  // Set, Clear and Test take the bit within the port (0 to 15) and work on ODR: Test reports the
  // level last written, not the level on the pin.
  void Set(uint32_t pin) { ODR.BitSet(pin); }
  void Clear(uint32_t pin) { ODR.BitClear(pin); }
  uint32_t Test(uint32_t pin) const { return ODR.BitGet(pin); }

 private:
  friend struct GPIOLayout;

  Register<uint32_t> MODER;    // 2 bits per pin
  Register<uint32_t> OTYPER;   // 1 bit per pin
  Register<uint32_t> OSPEEDR;  // 2 bits per pin
  Register<uint32_t> PUPDR;    // 2 bits per pin
  Register<uint32_t> IDR;
  Register<uint32_t> ODR;
  Register<uint16_t> BSRRL;  // set half of BSRR
  Register<uint16_t> BSRRH;  // reset half of BSRR
  Register<uint32_t> LCKR;
  Register<uint32_t> AFR[2];  // 4 bits per pin
  Register<uint32_t> PAD[246];
};

struct GPIOLayout {
  static_assert(offsetof(GPIO, MODER) == 0x00 && offsetof(GPIO, OTYPER) == 0x04, "GPIO layout");
  static_assert(offsetof(GPIO, OSPEEDR) == 0x08 && offsetof(GPIO, PUPDR) == 0x0C, "GPIO layout");
  static_assert(offsetof(GPIO, IDR) == 0x10 && offsetof(GPIO, ODR) == 0x14, "GPIO layout");
  static_assert(offsetof(GPIO, BSRRL) == 0x18 && offsetof(GPIO, BSRRH) == 0x1A, "GPIO layout");
  static_assert(offsetof(GPIO, LCKR) == 0x1C && offsetof(GPIO, AFR) == 0x20, "GPIO layout");
  static_assert(offsetof(GPIO, PAD) == 0x28 && sizeof(GPIO) == 0x400, "one port stride");
  static_assert(sizeof(GPIO::PinDriver) == 1 && sizeof(GPIO::PinMode) == 1 && sizeof(GPIO::PinState) == 1 &&
                    sizeof(GPIO::PinSpeed) == 1 && sizeof(GPIO::PinAlternateFunction) == 1,
                "field values are one byte");
};
