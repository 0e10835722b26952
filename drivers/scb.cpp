/*
 * Changes interrupt priority grouping by one read and one keyed store of AIRCR, and maps system
 * handlers to their SHP bytes through one shared index helper, so setter and getter agree on which
 * handlers have none.
 */
#include "scb.h"

#include "bit_access.h"
#include "types.h"

namespace {

enum AIRCR_Bits : uint32_t {
  PriorityGroup = REG_BIT_DEFN(8, 10),
};
static_assert(PriorityGroup == 0x80003, "priority group at bits 10..8");
static_assert(SCB::PriorityGroupMask ==
                  bits::ShiftLeft(bits::LowMask(bits::Width(PriorityGroup)), bits::FirstBit(PriorityGroup)),
              "the public mask and the descriptor name the same field");

constexpr uint32_t kVectorKey = 0x05FAu << 16;
constexpr uint32_t kFirstHandlerWithPriorityByte = 4;  // SHP[0] is memory management, exception 4
constexpr int kPriorityBytes = 12;

// SHP index of a handler: its exception number (the low four bits) less 4; -1 when it has none.
int PriorityByteOf(SCB::SystemHandlerIRQn_Type irq) {
  // Masking the negative number adds 16: SysTick, -1, becomes 15 and index 11; the non-maskable
  // interrupt, -14, becomes 2 and is rejected as -2.
  int const index = (static_cast<int>(irq) & 0xF) - static_cast<int>(kFirstHandlerWithPriorityByte);
  return index >= 0 && index < kPriorityBytes ? index : -1;
}

}  // namespace

void SCB::SetPriorityGrouping(uint32_t priorityGroup) {
  uint32_t const priorityGroupTmp = priorityGroup & 7;
  // The old key half must go: 0xFA05 ORed with 0x05FA gives 0xFFFF, and the core ignores a store
  // without the right key.
  uint32_t reg_value = AIRCR & ~(VectorKeyMask | PriorityGroupMask);
  reg_value |= kVectorKey | bits::ShiftLeft(priorityGroupTmp, bits::FirstBit(PriorityGroup));
  AIRCR = reg_value;
}

uint32_t SCB::GetPriorityGrouping() { return bitRead(AIRCR, PriorityGroup); }

void SCB::SetSystemHandlerPriority(SystemHandlerIRQn_Type IRQn, uint32_t priority) {
  int const index = PriorityByteOf(IRQn);
  if (index >= 0) {
    // Bits shifted past bit 7 are dropped, so an oversized priority wraps instead of saturating.
    SHP[index] = static_cast<uint8_t>((priority << kPriorityShift) & 0xFF);
  }
}

uint32_t SCB::GetSystemHandlerPriority(SystemHandlerIRQn_Type IRQn) {
  int const index = PriorityByteOf(IRQn);
  return index >= 0 ? static_cast<uint32_t>(SHP[index]) >> kPriorityShift : 0;
}
