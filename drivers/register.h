#pragma once
// One hardware register of width D with its bit and bit-field operations. A Register is never
// constructed: it exists only as a member of a register block at its hardware address, and has
// exactly the size of D, so a class of Register members reproduces the block field for field.
//
// Each operation is the stated number of volatile reads and stores, in order; none is atomic.

#include <cstdint>

#include "bit_access.h"

template <typename D>
class Register {
 public:
  typedef volatile D DataType;
  typedef Register<D> Self;

  // 1 << bit; a bit number of 32 or more gives 0.
  static D BitMask(uint32_t bit) { return bits::ShiftLeft<D>(1, bit); }

  // The `size` lowest bits: (1 << size) - 1; 0 gives 0, 32 or more all ones.
  static D Mask(uint32_t size) { return static_cast<D>(bits::LowMask(size)); }

  // One read, one store.
  void BitSet(uint32_t bit) { _value = _value | BitMask(bit); }

  // One read, one store.
  void BitClear(uint32_t bit) { _value = _value & static_cast<D>(~BitMask(bit)); }

  // One read; exactly 0 or 1, never the bit's weight.
  uint32_t BitGet(uint32_t bit) const { return (_value & BitMask(bit)) != 0 ? 1 : 0; }

  // Writes `data`, cut to the field's width, into bits msBitNum..lsBitNum. Two reads and two stores:
  // the first store leaves the field at zero (a GPIO mode field passes through input mode), the
  // second puts the new value in place. Every other bit stays.
  void InsertBits(uint32_t msBitNum, uint32_t lsBitNum, D data) {
    D const mask = Mask(msBitNum - lsBitNum + 1);
    _value = _value & static_cast<D>(~bits::ShiftLeft(mask, lsBitNum));
    _value = _value | bits::ShiftLeft(static_cast<D>(data & mask), lsBitNum);
  }

 private:
  Register(Self const&) = delete;
  Self& operator=(Self const&) = delete;

  DataType _value;
};

static_assert(sizeof(Register<uint32_t>) == 4 && sizeof(Register<uint16_t>) == 2,
              "a Register is exactly the register it wraps");
