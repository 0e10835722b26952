#pragma once
// A one-word flag set over one enumeration of single-bit values.
//
// An RCC operation takes the set of exactly the enumeration that belongs to its register, so a reset
// bit can never reach a clock-gate register: an enumerator of another enumeration does not convert
// to the set, and sets of different enumerations do not convert to one another. Members of one
// enumeration join with `|`:
//
//     resetController.EnableClocks(GPIOA_EN | GPIOB_EN | GPIOC_EN, ASSERT);
//
// The first `|` goes through the free operator below; each further one finds a set on its left and
// an enumerator on its right, which the implicit constructor turns into a one-member set.

#include <cstdint>
#include <type_traits>

// Opts an enumeration into the free `operator|`. Only the peripheral bit enumerations do, so that
// `|` keeps its built-in meaning for every other enumeration (register masks, for one).
template <typename Enum>
struct is_bitwise_enum : std::false_type {};

template <typename Enum>
class bitwise_enum {
 public:
  bitwise_enum() : _value(0) {}
  // Implicit on purpose: an enumerator is a one-member set wherever a set is expected.
  // cppcheck-suppress noExplicitConstructor ; see above
  bitwise_enum(Enum init_value) : _value(static_cast<uint32_t>(init_value)) {}  // NOLINT(google-explicit-constructor)
  // Trivial copies keep a set as cheap as the word it holds: passed and returned in a register.
  bitwise_enum(const bitwise_enum& other) = default;
  bitwise_enum& operator=(const bitwise_enum& other) = default;

  bitwise_enum& operator|=(const bitwise_enum& other) {
    _value |= other._value;
    return *this;
  }
  bitwise_enum& operator&=(const bitwise_enum& other) {
    _value &= other._value;
    return *this;
  }
  bitwise_enum& operator^=(const bitwise_enum& other) {
    _value ^= other._value;
    return *this;
  }

  bitwise_enum operator|(const bitwise_enum& other) const {
    bitwise_enum result(*this);
    result |= other;
    return result;
  }
  bitwise_enum operator&(const bitwise_enum& other) const {
    bitwise_enum result(*this);
    result &= other;
    return result;
  }
  bitwise_enum operator^(const bitwise_enum& other) const {
    bitwise_enum result(*this);
    result ^= other;
    return result;
  }

  // The complement within the word; it may hold bits that no enumerator names.
  bitwise_enum operator~() const {
    bitwise_enum result(*this);
    return result.self_revert();
  }
  bitwise_enum& self_revert() {
    _value = ~_value;
    return *this;
  }
  bitwise_enum& clear() {
    _value = 0;
    return *this;
  }

  uint32_t operator>>(unsigned long count) const { return count < 32 ? _value >> count : 0; }
  uint32_t operator<<(unsigned long count) const { return count < 32 ? _value << count : 0; }

  bool operator==(const bitwise_enum& other) const { return _value == other._value; }
  bool operator!=(const bitwise_enum& other) const { return _value != other._value; }

  // True when the set is not empty.
  bool has_bits() const { return _value != 0; }
  // True when every bit of `other` is in this set.
  bool has_bits(const bitwise_enum& other) const { return (_value & other._value) == other._value; }
  unsigned int bits_count() const { return static_cast<unsigned int>(__builtin_popcount(_value)); }

  // The bit mask to write into the register.
  uint32_t value() const { return _value; }

 private:
  uint32_t _value;
};

template <typename Enum, typename = std::enable_if_t<is_bitwise_enum<Enum>::value>>
bitwise_enum<Enum> operator|(Enum a, Enum b) {
  return bitwise_enum<Enum>(a) | bitwise_enum<Enum>(b);
}
