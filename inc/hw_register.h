#pragma once
// Fixed-address field writers: address, mask and offset are template arguments, so a write needs no
// object and compiles to one load, one mask-and-or and one store at a constant address.
//
//   using SysTickReload = hw_register<SYSTICK_BASE + 4, 0xFFFFFF, 0, rw_t>;
//   SysTickReload::write(9999);

#include <cstdint>

#include "bit_access.h"

// The read-write access policy, the only one the system needs.
struct rw_t {
  // One read and one store of *reg; bits outside the field stay.
  static void write(volatile uint32_t* reg, uint32_t mask, uint32_t offset, uint32_t value) {
    *reg = (*reg & ~bits::ShiftLeft(mask, offset)) | bits::ShiftLeft(value & mask, offset);
  }
};

// `mask` is aligned at bit 0; `offset` is the number of the field's lowest bit.
template <unsigned long address, unsigned long mask, unsigned long offset, typename access_policy>
struct hw_register {
  static void write(uint32_t value) {
    access_policy::write(reinterpret_cast<volatile uint32_t*>(address), mask, offset, value);
  }
};
