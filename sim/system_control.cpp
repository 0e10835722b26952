/*
 * Models the Cortex-M4 system control space: SysTick, the interrupt controller, the fault status
 * and the system and debug registers. Plain register contents live in the table from scsRegisters,
 * while pending and active exceptions are kept in two sets indexed by exception number, and the
 * registers that show them are put together on each read by derived. SysTick is not counted step
 * by step: its value is worked out from the cycle clock and a base point, which must be moved
 * whenever its control, reload or current value changes. Writes go through onWrite, which turns
 * them into changes of the table, the sets or the base point.
 */
#include "system_control.h"

#include "stm32f4_map.h"

namespace vboard {

namespace {

namespace chip = stm32f4;
// The table rows and the handlers below use offsets from this base, so AIRCR at 0xE000ED0C is
// 0xD0C here.
constexpr uint32_t kScs = chip::scs::kBase;
// Offsets within the system control space, from the chip's one map.
enum Offset : uint32_t {
  ICTR = chip::scs::ICTR - kScs,
  ACTLR = chip::scs::ACTLR - kScs,
  SYST_CSR = chip::systick::CSR - kScs,
  SYST_RVR = chip::systick::RVR - kScs,
  SYST_CVR = chip::systick::CVR - kScs,
  SYST_CALIB = chip::systick::CALIB - kScs,
  ISER = chip::nvic::ISER0 - kScs,
  ICER = chip::nvic::ICER0 - kScs,
  ISPR = chip::nvic::ISPR0 - kScs,
  ICPR = chip::nvic::ICPR0 - kScs,
  IABR = chip::nvic::IABR0 - kScs,
  IPR = chip::nvic::IPR0 - kScs,
  CPUID = chip::scb::CPUID - kScs,
  ICSR = chip::scb::ICSR - kScs,
  VTOR = chip::scb::VTOR - kScs,
  AIRCR = chip::scb::AIRCR - kScs,
  SCR = chip::scb::SCR - kScs,
  CCR = chip::scb::CCR - kScs,
  SHPR1 = chip::scb::SHPR1 - kScs,
  SHPR2 = chip::scb::SHPR2 - kScs,
  SHPR3 = chip::scb::SHPR3 - kScs,
  SHCSR = chip::scb::SHCSR - kScs,
  CFSR = chip::scb::CFSR - kScs,
  HFSR = chip::scb::HFSR - kScs,
  DFSR = chip::scb::DFSR - kScs,
  MMFAR = chip::scb::MMFAR - kScs,
  BFAR = chip::scb::BFAR - kScs,
  AFSR = chip::scb::AFSR - kScs,
  CPACR = chip::scb::CPACR - kScs,
  MPU_TYPE = chip::mpu::TYPE - kScs,
  DHCSR = chip::coredebug::DHCSR - kScs,
  DCRSR = chip::coredebug::DCRSR - kScs,
  DCRDR = chip::coredebug::DCRDR - kScs,
  DEMCR = chip::coredebug::DEMCR - kScs,
  STIR = chip::nvic::STIR - kScs,
  FPCCR = chip::fpu::FPCCR - kScs,
  FPCAR = chip::fpu::FPCAR - kScs,
  FPDSCR = chip::fpu::FPDSCR - kScs,
  MVFR0 = chip::fpu::MVFR0 - kScs,
  MVFR1 = chip::fpu::MVFR1 - kScs
};
// DHCSR: debug enabled, halt requested, registers ready, halted.
constexpr uint32_t DHCSR_C_DEBUGEN = 1u << 0, DHCSR_C_HALT = 1u << 1, DHCSR_S_REGRDY = 1u << 16,
                   DHCSR_S_HALT = 1u << 17;

// External interrupts 0 to 81; interrupt n is exception 16 + n in the pending and active sets.
constexpr unsigned kIrqs = 82;
constexpr uint32_t ENABLE = 1u << 0, TICKINT = 1u << 1, CLKSOURCE = 1u << 2, COUNTFLAG = 1u << 16;

// Builds the register table: offset, name, reset value and writable bits lead each row. A writable
// mask of 0 does not mean that the register never changes: CFSR and HFSR are set by the fault
// recorders and cleared in onWrite, which change the stored value directly, and ICSR is computed
// on each read.
std::vector<RegisterRow> scsRegisters() {
  std::vector<RegisterRow> r = {
      {ICTR, "SCB.ICTR", 0x00000002, 0},
      {ACTLR, "SCB.ACTLR", 0, 0x00000307},
      {SYST_CSR, "SYSTICK.CSR", 0, ENABLE | TICKINT | CLKSOURCE, {}, ENABLE | TICKINT | CLKSOURCE | COUNTFLAG},
      {SYST_RVR, "SYSTICK.RVR", 0, 0x00FFFFFF},
      {SYST_CVR, "SYSTICK.CVR", 0, 0},
      // TENMS: 21000 counts of HCLK/8 make 1 ms at 168 MHz.
      {SYST_CALIB, "SYSTICK.CALIB", 21000, 0},
  };
  for (unsigned i = 0; i < 8; ++i) {
    // Implemented interrupt bits: 82 interrupts, in words 0, 1 and bits 0..17 of word 2.
    uint32_t const bits = i < 2 ? 0xFFFFFFFF : i == 2 ? 0x0003FFFF : 0;
    std::string const n = std::to_string(i);
    r.push_back({ISER + 4 * i, "NVIC.ISER" + n, 0, bits});
    r.push_back({ICER + 4 * i, "NVIC.ICER" + n, 0, bits});
    r.push_back({ISPR + 4 * i, "NVIC.ISPR" + n, 0, bits});
    r.push_back({ICPR + 4 * i, "NVIC.ICPR" + n, 0, bits});
    r.push_back({IABR + 4 * i, "NVIC.IABR" + n, 0, 0});
  }
  for (unsigned i = 0; i < 60; ++i) {
    // One byte per interrupt, of which only the upper four bits exist. Words 0 to 19 cover
    // interrupts 0 to 79 in full; word 20 holds just 80 and 81, hence 0x0000F0F0; the rest are
    // empty.
    uint32_t const bytes = 4 * i + 4 <= kIrqs ? 0xF0F0F0F0 : 4 * i < kIrqs ? 0x0000F0F0 : 0;
    r.push_back({IPR + 4 * i, "NVIC.IPR" + std::to_string(i), 0, bytes});
  }
  std::vector<RegisterRow> const scb = {
      {CPUID, "SCB.CPUID", 0x410FC241, 0},
      {ICSR, "SCB.ICSR", 0, 0},
      {VTOR, "SCB.VTOR", 0, 0x3FFFFE00},
      {AIRCR, "SCB.AIRCR", 0xFA050000, 0},
      {SCR, "SCB.SCR", 0, 0x00000016},
      {CCR, "SCB.CCR", 0x00000200, 0x0000031B},
      {SHPR1, "SCB.SHPR1", 0, 0x00F0F0F0},
      {SHPR2, "SCB.SHPR2", 0, 0xF0000000},
      {SHPR3, "SCB.SHPR3", 0, 0xF0F000F0},
      {SHCSR, "SCB.SHCSR", 0, 0x00070000},
      {CFSR, "SCB.CFSR", 0, 0},
      {HFSR, "SCB.HFSR", 0, 0},
      {DFSR, "SCB.DFSR", 0, 0},
      {MMFAR, "SCB.MMFAR", 0, 0xFFFFFFFF},
      {BFAR, "SCB.BFAR", 0, 0xFFFFFFFF},
      {AFSR, "SCB.AFSR", 0, 0},
      {0xD40, "SCB.ID_PFR0", 0x00000030, 0},
      {0xD44, "SCB.ID_PFR1", 0x00000200, 0},
      {0xD48, "SCB.ID_DFR0", 0x00100000, 0},
      {0xD4C, "SCB.ID_AFR0", 0, 0},
      {0xD50, "SCB.ID_MMFR0", 0x00100030, 0},
      {0xD54, "SCB.ID_MMFR1", 0, 0},
      {0xD58, "SCB.ID_MMFR2", 0x01000000, 0},
      {0xD5C, "SCB.ID_MMFR3", 0, 0},
      {0xD60, "SCB.ID_ISAR0", 0x01101110, 0},
      {0xD64, "SCB.ID_ISAR1", 0x02111000, 0},
      {0xD68, "SCB.ID_ISAR2", 0x21112231, 0},
      {0xD6C, "SCB.ID_ISAR3", 0x01111110, 0},
      {0xD70, "SCB.ID_ISAR4", 0x01310132, 0},
      {CPACR, "SCB.CPACR", 0, 0x00F00000},
      {MPU_TYPE, "MPU.TYPE", 0, 0},
      {DHCSR, "DEBUG.DHCSR", 0, 0},
      {DCRSR, "DEBUG.DCRSR", 0, 0},
      {DCRDR, "DEBUG.DCRDR", 0, 0xFFFFFFFF},
      {DEMCR, "DEBUG.DEMCR", 0, 0x010F07F1},
      {STIR, "NVIC.STIR", 0, 0},
      {FPCCR, "FPU.FPCCR", 0xC0000000, 0xC0000000},
      {FPCAR, "FPU.FPCAR", 0, 0xFFFFFFF8},
      {FPDSCR, "FPU.FPDSCR", 0, 0x07C00000},
      {MVFR0, "FPU.MVFR0", 0x10110021, 0},
      {MVFR1, "FPU.MVFR1", 0x11000011, 0},
  };
  r.insert(r.end(), scb.begin(), scb.end());
  return r;
}

}  // namespace

SystemControl::SystemControl(Services& services) : Peripheral(services, "", kScs, 0x1000, scsRegisters()) {
  // Gives the sets and the SysTick state their starting values, beyond what the base class sets up
  // from the table.
  SystemControl::reset();
}

void SystemControl::reset() {
  Peripheral::reset();
  pending_.reset();
  active_.reset();
  tickBase_ = 0;
  tickBaseValue_ = 0;
  tickFrozen_ = 0;
  countFlag_ = false;
  // UINT64_MAX stands for no underflow due, so the loop in advanceSysTick does not start until
  // rebaseSysTick sets a real cycle.
  nextUnderflow_ = UINT64_MAX;
}

// Drops the subpriority bits, which PRIGROUP (AIRCR bits 10:8) places at the low end of the byte.
// With PRIGROUP 5 the mask is ~(64 - 1) & 0xFF = 0xC0, so priority byte 0x70 counts as 0x40.
int SystemControl::groupPriority(uint32_t byte) const {
  unsigned const group = (word(AIRCR) >> 8) & 7;
  uint32_t const mask = ~((2u << group) - 1) & 0xFF;
  return static_cast<int>(byte & mask);
}

// A lower number is more urgent. The three fixed priorities are negative and so come before any
// configurable one, which lies between 0 and 255.
int SystemControl::priority(unsigned exception) const {
  switch (exception) {
    case exc::Reset: return -3;
    case exc::Nmi: return -2;
    case exc::HardFault: return -1;
    default: break;
  }
  // The priority registers are byte arrays, read here through their containing word. SysTick,
  // exception 15, has its byte at 0xD18 + 11 = 0xD23, which is bits 31:24 of the word at 0xD20.
  uint32_t const base = exception < 16 ? SHPR1 + (exception - 4) : IPR + (exception - 16);
  uint32_t const byte = (word(base & ~3u) >> (8 * (base & 3))) & 0xFF;
  return groupPriority(byte);
}

// For interrupts the enable bit is in ISER: interrupt 71 is bit 7 of word 2. Of the system
// exceptions only the three configurable faults have an enable, in SHCSR; the others count as
// enabled.
bool SystemControl::enabled(unsigned exception) const {
  if (exception >= 16) {
    unsigned const irq = exception - 16;
    return (word(ISER + 4 * (irq / 32)) >> (irq % 32)) & 1;
  }
  uint32_t const shcsr = word(SHCSR);
  switch (exception) {
    case exc::MemManage: return (shcsr >> 16) & 1;
    case exc::BusFault: return (shcsr >> 17) & 1;
    case exc::UsageFault: return (shcsr >> 18) & 1;
    default: return true;
  }
}

// The scan goes upwards and replaces its choice only for a strictly lower priority value, so among
// equals the lowest exception number wins. It weighs pending exceptions against each other only,
// not against those already active.
std::optional<unsigned> SystemControl::highestPending() const {
  std::optional<unsigned> best;
  for (unsigned e = 1; e < exc::kCount; ++e) {
    if (pending_.test(e) && enabled(e) && (!best || priority(e) < priority(*best))) {
      best = e;
    }
  }
  return best;
}

// The status bits add up over successive faults until the program writes ones to clear them. An
// address is stored only if these new bits mark it valid; otherwise the address register keeps its
// old value.
void SystemControl::recordFault(uint32_t cfsrBits, std::optional<uint32_t> address) {
  value(*indexOf(CFSR)) |= cfsrBits;
  if (address && (cfsrBits & cfsr::BFARVALID)) {
    value(*indexOf(BFAR)) = *address;
  }
  if (address && (cfsrBits & cfsr::MMARVALID)) {
    value(*indexOf(MMFAR)) = *address;
  }
}

void SystemControl::recordHardFault(uint32_t hfsrBits) { value(*indexOf(HFSR)) |= hfsrBits; }

uint32_t SystemControl::cfsr() const { return word(CFSR); }
uint32_t SystemControl::hfsr() const { return word(HFSR); }

// The bus fault address is preferred when both address registers are marked valid.
std::optional<uint32_t> SystemControl::faultAddress() const {
  if (word(CFSR) & cfsr::BFARVALID) {
    return word(BFAR);
  }
  if (word(CFSR) & cfsr::MMARVALID) {
    return word(MMFAR);
  }
  return std::nullopt;
}

uint32_t SystemControl::vectorTable() const { return word(VTOR); }
// CCR.STKALIGN, which is set in the table's reset value 0x200 but can be cleared by the program.
bool SystemControl::stackAlign8() const { return (word(CCR) >> 9) & 1; }

bool SystemControl::unalignedTrap() const { return (word(CCR) >> 3) & 1; }

bool SystemControl::divideByZeroTrap() const { return (word(CCR) >> 4) & 1; }
// Tests only the low bit of the CP10 field, which is set both for privileged-only (01) and for
// full access (11).
bool SystemControl::fpAccess() const { return ((word(CPACR) >> 20) & 1) != 0; }
// FPCCR.ASPEN, on after reset.
bool SystemControl::fpAutoStacking() const { return (word(FPCCR) >> 31) & 1; }
// DEMCR.TRCENA; onWrite compares it before and after a store to notice a change.
bool SystemControl::traceEnabled() const { return (word(DEMCR) >> 24) & 1; }

// Computes the count at a cycle that must not lie before tickBase_, since the subtraction is
// unsigned. From the base value it runs down to 0, then repeats with a period of reload + 1 ticks.
// With base value 2 and reload 3, ticks 0 to 7 give 2, 1, 0, 3, 2, 1, 0, 3.
uint32_t SystemControl::sysTickValue(uint64_t cycle) const {
  if (!(word(SYST_CSR) & ENABLE)) {
    return tickFrozen_;
  }
  uint64_t const ticks = (cycle - tickBase_) / sysTickDivider();
  if (ticks <= tickBaseValue_) {
    return static_cast<uint32_t>(tickBaseValue_ - ticks);
  }
  uint32_t const reload = word(SYST_RVR);
  // With a reload of 0 the counter stays at 0 once it gets there.
  if (reload == 0) {
    return 0;
  }
  return reload - static_cast<uint32_t>((ticks - tickBaseValue_ - 1) % (uint64_t{reload} + 1));
}

// The counter holds `currentValue` now; counts to 0 follow from there.
void SystemControl::rebaseSysTick(uint64_t cycle, uint32_t currentValue) {
  // Call this after CSR and RVR hold their new values, because the enable bit, the divider and the
  // reload all shape the next underflow.
  unsigned const divider = sysTickDivider();
  tickBase_ = cycle;
  tickBaseValue_ = currentValue;
  uint32_t const reload = word(SYST_RVR);
  if (!(word(SYST_CSR) & ENABLE)) {
    tickFrozen_ = currentValue;
    nextUnderflow_ = UINT64_MAX;
  } else if (currentValue > 0) {
    // An underflow is the moment the count reaches 0: from 5 that is five ticks away.
    nextUnderflow_ = cycle + uint64_t{currentValue} * divider;
  } else if (reload > 0) {
    // From 0 the first tick only loads the reload value, so reaching 0 again takes reload + 1
    // ticks: 1000 for a reload of 999.
    nextUnderflow_ = cycle + (uint64_t{reload} + 1) * divider;
  } else {
    nextUnderflow_ = UINT64_MAX;
  }
}

// Handles each underflow up to the given cycle. Several in one call still leave a single pending
// SysTick, since pending is one bit per exception.
void SystemControl::advanceSysTick(uint64_t cycle) {
  while (nextUnderflow_ <= cycle) {
    countFlag_ = true;
    if (word(SYST_CSR) & TICKINT) {
      pend(exc::SysTick);
    }
    // Rebased at the underflow's own cycle, not at the current one, so a late call causes no
    // drift. With 1000 cycles per period and a call at cycle 3500, the underflows at 1000, 2000
    // and 3000 are handled and the next stays due at 4000.
    rebaseSysTick(nextUnderflow_, 0);
  }
}

// Returns 0 when no periodic tick will come. The 24-bit reload keeps the product within 32 bits:
// even with a divider of 8 it is at most 2^27.
uint32_t SystemControl::sysTickPeriodCycles() const {
  uint32_t const csr = word(SYST_CSR);
  if (!(csr & ENABLE) || word(SYST_RVR) == 0) {
    return 0;
  }
  return (word(SYST_RVR) + 1) * sysTickDivider();
}

// The value a register shows now, without side effects, so that program reads and debugger peeks
// can share it. What a read changes is left to onRead.
uint32_t SystemControl::derived(size_t index) const {
  uint32_t const offset = registerAt(index).offset;
  uint64_t const now = services_.clock.cycles;
  if (offset == SYST_CSR) {
    return value(index) | (countFlag_ ? COUNTFLAG : 0);
  }
  if (offset == SYST_CVR) {
    return sysTickValue(now);
  }
  if (offset >= ISPR && offset < ISPR + 32) {
    uint32_t bits = 0;
    for (unsigned b = 0; b < 32; ++b) {
      // Each byte of offset covers eight interrupts: bit 7 of the word at ISPR + 8 is interrupt 8
      // * 8 + 7 = 71, exception 87 in the set.
      unsigned const irq = (offset - ISPR) * 8 + b;
      bits |= irq < kIrqs && pending_.test(16 + irq) ? 1u << b : 0;
    }
    return bits;
  }
  if (offset >= ICPR && offset < ICPR + 32) {
    // The set and clear registers are two views of one state and read the same; for the enables,
    // ISER holds the stored copy.
    return derived(*indexOf(offset - ICPR + ISPR));
  }
  if (offset >= ICER && offset < ICER + 32) {
    return word(offset - ICER + ISER);
  }
  if (offset >= IABR && offset < IABR + 32) {
    uint32_t bits = 0;
    for (unsigned b = 0; b < 32; ++b) {
      unsigned const irq = (offset - IABR) * 8 + b;
      bits |= irq < kIrqs && active_.test(16 + irq) ? 1u << b : 0;
    }
    return bits;
  }
  switch (offset) {
    case ICSR: {
      unsigned const current = ipsr_ ? ipsr_() : 0;
      std::optional<unsigned> const next = highestPending();
      bool irqPending = false;
      for (unsigned e = 16; e < exc::kCount; ++e) {
        irqPending = irqPending || pending_.test(e);
      }
      // Bit 11 tells the program that at most one exception is active. The field from bit 12 names
      // the most urgent pending exception that is enabled, or 0, whereas bit 22 counts any pending
      // interrupt, enabled or not.
      return current | (active_.count() <= 1 ? 1u << 11 : 0) | ((next ? *next : 0u) << 12) |
             (irqPending ? 1u << 22 : 0) | (pending_.test(exc::SysTick) ? 1u << 26 : 0) |
             (pending_.test(exc::PendSV) ? 1u << 28 : 0) | (pending_.test(exc::Nmi) ? 1u << 31 : 0);
    }
    case AIRCR:
      // Reads return 0xFA05 in the upper half, not the 0x05FA key that a write needs; only
      // PRIGROUP is stored.
      return 0xFA050000 | (value(index) & 0x700);
    case DHCSR:
      return debugger_ ? DHCSR_C_DEBUGEN : value(index);  // the program sees a debugger attached
    case SHCSR:
      // Only the three fault enables, bits 16 to 18, are stored; the active bits (0 to 11) and
      // pending bits (12 to 15) come from the sets.
      return value(index) | (active_.test(exc::MemManage) ? 1u << 0 : 0) | (active_.test(exc::BusFault) ? 1u << 1 : 0) |
             (active_.test(exc::UsageFault) ? 1u << 3 : 0) | (active_.test(exc::SVCall) ? 1u << 7 : 0) |
             (active_.test(exc::DebugMonitor) ? 1u << 8 : 0) | (active_.test(exc::PendSV) ? 1u << 10 : 0) |
             (active_.test(exc::SysTick) ? 1u << 11 : 0) | (pending_.test(exc::UsageFault) ? 1u << 12 : 0) |
             (pending_.test(exc::MemManage) ? 1u << 13 : 0) | (pending_.test(exc::BusFault) ? 1u << 14 : 0) |
             (pending_.test(exc::SVCall) ? 1u << 15 : 0);
    default:
      return value(index);
  }
}

uint32_t SystemControl::onRead(size_t index) {
  if (registerAt(index).offset == SYST_CSR) {
    // Catches up first, so that an underflow that has just passed shows in this read, and takes
    // the word before the flag is cleared.
    advanceSysTick(services_.clock.cycles);
    uint32_t const word = derived(index);
    countFlag_ = false;  // reading CSR clears COUNTFLAG
    return word;
  }
  return derived(index);
}

// Neither advances SysTick nor clears COUNTFLAG, so a debugger looking at the registers does not
// take the flag away from the program.
uint32_t SystemControl::onPeek(size_t index) const {
  // The debugger reads while it has the core halted.
  if (registerAt(index).offset == DHCSR && debugger_) {
    return DHCSR_C_DEBUGEN | DHCSR_C_HALT | DHCSR_S_REGRDY | DHCSR_S_HALT;
  }
  return derived(index);
}

void SystemControl::onWrite(size_t index, uint32_t newValue, uint32_t lanes) {
  uint32_t const offset = registerAt(index).offset;
  // lanes masks the bits the access really covers, so a narrow write cannot set or clear anything
  // in the other bytes.
  uint32_t const bits = newValue & lanes;
  uint64_t const now = services_.clock.cycles;
  if (offset >= ISER && offset < ISER + 32) {
    value(index) |= bits & registerAt(index).writable;
  } else if (offset >= ICER && offset < ICER + 32) {
    // Both enable registers act on the copy in ISER: ones written here clear it, and zeros have no
    // effect.
    value(*indexOf(offset - ICER + ISER)) &= ~bits;
  } else if (offset >= ISPR && offset < ICPR + 32) {
    bool const set = offset < ICPR;
    // Number of the word's first interrupt. Writing bit 7 at ICPR + 8 gives 64 + 7 = 71 and clears
    // exception 87; bits for interrupts from 82 up are ignored.
    uint32_t const first = (offset - (set ? ISPR : ICPR)) * 8;
    for (unsigned b = 0; b < 32; ++b) {
      if ((bits >> b) & 1 && first + b < kIrqs) {
        pending_.set(16 + first + b, set);
      }
    }
  } else {
    switch (offset) {
      case SYST_CSR: {
        // Taken before the store, because the new control value may stop the counter or change its
        // divider; the count then carries on from here under the new settings.
        uint32_t const current = sysTickValue(now);
        uint32_t const old = value(index);
        store(index, newValue, lanes);
        uint32_t const csr = value(index);
        rebaseSysTick(now, current);
        // Reported only when the counter and its interrupt become enabled together as a pair, not
        // on each rewrite of the same setting.
        if ((csr & (ENABLE | TICKINT)) == (ENABLE | TICKINT) && (old & (ENABLE | TICKINT)) != (ENABLE | TICKINT)) {
          uint32_t const period = sysTickPeriodCycles();
          std::string const clock = (csr & CLKSOURCE) ? "HCLK" : "HCLK/8";
          services_.report(EventKind::TickStarted,
                           "SysTick started: reload " + std::to_string(word(SYST_RVR)) + ", " + clock +
                               (period ? ", period " + formatTime(services_.clock.timeAt(now + period) -
                                                                  services_.clock.now())
                                       : std::string(", reload 0: no ticks")));
        }
        break;
      }
      case SYST_RVR:
        store(index, newValue, lanes);
        rebaseSysTick(now, sysTickValue(now));
        break;
      case SYST_CVR:
        countFlag_ = false;
        rebaseSysTick(now, 0);  // any write clears the counter
        break;
      case ICSR:
        // The set bits are handled before their clear bits, so a write with both leaves PendSV or
        // SysTick not pending.
        if (bits & (1u << 31)) pend(exc::Nmi);
        if (bits & (1u << 28)) pend(exc::PendSV);
        if (bits & (1u << 27)) pending_.reset(exc::PendSV);
        if (bits & (1u << 26)) pend(exc::SysTick);
        if (bits & (1u << 25)) pending_.reset(exc::SysTick);
        break;
      case AIRCR:
        // The key must arrive in a full-word write; a halfword or byte write is ignored even if it
        // carries the key.
        if ((newValue >> 16) != 0x05FA || lanes != 0xFFFFFFFF) {
          warnOnce("write to SCB.AIRCR without the 0x05FA key: ignored");
          break;
        }
        // PRIGROUP is stored before bit 2, the system reset request, is acted on.
        value(index) = newValue & 0x700;
        if (newValue & 4) {
          systemResetRequested();
        }
        break;
      case CFSR:
      case HFSR:
        value(index) &= ~bits;  // write 1 to clear
        break;
      case STIR:
        // The low nine bits name an interrupt, not an exception: 0 to 81 pend exceptions 16 to 97,
        // and higher numbers do nothing.
        if ((newValue & 0x1FF) < kIrqs) {
          pend(16 + (newValue & 0x1FF));
        }
        break;
      case DEMCR: {
        // Read before the store, so that traceEnableChanged is called only when the bit really
        // flips.
        bool const was = traceEnabled();
        store(index, newValue, lanes);
        if (was != traceEnabled()) {
          traceEnableChanged(traceEnabled());
        }
        break;
      }
      default:
        store(index, newValue, lanes);
        break;
    }
  }
  // Reached from every branch, even for an ignored AIRCR write, as a write here can alter which
  // exception is pending, enabled or most urgent.
  changed();
}

}  // namespace vboard
