#pragma once
// Reset and clock control (0x40023800, 34 words).
//
// Modelled: the oscillators and PLLs with their start-up times in simulated time (HSI 2 us, HSE 1 ms,
// PLL and PLLI2S lock 100 us after their input is ready, LSI 40 us, LSE 2 s); ready flags follow the
// on bits; SWS follows SW once the selected source is ready, and the clock tree (SYSCLK, HCLK, PCLK1,
// PCLK2) is computed from the register state at every moment. PLLCFGR and PLLI2SCFGR ignore writes
// while their PLL runs; a source in use as system clock (or as input of the PLL in use) cannot be
// switched off. Reset and clock-enable bits are stored and read by the models they gate. Limits are
// checked whenever the tree changes: HCLK <= 168 MHz, PCLK1 <= 42 MHz, PCLK2 <= 84 MHz, VCO input
// 1-2 MHz, VCO output 100-432 MHz.
//
// Fault injection: a dead source never becomes ready. A dead HSI reads HSIRDY 0 from reset, while the
// core still runs at 16 MHz (the board needs some clock).
//
// Left out: the HSI trim does not change the frequency, the clock security system and the clock
// interrupts (CIR flags stay 0), the MCO outputs, spread spectrum, and the backup-domain write
// protection of BDCR.

#include <array>

#include "peripheral.h"
#include "signals.h"
#include "stm32f4_map.h"

namespace vboard {

class Rcc : public Peripheral, public ClockControl {
 public:
  static constexpr uint32_t kBase = stm32f4::rcc::kBase;
  // Offsets of the registers in the block.
  enum Offset : uint32_t {
    CR = stm32f4::rcc::CR - kBase,
    PLLCFGR = stm32f4::rcc::PLLCFGR - kBase,
    CFGR = stm32f4::rcc::CFGR - kBase,
    CIR = stm32f4::rcc::CIR - kBase,
    AHB1RSTR = stm32f4::rcc::AHB1RSTR - kBase,
    AHB2RSTR = stm32f4::rcc::AHB2RSTR - kBase,
    AHB3RSTR = stm32f4::rcc::AHB3RSTR - kBase,
    APB1RSTR = stm32f4::rcc::APB1RSTR - kBase,
    APB2RSTR = stm32f4::rcc::APB2RSTR - kBase,
    AHB1ENR = stm32f4::rcc::AHB1ENR - kBase,
    AHB2ENR = stm32f4::rcc::AHB2ENR - kBase,
    AHB3ENR = stm32f4::rcc::AHB3ENR - kBase,
    APB1ENR = stm32f4::rcc::APB1ENR - kBase,
    APB2ENR = stm32f4::rcc::APB2ENR - kBase,
    AHB1LPENR = stm32f4::rcc::AHB1LPENR - kBase,
    AHB2LPENR = stm32f4::rcc::AHB2LPENR - kBase,
    AHB3LPENR = stm32f4::rcc::AHB3LPENR - kBase,
    APB1LPENR = stm32f4::rcc::APB1LPENR - kBase,
    APB2LPENR = stm32f4::rcc::APB2LPENR - kBase,
    BDCR = stm32f4::rcc::BDCR - kBase,
    CSR = stm32f4::rcc::CSR - kBase,
    SSCGR = stm32f4::rcc::SSCGR - kBase,
    PLLI2SCFGR = stm32f4::rcc::PLLI2SCFGR - kBase
  };

  Rcc(Services& services, std::vector<OscillatorFault> const& faults);

  void reset() override;

  ClockTree tree() const override { return tree_; }
  bool enabled(RccLine const& line) const override { return word(line.enableRegister) & line.bit; }
  bool inReset(RccLine const& line) const override {
    return line.resetRegister != RccLine::kNoReset && (word(line.resetRegister) & line.bit);
  }
  bool ccmClocked() const { return word(AHB1ENR) & stm32f4::rcc::AHB1ENR_CCMDATARAMEN; }

  // After every change of the clock tree.
  Signal<> treeChanged;
  // When reset bits are set: the register and the bits newly set.
  Signal<uint32_t, uint32_t> resetAsserted;

  // A clock switch waiting for its source is the controller's own time.
  bool keepsTime() const override { return true; }
  uint64_t nextEvent() const override;
  void advanceTo(uint64_t cycle) override;

 protected:
  uint32_t onRead(size_t index) override;
  uint32_t onPeek(size_t index) const override;
  void onWrite(size_t index, uint32_t value, uint32_t lanes) override;
  SavedState saveOwn() const override { return saveFields(sources_, tree_); }
  void restoreOwn(SavedState const& saved) override { restoreFields(saved, sources_, tree_); }

 private:
  struct Source {
    bool on = false;
    Picoseconds readyAt = 0;  // meaningful while on
    bool dead = false;
    bool ready(Picoseconds now) const { return on && !dead && now >= readyAt; }

    template <class Self>
    static auto savedFields(Self& self) {
      return std::tie(self.on, self.readyAt, self.dead);
    }
  };
  enum SourceId { Hsi, Hse, Pll, PllI2s, Lsi, Lse, SourceCount };

  uint32_t word(uint32_t offset) const { return value(*indexOf(offset)); }
  uint32_t derived(size_t index, Picoseconds now) const;
  void switchOn(SourceId id, Picoseconds startUp);
  bool inUse(SourceId id) const;
  unsigned switchStatus() const { return stm32f4::rcc::cfgr::SWS.Of(word(CFGR)); }
  void trySwitch();
  void recomputeTree();
  uint32_t pllOutput() const;
  void checkPll();

  std::array<Source, SourceCount> sources_;
  std::optional<Picoseconds> switchTime() const;

  ClockTree tree_;
  std::vector<OscillatorFault> faults_;
};

}  // namespace vboard
