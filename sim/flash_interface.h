#pragma once
// Flash interface registers (0x40023C00).
//
// Modelled: ACR reads back what was written; its wait states are checked against HCLK (0 WS up to
// 30 MHz, one more per 30 MHz, 5 WS up to 168 MHz at 3.3 V) whenever either changes, and running with
// too few is a board error, since the chip would read garbage. KEYR unlocks CR with the key
// sequence; SR flags clear by writing 1. A store into the flash array changes nothing and sets
// PGSERR (storeIntoFlash). Left out: programming and erasing, the option bytes' effect, interrupts.

#include "peripheral.h"
#include "signals.h"
#include "stm32f4_map.h"

namespace vboard {

class FlashInterface : public Peripheral {
 public:
  static constexpr uint32_t kBase = stm32f4::flash::kBase;
  enum Offset : uint32_t {
    ACR = stm32f4::flash::ACR - kBase,
    KEYR = stm32f4::flash::KEYR - kBase,
    OPTKEYR = stm32f4::flash::OPTKEYR - kBase,
    SR = stm32f4::flash::SR - kBase,
    CR = stm32f4::flash::CR - kBase,
    OPTCR = stm32f4::flash::OPTCR - kBase
  };

  explicit FlashInterface(Services& services);
  void reset() override;

  // Checks the wait states against a new HCLK.
  void checkLatency(uint32_t hclk);
  void storeIntoFlash();
  // The new ACR after every program write to it (the board's timing follows it).
  Signal<uint32_t> acrWritten;

 protected:
  void onWrite(size_t index, uint32_t value, uint32_t lanes) override;
  SavedState saveOwn() const override { return saveFields(keyStep_, hclk_, violating_); }
  void restoreOwn(SavedState const& saved) override { restoreFields(saved, keyStep_, hclk_, violating_); }

 private:
  unsigned keyStep_ = 0;
  uint32_t hclk_ = 16000000;
  bool violating_ = false;
};

}  // namespace vboard
