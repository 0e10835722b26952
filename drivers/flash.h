#pragma once
// Flash interface: the access control register's wait states, which must be in place before the
// clock goes up (5 wait states cover the chip's whole range up to 168 MHz).

#include <cstddef>
#include <cstdint>

#include "base_addresses.h"
#include "bit_access.h"

// cppcheck-suppress noConstructor ; placed on the live registers: a constructor would write them
class FLASH {
 public:
  enum { address = FLASH_R_BASE };

  enum FLASH_ACR_Bits : uint32_t {
    LATENCY = REG_BIT_DEFN(0, 2),  // wait states
    PRFTEN = REG_BIT_DEFN(8, 8),   // prefetch
    ICEN = REG_BIT_DEFN(9, 9),     // instruction cache
    DCEN = REG_BIT_DEFN(10, 10),   // data cache
    ICRST = REG_BIT_DEFN(11, 11),  // instruction cache reset
    DCRST = REG_BIT_DEFN(12, 12),  // data cache reset
  };

  // Placement: a new-expression yields the live block and allocates nothing.
  static void* operator new(size_t) { return reinterpret_cast<void*>(address); }
  ~FLASH() = default;

  // One read and one store of ACR; prefetch and cache bits keep their values.
  void SetLatency(uint32_t waitStates) { bitWrite(ACR, LATENCY, waitStates); }

 private:
  volatile uint32_t ACR;
  volatile uint32_t KEYR;
  volatile uint32_t OPTKEYR;
  volatile uint32_t SR;
  volatile uint32_t CR;

  friend struct FlashLayout;
};

struct FlashLayout {
  static_assert(offsetof(FLASH, ACR) == 0x00 && offsetof(FLASH, SR) == 0x0C && offsetof(FLASH, CR) == 0x10,
                "flash interface registers at their offsets");
  static_assert(FLASH::LATENCY == 0x3 && FLASH::PRFTEN == 0x80001 && FLASH::DCRST == 0xC0001, "ACR descriptors");
};
