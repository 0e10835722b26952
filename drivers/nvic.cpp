/*
 * Switches, pends and prioritises device interrupts, and packs two-part priorities. EncodePriority
 * only computes a value; SetPriority has to store it, and GetPriority followed by DecodePriority
 * goes the opposite way. Both conversions take their widths from WidthsOf, so they agree only when
 * given the same group.
 */
#include "nvic.h"

#include "bit_access.h"
#include "types.h"

namespace {

struct GroupWidths {
  uint32_t preemptPriorityBits;
  uint32_t subPriorityBits;
};

// Of the priority bits, group g gives 7 - g (at most all of them) to the preemption priority and
// the rest to the subpriority; the two widths always add up to NVIC_PRIO_BITS.
GroupWidths WidthsOf(uint32_t priorityGroup) {
  // With g at most 7, 7 - g cannot wrap. Group 7 leaves no preemption bits and gives all of them
  // to the subpriority.
  uint32_t const g = priorityGroup & 7;
  return GroupWidths{(7 - g) > NVIC_PRIO_BITS ? uint32_t{NVIC_PRIO_BITS} : 7 - g,
                     (g + NVIC_PRIO_BITS) < 7 ? 0 : g + NVIC_PRIO_BITS - 7};
}

// Interrupt 37 is bit 5 of word 1: 37 / 32 = 1, 37 % 32 = 5.
constexpr uint32_t Word(uint8_t irq) { return irq / 32u; }
constexpr uint32_t Bit(uint8_t irq) { return 1u << (irq % 32u); }

}  // namespace

// A priority too large for the field loses its upper bits in the shift and mask; it is not
// clamped.
void NVIC::SetPriority(IRQn_Type IRQn, uint32_t priority) {
  IP[IRQn] = static_cast<uint8_t>((priority << kPriorityShift) & 0xFF);
}

uint32_t NVIC::GetPriority(IRQn_Type IRQn) { return static_cast<uint32_t>(IP[IRQn]) >> kPriorityShift; }

uint32_t NVIC::EncodePriority(uint32_t priorityGroup, uint32_t preemptPriority, uint32_t subPriority) {
  GroupWidths const widths = WidthsOf(priorityGroup);
  return ((preemptPriority & bits::LowMask(widths.preemptPriorityBits)) << widths.subPriorityBits) |
         (subPriority & bits::LowMask(widths.subPriorityBits));
}

void NVIC::DecodePriority(uint32_t priority, uint32_t priorityGroup, uint32_t* preemptPriority,
                          uint32_t* subPriority) {
  GroupWidths const widths = WidthsOf(priorityGroup);
  *preemptPriority = (priority >> widths.subPriorityBits) & bits::LowMask(widths.preemptPriorityBits);
  *subPriority = priority & bits::LowMask(widths.subPriorityBits);
}

void NVIC::EnableIRQ(IRQn_Type IRQn) { ISER[Word(IRQn)] = Bit(IRQn); }

// Disabling has its own register: writing 0 to an ISER bit does nothing, so a plain store of one
// bit suffices.
void NVIC::DisableIRQ(IRQn_Type IRQn) { ICER[Word(IRQn)] = Bit(IRQn); }

void NVIC::SetPendingIRQ(IRQn_Type IRQn) { ISPR[Word(IRQn)] = Bit(IRQn); }

void NVIC::ClearPendingIRQ(IRQn_Type IRQn) { ICPR[Word(IRQn)] = Bit(IRQn); }

uint32_t NVIC::GetPendingIRQ(IRQn_Type IRQn) { return (ISPR[Word(IRQn)] & Bit(IRQn)) != 0 ? 1 : 0; }

uint32_t NVIC::GetActiveIRQ(IRQn_Type IRQn) { return (IABR[Word(IRQn)] & Bit(IRQn)) != 0 ? 1 : 0; }
