/*
 * Applies the flash controller's register rules: the key sequence, the locked CR, clearable status
 * flags and the wait-state check. Program writes reach onWrite, which picks the rule by register
 * offset, while a new clock comes in through checkLatency. That method compares the stored ACR
 * with the HCLK kept in hclk_, so a change to either is judged against the current value of the
 * other.
 */
#include "flash_interface.h"

namespace vboard {

FlashInterface::FlashInterface(Services& services)
    : Peripheral(services, "FLASH", kBase, 0x400,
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
  unsigned const waitStates = stm32f4::flash::acr::LATENCY.Of(value(*indexOf(ACR)));
  // Subtracting 1 keeps exact multiples in the lower band: 30 MHz needs 0, 30000001 Hz needs 1,
  // 168 MHz needs 5. Zero is handled apart because the unsigned subtraction would wrap and demand
  // 143.
  unsigned const needed = hclk == 0 ? 0 : (hclk - 1) / 30000000;
  bool const violating = waitStates < needed;
  // Reports only on the change into violation, so repeated checks of one bad setting stay silent.
  if (violating && !violating_) {
    services_.report(EventKind::BoardError, "flash read at HCLK " + formatFrequency(hclk) + " with " +
                                                std::to_string(waitStates) + " wait states (needs " +
                                                std::to_string(needed) + "): the chip would read garbage");
  }
  violating_ = violating;
}

void FlashInterface::storeIntoFlash() { value(*indexOf(SR)) |= stm32f4::flash::sr::PGSERR; }

void FlashInterface::onWrite(size_t index, uint32_t newValue, uint32_t lanes) {
  switch (registerAt(index).offset) {
    case ACR:
      // Stored first, because checkLatency reads the wait states back from ACR.
      store(index, newValue, lanes);
      checkLatency(hclk_);
      acrWritten(value(index));
      break;
    case KEYR: {
      uint32_t& cr = value(*indexOf(CR));
      if (keyStep_ == 0 && newValue == stm32f4::flash::kKey1) {
        keyStep_ = 1;
      } else if (keyStep_ == 1 && newValue == stm32f4::flash::kKey2 && (cr & stm32f4::flash::cr::LOCK)) {
        cr &= ~stm32f4::flash::cr::LOCK;
        keyStep_ = 0;
      } else {
        keyStep_ = 0;  // a wrong key: locked until reset, as on the chip
      }
      break;
    }
    case SR:
      // The lanes mask keeps flags in bytes the program did not write.
      value(index) &= ~(newValue & lanes & stm32f4::flash::sr::kWriteOneToClear);
      break;
    case CR:
      if (!(value(index) & stm32f4::flash::cr::LOCK)) {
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
