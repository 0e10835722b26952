#pragma once
// The chip's debug and system regions as a probe reads them: the breakpoint unit (FPB), the ROM
// table, the MCU debug component (DBGMCU) with its IDCODE, and the system memory's identification
// words (the 96-bit unique ID, the flash size).
//
// Modelled: the identification and configuration words hold the chip's values; FP_CTRL, FP_COMPn,
// DBGMCU_CR and its freeze registers take writes, which change nothing else (the debugger's
// breakpoints are the board's own, and no peripheral freezes). Left out: the boot loader's code and
// the OTP area read 0; the option bytes are not mapped.

#include "peripheral.h"

namespace vboard {

enum class DebugRegionKind : unsigned { Fpb, RomTable, Dbgmcu, SystemMemory };

class DebugRegion : public Peripheral {
 public:
  DebugRegion(Services& services, DebugRegionKind kind);

 private:
  struct Layout {
    char const* name;
    uint32_t base;
    uint32_t size;
    std::vector<RegisterRow> registers;
  };
  static Layout layoutOf(DebugRegionKind kind);
  DebugRegion(Services& services, Layout const& layout);
};

}  // namespace vboard
