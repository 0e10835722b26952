#pragma once
// One GPIO port (A to I at 0x40020000 + k * 0x400).
//
// Modelled: every register with the chip's reset values (ports A and B keep their debug pins), BSRR
// halves (set wins over reset), IDR following the pins: an output pin reads its ODR bit, an input or
// alternate-function pin its pull (up 1, down or floating 0: nothing outside drives the pins), an
// analog pin 0. Each change of a pin's
// driven level (a pin is driven while it is a general-purpose output) is recorded with its simulated
// time. The port's clock-enable bit in RCC gates it (off: reads 0, writes ignored) and its reset bit
// holds it at its reset values. Left out: the LCKR lock sequence (stored, not enforced), open-drain
// outputs (driven like push-pull), speeds, alternate functions.

#include "peripheral.h"
#include "stm32f4_map.h"

namespace vboard {

class GpioPort : public Peripheral {
 public:
  // Offsets of the registers in a port.
  enum Offset : uint32_t {
    MODER = stm32f4::gpio::MODER,
    OTYPER = stm32f4::gpio::OTYPER,
    OSPEEDR = stm32f4::gpio::OSPEEDR,
    PUPDR = stm32f4::gpio::PUPDR,
    IDR = stm32f4::gpio::IDR,
    ODR = stm32f4::gpio::ODR,
    BSRR = stm32f4::gpio::BSRR,
    LCKR = stm32f4::gpio::LCKR,
    AFRL = stm32f4::gpio::AFRL,
    AFRH = stm32f4::gpio::AFRH
  };

  GpioPort(Services& services, unsigned port);

  void reset() override;
  bool high(unsigned bit) const { return (levels_ >> bit) & 1; }
  unsigned index() const { return port_; }  // 0 for port A

 protected:
  uint32_t onRead(size_t index) override;
  uint32_t onPeek(size_t index) const override;
  void onWrite(size_t index, uint32_t value, uint32_t lanes) override;
  void update() override;
  SavedState saveOwn() const override { return saveFields(driven_, levels_); }
  void restoreOwn(SavedState const& saved) override { restoreFields(saved, driven_, levels_); }

 private:
  uint32_t inputData() const;

  unsigned port_;
  uint16_t driven_ = 0;
  uint16_t levels_ = 0;
};

}  // namespace vboard
