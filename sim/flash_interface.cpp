#include "flash_interface.h"

#include "stm32f4_map.h"

namespace vboard {

FlashInterface::FlashInterface(Services& services)
    : Peripheral(services, "FLASH", stm32f4::flash::kBase, 0x400,
                 {
                     {ACR, "ACR", 0x00000000, 0x00001F07},
                     {KEYR, "KEYR", 0x00000000, 0x00000000},
                     {OPTKEYR, "OPTKEYR", 0x00000000, 0x00000000},
                     {SR, "SR", 0x00000000, 0x00000000, {{16, "BSY"}}},
                     {CR, "CR", 0x80000000, 0x8301037F},
                     {OPTCR, "OPTCR", 0x0FFFAAED, 0x0FFFFFFC},
                 }) {}

void FlashInterface::reset() {
  Peripheral::reset();
  keyStep_ = 0;
  hclk_ = 16000000;
  violating_ = false;
}

void FlashInterface::checkLatency(uint32_t hclk) {
  hclk_ = hclk;
  unsigned const waitStates = value(*indexOf(ACR)) & 7;
  unsigned const needed = hclk == 0 ? 0 : (hclk - 1) / 30000000;
  bool const violating = waitStates < needed;
  if (violating && !violating_) {
    services_.report(EventKind::BoardError, "flash read at HCLK " + formatFrequency(hclk) + " with " +
                                                std::to_string(waitStates) + " wait states (needs " +
                                                std::to_string(needed) + "): the chip would read garbage");
  }
  violating_ = violating;
}

void FlashInterface::storeIntoFlash() { value(*indexOf(SR)) |= PGSERR; }

void FlashInterface::onWrite(size_t index, uint32_t newValue, uint32_t lanes) {
  switch (registerAt(index).offset) {
    case ACR:
      store(index, newValue, lanes);
      checkLatency(hclk_);
      acrWritten(value(index));
      break;
    case KEYR: {
      uint32_t& cr = value(*indexOf(CR));
      if (keyStep_ == 0 && newValue == 0x45670123) {
        keyStep_ = 1;
      } else if (keyStep_ == 1 && newValue == 0xCDEF89AB && (cr & 0x80000000)) {
        cr &= ~0x80000000u;
        keyStep_ = 0;
      } else {
        keyStep_ = 0;  // a wrong key: locked until reset, as on the chip
      }
      break;
    }
    case SR:
      value(index) &= ~(newValue & lanes & 0xF3);  // write 1 to clear EOP, OPERR, WRPERR, PGAERR, PGPERR, PGSERR
      break;
    case CR:
      if (!(value(index) & 0x80000000)) {
        store(index, newValue, lanes);
      }
      break;
    case OPTCR:
      warnOnce("FLASH.OPTCR: option bytes are not modelled");
      store(index, newValue, lanes);
      break;
    default:
      break;
  }
}

}  // namespace vboard
