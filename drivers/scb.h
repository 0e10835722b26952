#pragma once
// System control block of the Cortex-M4: identification, interrupt control, the priority grouping
// in AIRCR and the priority bytes of the configurable system handlers.

#include <cstddef>
#include <cstdint>

#include "base_addresses.h"

// cppcheck-suppress noConstructor ; placed on the live registers: a constructor would write them
class SCB {
 public:
  enum { address = SCB_BASE };

  // The configurable system handlers, numbered as exception number - 16.
  enum SystemHandlerIRQn : int8_t {
    NonMaskableInt_IRQn = -14,  // exception 2; fixed priority, no SHP byte
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
  };
  typedef SystemHandlerIRQn SystemHandlerIRQn_Type;

  // Fields of the AIRCR register. Writes need the key 0x05FA in bits 31..16; reads show 0xFA05 there.
  enum AIRCR : uint32_t {
    VectorKeyMask = 0xFFFF0000,
    VectorStatusMask = 0xFFFF0000,
    EndianessMask = 0x8000,
    PriorityGroupMask = 0x700,
    SystemResetRequestMask = 4,
    VectorClearActiveMask = 2,
    VectorResetMask = 1,
  };

  // Placement: a new-expression yields the live block and allocates nothing.
  static void* operator new(size_t) { return reinterpret_cast<void*>(address); }

  // Sets AIRCR's priority-group field to priorityGroup & 7, keeping every other field.
  void SetPriorityGrouping(uint32_t priorityGroup);
  uint32_t GetPriorityGrouping();

  // Priority 0 (highest) .. 31 of a system handler, one byte store into its SHP byte. The
  // non-maskable interrupt has no such byte: setting its priority does nothing, reading it gives 0.
  void SetSystemHandlerPriority(SystemHandlerIRQn_Type IRQn, uint32_t priority);
  uint32_t GetSystemHandlerPriority(SystemHandlerIRQn_Type IRQn);

 private:
  volatile uint32_t CPUID;
  volatile uint32_t ICSR;
  volatile uint32_t VTOR;
  volatile uint32_t AIRCR;
  volatile uint32_t SCR;
  volatile uint32_t CCR;
  volatile uint8_t SHP[12];  // exceptions 4..15
  volatile uint32_t SHCSR;
  volatile uint32_t CFSR;
  volatile uint32_t HFSR;
  volatile uint32_t DFSR;
  volatile uint32_t MMFAR;
  volatile uint32_t BFAR;
  volatile uint32_t AFSR;
  volatile uint32_t PFR[2];
  volatile uint32_t DFR;
  volatile uint32_t ADR;
  volatile uint32_t MMFR[4];
  volatile uint32_t ISAR[5];

  friend struct ScbLayout;
};

struct ScbLayout {
  static_assert(offsetof(SCB, AIRCR) == 0x0C, "AIRCR");
  static_assert(offsetof(SCB, SHP) == 0x18, "SHP");
  static_assert(offsetof(SCB, SHCSR) == 0x24, "SHCSR");
  static_assert(offsetof(SCB, PFR) == 0x40, "PFR");
  static_assert(offsetof(SCB, MMFR) == 0x50, "MMFR");
  static_assert(offsetof(SCB, ISAR) == 0x60, "ISAR");
  static_assert(sizeof(SCB) == 116, "the SCB block is 116 bytes");
};
