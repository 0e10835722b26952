#pragma once
// The Cortex-M4's exception numbers, and its fault status flags (CFSR and HFSR): each flag's bit,
// its name and what it means, in one list that the system control block's model, the exception
// model, the run loop and every report (timeline, JSON, GDB console) share.

#include <cstdint>
#include <vector>

namespace vboard {

namespace exc {
// Exception numbers; device interrupt n is 16 + n.
enum Number : unsigned {
  Reset = 1, Nmi = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6, SVCall = 11,
  DebugMonitor = 12, PendSV = 14, SysTick = 15
};
constexpr unsigned kCount = 16 + 82;  // the 82 device interrupts of the STM32F405/407
}  // namespace exc

struct FaultFlag {
  unsigned bit;
  char const* name;
  char const* meaning;
  constexpr uint32_t mask() const { return 1u << bit; }
};

namespace cfsr {
constexpr FaultFlag kIaccviol{0, "IACCVIOL", "instruction fetch from a region the MPU forbids (or execute-never)"};
constexpr FaultFlag kDaccviol{1, "DACCVIOL", "data access the MPU forbids"};
constexpr FaultFlag kMunstkerr{3, "MUNSTKERR", "MPU fault while unstacking on exception return"};
constexpr FaultFlag kMstkerr{4, "MSTKERR", "MPU fault while stacking on exception entry"};
constexpr FaultFlag kMlsperr{5, "MLSPERR", "MPU fault during lazy floating-point state preservation"};
constexpr FaultFlag kMmarvalid{7, "MMARVALID", "MMFAR holds the faulting address"};
constexpr FaultFlag kIbuserr{8, "IBUSERR", "bus error on an instruction fetch"};
constexpr FaultFlag kPreciserr{9, "PRECISERR", "precise data bus error"};
constexpr FaultFlag kImpreciserr{10, "IMPRECISERR", "imprecise data bus error (the stacked PC is past the access)"};
constexpr FaultFlag kUnstkerr{11, "UNSTKERR", "bus error while unstacking on exception return"};
constexpr FaultFlag kStkerr{12, "STKERR", "bus error while stacking on exception entry"};
constexpr FaultFlag kLsperr{13, "LSPERR", "bus error during lazy floating-point state preservation"};
constexpr FaultFlag kBfarvalid{15, "BFARVALID", "BFAR holds the faulting address"};
constexpr FaultFlag kUndefinstr{16, "UNDEFINSTR", "undefined instruction"};
constexpr FaultFlag kInvstate{17, "INVSTATE", "invalid state (an ARM-state branch: bit 0 of an address was clear)"};
constexpr FaultFlag kInvpc{18, "INVPC", "invalid EXC_RETURN or PC load on exception return"};
constexpr FaultFlag kNocp{19, "NOCP", "coprocessor access while it is disabled (FPU used before CPACR enables it)"};
constexpr FaultFlag kUnaligned{24, "UNALIGNED", "unaligned access trapped"};
constexpr FaultFlag kDivbyzero{25, "DIVBYZERO", "division by zero trapped"};

constexpr uint32_t IACCVIOL = kIaccviol.mask(), MMARVALID = kMmarvalid.mask(), IBUSERR = kIbuserr.mask(),
                   PRECISERR = kPreciserr.mask(), STKERR = kStkerr.mask(), BFARVALID = kBfarvalid.mask(),
                   UNDEFINSTR = kUndefinstr.mask(), INVSTATE = kInvstate.mask(), INVPC = kInvpc.mask(),
                   NOCP = kNocp.mask(), UNALIGNED = kUnaligned.mask(), DIVBYZERO = kDivbyzero.mask();

constexpr FaultFlag kAll[] = {kIaccviol,   kDaccviol, kMunstkerr, kMstkerr,   kMlsperr, kMmarvalid, kIbuserr,
                              kPreciserr,  kImpreciserr, kUnstkerr, kStkerr, kLsperr,  kBfarvalid, kUndefinstr,
                              kInvstate,   kInvpc,    kNocp,      kUnaligned, kDivbyzero};
// The class of fault a CFSR bit belongs to: "memory management", "bus" or "usage".
constexpr char const* faultClass(unsigned bit) { return bit < 8 ? "memory management" : bit < 16 ? "bus" : "usage"; }
}  // namespace cfsr

namespace hfsr {
constexpr FaultFlag kVecttbl{1, "VECTTBL", "bus error reading the vector table"};
constexpr FaultFlag kForced{30, "FORCED", "a configurable fault escalated to hard fault"};
constexpr FaultFlag kDebugevt{31, "DEBUGEVT", "debug event while halting debug is off"};

constexpr uint32_t FORCED = kForced.mask(), DEBUGEVT = kDebugevt.mask();

constexpr FaultFlag kAll[] = {kVecttbl, kForced, kDebugevt};
}  // namespace hfsr

// The flags of `table` set in `value`, in the table's order.
template <size_t N>
std::vector<FaultFlag> flagsIn(uint32_t value, FaultFlag const (&table)[N]) {
  std::vector<FaultFlag> set;
  for (FaultFlag const& f : table) {
    if (value & f.mask()) {
      set.push_back(f);
    }
  }
  return set;
}

}  // namespace vboard
