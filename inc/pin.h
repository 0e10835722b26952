#pragma once
// An output pin chosen at compile time. Construction configures it as a push-pull output at low
// speed without pull resistors; assigning an integer drives it; converting reads back the level last
// written. The object holds nothing: port and bit follow from `pin`, so every operation is one call
// into the port's driver at a constant address.
//
//   Out<PF_7> led;   // configured, still at its former level
//   led = led ^ 1;   // toggled

#include <cstdint>

#include "base_addresses.h"
#include "gpio.h"
#include "pin_names.h"

template <PinNames pin>
class Out {
 public:
  // Leaves ODR alone: the pin comes up at whatever level its ODR bit holds (low after reset).
  Out() {
    GPIO* const port = Port();
    port->ConfigurePin(kBit, GPIO::OUTPUT, GPIO::TOTEM_POLE, GPIO::FLOATING, GPIO::LOW_SPEED, GPIO::SYSTEM);
  }

  // Any non-zero value drives the pin high.
  void Write(int value) {
    GPIO* const port = Port();
    if (value != 0) {
      port->Set(kBit);
    } else {
      port->Clear(kBit);
    }
  }

  // Exactly 0 or 1, so `led ^ 1` toggles.
  int Read() const {
    GPIO const* const port = Port();
    return static_cast<int>(port->Test(kBit));
  }

  Out& operator=(int value) {
    Write(value);
    return *this;
  }

  operator int() const { return Read(); }

 private:
  static_assert(pin < END_OF_PINS, "a pin of the chip");

  static constexpr uint32_t kBit = pin % 16;
  static constexpr uintptr_t kPortAddress = GPIOA_BASE + (pin / 16) * sizeof(GPIO);

  static GPIO* Port() { return reinterpret_cast<GPIO*>(kPortAddress); }
};
