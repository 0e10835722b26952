#pragma once
// TIM2 (0x40000000 on APB1), a general-purpose timer with a 32-bit counter: the whole model is this
// file and its row in the platform table.
//
// Modelled: up-counting from CNT to ARR, then back to 0 with an update event; the counter clock is
// the timer clock divided by PSC + 1, and the timer clock is PCLK1 when the APB1 prescaler is 1 and
// twice PCLK1 otherwise. CR1: CEN starts and stops the counter, UDIS suppresses update events, URS
// keeps UG from setting UIF, OPM clears CEN at the update event, ARPE buffers ARR until the next
// update event (otherwise a write takes effect at once). PSC is always buffered. EGR.UG restarts the
// counter and the prescaler and loads both buffers. SR flags are cleared by writing 0 and kept by
// writing 1. An update event sets SR.UIF, and with DIER.UIE pends interrupt 28 in the NVIC (as does
// setting UIE while UIF is set). The counter counts nothing while ARR is 0; a counter above ARR runs
// on to 0xFFFFFFFF and wraps with an update event. All registers reset to 0 (ARR included).
// Left out: down and centre-aligned counting (DIR and CMS are stored; the counter counts up), the
// capture/compare channels and their flags, slave modes and triggers, DMA requests, the CKD
// filter clock, the ITR1 remap of OR. The counter keeps counting when TIM2EN is cleared while it
// runs; the interrupt line is pended at an update event and not looked at again after the handler.

#include <algorithm>

#include "peripheral.h"
#include "stm32f4_map.h"

namespace vboard {

class Tim2 : public Peripheral {
 public:
  static constexpr uint32_t kBase = stm32f4::tim2::kBase;
  // Offsets of the registers in the block.
  enum Offset : uint32_t {
    CR1 = stm32f4::tim2::CR1 - kBase,
    CR2 = stm32f4::tim2::CR2 - kBase,
    SMCR = stm32f4::tim2::SMCR - kBase,
    DIER = stm32f4::tim2::DIER - kBase,
    SR = stm32f4::tim2::SR - kBase,
    EGR = stm32f4::tim2::EGR - kBase,
    CCMR1 = stm32f4::tim2::CCMR1 - kBase,
    CCMR2 = stm32f4::tim2::CCMR2 - kBase,
    CCER = stm32f4::tim2::CCER - kBase,
    CNT = stm32f4::tim2::CNT - kBase,
    PSC = stm32f4::tim2::PSC - kBase,
    ARR = stm32f4::tim2::ARR - kBase,
    CCR1 = stm32f4::tim2::CCR1 - kBase,
    CCR2 = stm32f4::tim2::CCR2 - kBase,
    CCR3 = stm32f4::tim2::CCR3 - kBase,
    CCR4 = stm32f4::tim2::CCR4 - kBase,
    DCR = stm32f4::tim2::DCR - kBase,
    DMAR = stm32f4::tim2::DMAR - kBase,
    OR = stm32f4::tim2::OR - kBase
  };

  explicit Tim2(Services& services) : Peripheral(services, "TIM2", kBase, 0x400, registers()) {}

  void reset() override {
    Peripheral::reset();
    base_ = services_.clock.cycles;
    count_ = phase_ = 0;
    prescaler_ = autoReload_ = 0;
  }
  void resetLine() override { reset(); }

  void clockTreeChanged() override {
    uint64_t const now = services_.clock.cycles;
    advanceTo(now);
    rebase(now);
    cyclesPerTick_ = timerTickCycles();
  }

  bool keepsTime() const override { return true; }
  uint64_t nextEvent() const override {
    if (!running() || autoReload_ == 0) {
      return UINT64_MAX;
    }
    uint64_t const steps = uint64_t{count_ <= autoReload_ ? autoReload_ - count_ : UINT32_MAX - count_} + 1;
    return base_ + (steps * (uint64_t{prescaler_} + 1) - phase_) * cyclesPerTick_;
  }
  void advanceTo(uint64_t cycle) override {
    for (uint64_t at = nextEvent(); at <= cycle; at = nextEvent()) {
      base_ = at;
      count_ = phase_ = 0;
      if (!(word(CR1) & stm32f4::tim2::cr1::UDIS)) {
        updateEvent(true);
        if (word(CR1) & stm32f4::tim2::cr1::OPM) {
          value(*indexOf(CR1)) &= ~stm32f4::tim2::cr1::CEN;
        }
      }
    }
  }

 protected:
  uint32_t onRead(size_t index) override {
    advanceTo(services_.clock.cycles);
    return onPeek(index);
  }
  SavedState saveOwn() const override {
    return saveFields(base_, count_, phase_, prescaler_, autoReload_, cyclesPerTick_);
  }
  void restoreOwn(SavedState const& saved) override {
    restoreFields(saved, base_, count_, phase_, prescaler_, autoReload_, cyclesPerTick_);
  }
  uint32_t onPeek(size_t index) const override {
    switch (registerAt(index).offset) {
      case CNT: return countAt(services_.clock.cycles);
      case EGR: return 0;  // write-only
      default: return value(index);
    }
  }
  void onWrite(size_t index, uint32_t newValue, uint32_t lanes) override {
    uint64_t const now = services_.clock.cycles;
    advanceTo(now);
    rebase(now);
    uint32_t const offset = registerAt(index).offset;
    uint32_t const old = value(index);
    switch (offset) {
      case SR:
        value(index) &= newValue | ~lanes;  // written 0: cleared; written 1: kept
        break;
      case EGR:
        if (newValue & lanes & stm32f4::tim2::UG) {
          base_ = now;
          count_ = phase_ = 0;
          updateEvent(!(word(CR1) & stm32f4::tim2::cr1::URS));
        }
        break;
      case CNT:
        store(index, newValue, lanes);
        count_ = value(index);
        break;
      case ARR:
        store(index, newValue, lanes);
        if (!(word(CR1) & stm32f4::tim2::cr1::ARPE)) {
          autoReload_ = value(index);
        }
        break;
      case CR1:
        store(index, newValue, lanes);
        if (value(index) & (stm32f4::tim2::cr1::DIR | stm32f4::tim2::cr1::CMS.Mask())) {
          warnOnce("TIM2.CR1: down and centre-aligned counting are not modelled (the counter counts up)");
        }
        break;
      case DIER:
        store(index, newValue, lanes);
        if ((value(index) & ~old & stm32f4::tim2::UIE) && (word(SR) & stm32f4::tim2::UIF)) {
          raise();
        }
        break;
      default:
        store(index, newValue, lanes);
        break;
    }
  }

 private:
  static std::vector<RegisterRow> registers() {
    return {
        {CR1, "CR1", 0, 0x3FF},         {CR2, "CR2", 0, 0xF8},          {SMCR, "SMCR", 0, 0xFFF7},
        {DIER, "DIER", 0, 0x5F5F},      {SR, "SR", 0, 0x1E5F, {{0, "UIF"}}}, {EGR, "EGR", 0, 0, {}, 0x5F},
        {CCMR1, "CCMR1", 0, 0xFFFF},    {CCMR2, "CCMR2", 0, 0xFFFF},    {CCER, "CCER", 0, 0xBBBB},
        {CNT, "CNT", 0, 0xFFFFFFFF},    {PSC, "PSC", 0, 0xFFFF},        {ARR, "ARR", 0, 0xFFFFFFFF},
        {CCR1, "CCR1", 0, 0xFFFFFFFF},  {CCR2, "CCR2", 0, 0xFFFFFFFF},  {CCR3, "CCR3", 0, 0xFFFFFFFF},
        {CCR4, "CCR4", 0, 0xFFFFFFFF},  {DCR, "DCR", 0, 0x1F1F},        {DMAR, "DMAR", 0, 0xFFFF},
        {OR, "OR", 0, 0x0C00},
    };
  }

  uint32_t word(uint32_t offset) const { return value(*indexOf(offset)); }
  bool running() const { return word(CR1) & stm32f4::tim2::cr1::CEN; }

  // HCLK cycles per tick of the timer clock: PCLK1, or twice PCLK1 behind an APB1 prescaler.
  uint64_t timerTickCycles() const {
    ClockTree const tree = clockTree();
    return tree.pclk1 == tree.hclk || tree.pclk1 == 0 ? 1 : std::max<uint64_t>(tree.hclk / (2ull * tree.pclk1), 1);
  }

  // Timer-clock ticks since the base, the prescaler's count included.
  uint64_t ticksAt(uint64_t cycle) const { return running() ? (cycle - base_) / cyclesPerTick_ + phase_ : phase_; }

  uint32_t countAt(uint64_t cycle) const {
    uint64_t const steps = ticksAt(cycle) / (uint64_t{prescaler_} + 1);
    if (autoReload_ == 0 || steps == 0) {
      return count_;
    }
    uint64_t const period = count_ <= autoReload_ ? uint64_t{autoReload_} + 1 : uint64_t{1} << 32;
    return static_cast<uint32_t>((count_ + steps) % period);
  }

  // Counter and prescaler as they stand at `cycle` (no update due before it), counted from there.
  void rebase(uint64_t cycle) {
    uint64_t const ticks = ticksAt(cycle);
    count_ = countAt(cycle);
    phase_ = static_cast<uint32_t>(ticks % (uint64_t{prescaler_} + 1));
    if (running()) {
      base_ += (cycle - base_) / cyclesPerTick_ * cyclesPerTick_;  // from the last whole tick
    } else {
      base_ = cycle;
    }
  }

  // The buffers load; UIF is set (and the interrupt raised) unless `flag` is false.
  void updateEvent(bool flag) {
    prescaler_ = word(PSC);
    autoReload_ = word(ARR);
    if (!flag) {
      return;
    }
    bool const was = word(SR) & stm32f4::tim2::UIF;
    value(*indexOf(SR)) |= stm32f4::tim2::UIF;
    if (!was && (word(DIER) & stm32f4::tim2::UIE)) {
      raise();
    }
  }

  uint64_t base_ = 0;         // the cycle the counter and prescaler were at count_ and phase_
  uint32_t count_ = 0;
  uint32_t phase_ = 0;        // timer-clock ticks into the current prescaler period
  uint32_t prescaler_ = 0;    // the PSC and ARR in use (their buffers' shadows)
  uint32_t autoReload_ = 0;
  uint64_t cyclesPerTick_ = 1;
};

}  // namespace vboard
