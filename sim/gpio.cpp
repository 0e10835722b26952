/*
 * Models one GPIO port as stored registers plus the state of its sixteen pins. Register writes
 * change only stored values; update() then works out from MODER and ODR which pins are driven, and
 * at what level, and adds an edge to the history for each difference from its previous call. IDR
 * is computed at each read.
 */
#include "gpio.h"

#include "stm32f4_map.h"

namespace vboard {

namespace {

namespace gpio = stm32f4::gpio;

// The debug pins start in alternate function mode: 0xA8000000 puts binary 10 in the two-bit fields
// of pins 13 to 15.
std::vector<RegisterRow> portRegisters(unsigned port) {
  uint32_t const moder = port == 0 ? 0xA8000000 : port == 1 ? 0x00000280 : 0;
  uint32_t const ospeedr = port == 0 ? 0x0C000000 : port == 1 ? 0x000000C0 : 0;
  uint32_t const pupdr = port == 0 ? 0x64000000 : port == 1 ? 0x00000100 : 0;
  return {
      {GpioPort::MODER, "MODER", moder, 0xFFFFFFFF},   {GpioPort::OTYPER, "OTYPER", 0, 0x0000FFFF},
      {GpioPort::OSPEEDR, "OSPEEDR", ospeedr, 0xFFFFFFFF}, {GpioPort::PUPDR, "PUPDR", pupdr, 0xFFFFFFFF},
      {GpioPort::IDR, "IDR", 0, 0, {}, 0x0000FFFF},                 {GpioPort::ODR, "ODR", 0, 0x0000FFFF},
      {GpioPort::BSRR, "BSRR", 0, 0},                  {GpioPort::LCKR, "LCKR", 0, 0x0001FFFF},
      {GpioPort::AFRL, "AFRL", 0, 0xFFFFFFFF},         {GpioPort::AFRH, "AFRH", 0, 0xFFFFFFFF},
  };
}

}  // namespace

GpioPort::GpioPort(Services& services, unsigned port)
    : Peripheral(services, std::string("GPIO") + static_cast<char>('A' + port), gpio::Port(port), gpio::kStride,
                 portRegisters(port)),
      port_(port) {}

// Forgetting the last pin state means the next update() records edges only for pins it finds
// driven.
void GpioPort::reset() {
  Peripheral::reset();
  driven_ = 0;
  levels_ = 0;
}

uint32_t GpioPort::inputData() const {
  uint32_t const moder = value(*indexOf(MODER)), pupdr = value(*indexOf(PUPDR)), odr = value(*indexOf(ODR));
  uint32_t idr = 0;
  for (unsigned bit = 0; bit < 16; ++bit) {
    // An output reads back its ODR bit; other pins read high only with a pull-up, and analog pins
    // read 0. Port A after reset gives 0xA000.
    unsigned const mode = gpio::Mode(bit).Of(moder);
    unsigned const pull = gpio::Pupd(bit).Of(pupdr);
    bool const level =
        mode == gpio::kModeOutput ? (odr >> bit) & 1 : mode != gpio::kModeAnalog && pull == gpio::kPullUp;
    idr |= static_cast<uint32_t>(level) << bit;
  }
  return idr;
}

uint32_t GpioPort::onRead(size_t index) { return registerAt(index).offset == IDR ? inputData() : value(index); }

uint32_t GpioPort::onPeek(size_t index) const { return registerAt(index).offset == IDR ? inputData() : value(index); }

void GpioPort::onWrite(size_t index, uint32_t newValue, uint32_t lanes) {
  if (registerAt(index).offset == BSRR) {
    // Bits outside the written lanes must neither set nor clear a pin. Writing 0x00010001 clears
    // bit 0, then sets it.
    uint32_t const bits = newValue & lanes;
    uint32_t& odr = value(*indexOf(ODR));
    odr &= ~(bits >> 16);
    odr |= bits & 0xFFFF;  // set wins
    return;
  }
  if (registerAt(index).offset == LCKR) {
    warnOnce(name() + ".LCKR: the lock sequence is not modelled");
  }
  store(index, newValue, lanes);
}

void GpioPort::update() {
  uint32_t const moder = value(*indexOf(MODER)), odr = value(*indexOf(ODR));
  uint16_t driven = 0, levels = 0;
  for (unsigned bit = 0; bit < 16; ++bit) {
    if (gpio::Mode(bit).Of(moder) == gpio::kModeOutput) {
      driven |= static_cast<uint16_t>(1u << bit);
      levels |= static_cast<uint16_t>(((odr >> bit) & 1) << bit);
    }
  }
  for (unsigned bit = 0; bit < 16; ++bit) {
    uint16_t const mask = static_cast<uint16_t>(1u << bit);
    // A level change counts only while the pin is driven; a released pin is recorded with level
    // false.
    if ((driven ^ driven_) & mask || (driven & (levels ^ levels_) & mask)) {
      services_.history.add(PinEdge{services_.clock.now(), static_cast<uint8_t>(port_ * 16 + bit),
                                                (driven & mask) != 0, (levels & mask) != 0});
    }
  }
  driven_ = driven;
  levels_ = levels;
}

}  // namespace vboard
