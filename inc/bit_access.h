#pragma once
// Bit-field descriptors and the shift rule that every register primitive follows.
//
// A descriptor is one 32-bit value naming a field: (first bit << 16) | width, bits 15..8 zero.
// REG_BIT_DEFN(3, 7) = 0x30005 is the five-bit field at bits 7..3.

#include <cstdint>
#include <type_traits>

#define REG_BIT_DEFN(start, end) ((static_cast<uint32_t>(start) << 16) | ((end) - (start) + 1))

namespace bits {

// A shift by 32 or more gives 0, never undefined behaviour: a field that lies past bit 31 is empty.
// Values narrower than 32 bits are shifted as 32-bit unsigned words, so no signed promotion overflows.
template <typename U>
constexpr U ShiftLeft(U value, uint32_t count) {
  return count < 32 ? static_cast<U>(static_cast<uint32_t>(value) << count) : U(0);
}

template <typename U>
constexpr U ShiftRight(U value, uint32_t count) {
  return count < 32 ? static_cast<U>(static_cast<uint32_t>(value) >> count) : U(0);
}

// The `width` lowest bits set: (1 << width) - 1, so a width of 32 or more gives all ones.
constexpr uint32_t LowMask(uint32_t width) { return ShiftLeft<uint32_t>(1, width) - 1u; }

constexpr uint32_t FirstBit(uint32_t descriptor) { return descriptor >> 16; }
constexpr uint32_t Width(uint32_t descriptor) { return descriptor & 0xFFu; }

}  // namespace bits

// The field of `reg` that `descriptor` names, shifted down to bit 0. The caller reads the register
// once, as the argument.
template <typename T>
T bitRead(T reg, uint32_t descriptor) {
  return static_cast<T>(bits::ShiftRight<uint32_t>(reg, bits::FirstBit(descriptor)) &
                        bits::LowMask(bits::Width(descriptor)));
}

// Writes `value` into the field of `reg` that `descriptor` names, in exactly one read and one store of
// `reg`; every other bit stays. `value` is shifted into place uncut: callers pass values that fit.
// T is a volatile hardware register, or a plain local copy that collects several fields for one store.
template <typename T>
void bitWrite(T& reg, uint32_t descriptor, uint32_t value) {
  uint32_t const first = bits::FirstBit(descriptor);
  std::remove_volatile_t<T> regval = reg;
  regval = regval & ~bits::ShiftLeft(bits::LowMask(bits::Width(descriptor)), first);
  regval = regval | bits::ShiftLeft(value, first);
  reg = regval;
}
