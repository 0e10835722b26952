#pragma once
// Saving and restoring a part's state, for a snapshot in memory and for a state file alike: a part
// lists its mutable fields once in each direction, and they are written as bytes. The bytes follow
// from the values alone (fixed-width little-endian numbers, lengths before contents, unordered
// containers in key order, structs field by field, never their padding), so that two equal states
// give the same bytes.
//
// The overloads find each other for nested types at instantiation, through the writer's and the
// reader's namespace. A struct that is saved lists its fields once, for both directions:
//   template <class Self> static auto savedFields(Self& self) { return std::tie(self.a, self.b); }

#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types.h"

namespace vboard {

using SavedState = std::vector<uint8_t>;

class StateWriter {
 public:
  void bytes(void const* data, size_t size) {
    auto const* begin = static_cast<uint8_t const*>(data);
    out_.insert(out_.end(), begin, begin + size);
  }
  template <class Unsigned>
  void number(Unsigned value) {
    for (size_t i = 0; i < sizeof(Unsigned); ++i) {
      out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }
  SavedState take() { return std::move(out_); }

 private:
  SavedState out_;
};

class StateReader {
 public:
  explicit StateReader(SavedState const& in) : in_(in) {}
  void bytes(void* data, size_t size) {
    need(size);
    if (size != 0) {  // an empty vector's data() may be null, which memcpy must not see
      std::memcpy(data, in_.data() + at_, size);
      at_ += size;
    }
  }
  template <class Unsigned>
  Unsigned number() {
    need(sizeof(Unsigned));
    Unsigned value = 0;
    for (size_t i = 0; i < sizeof(Unsigned); ++i) {
      value = static_cast<Unsigned>(value | static_cast<Unsigned>(in_[at_ + i]) << (8 * i));
    }
    at_ += sizeof(Unsigned);
    return value;
  }
  // A count of elements still to come: each takes at least a byte, so no more than are left.
  size_t count() {
    auto const n = number<uint64_t>();
    if (n > in_.size() - at_) {
      throw StateError("a saved count runs past the end of the state");
    }
    return static_cast<size_t>(n);
  }
  void finish() const {
    if (at_ != in_.size()) {
      throw StateError("the saved state holds more than its fields");
    }
  }

 private:
  void need(size_t size) const {
    if (size > in_.size() - at_) {
      throw StateError("the saved state ends before its fields");
    }
  }
  SavedState const& in_;
  size_t at_ = 0;
};

// Numbers by their bits, at their own width.
template <class T>
using SameWidthUnsigned = std::conditional_t<
    sizeof(T) == 1, uint8_t,
    std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

template <class T>
std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>> saveField(StateWriter& w, T value) {
  static_assert(sizeof(T) <= 8);
  SameWidthUnsigned<T> bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  w.number(bits);
}

template <class T>
std::enable_if_t<std::is_arithmetic_v<T> || std::is_enum_v<T>> restoreField(StateReader& r, T& value) {
  auto const bits = r.number<SameWidthUnsigned<T>>();
  if constexpr (std::is_same_v<T, bool>) {
    value = bits != 0;
  } else {
    std::memcpy(&value, &bits, sizeof(T));
  }
}

inline void saveField(StateWriter& w, std::string const& text) {
  w.number<uint64_t>(text.size());
  w.bytes(text.data(), text.size());
}

inline void restoreField(StateReader& r, std::string& text) {
  text.resize(r.count());
  r.bytes(text.data(), text.size());
}

// A sequence: its length, then its elements.
template <class Sequence>
void saveSequence(StateWriter& w, Sequence const& values) {
  w.number<uint64_t>(values.size());
  for (auto const& value : values) {
    saveField(w, value);
  }
}

template <class T>
void saveField(StateWriter& w, std::vector<T> const& values) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    w.number<uint64_t>(values.size());
    w.bytes(values.data(), values.size());
  } else {
    saveSequence(w, values);
  }
}

template <class T>
void restoreField(StateReader& r, std::vector<T>& values) {
  values.resize(r.count());
  if constexpr (std::is_same_v<T, uint8_t>) {
    r.bytes(values.data(), values.size());
  } else {
    for (T& value : values) {
      restoreField(r, value);
    }
  }
}

template <class T>
void saveField(StateWriter& w, std::deque<T> const& values) {
  saveSequence(w, values);
}

template <class T>
void restoreField(StateReader& r, std::deque<T>& values) {
  values.resize(r.count());
  for (T& value : values) {
    restoreField(r, value);
  }
}

template <class T, size_t N>
void saveField(StateWriter& w, std::array<T, N> const& values) {
  for (T const& value : values) {
    saveField(w, value);
  }
}

template <class T, size_t N>
void restoreField(StateReader& r, std::array<T, N>& values) {
  for (T& value : values) {
    restoreField(r, value);
  }
}

template <size_t N>
void saveField(StateWriter& w, std::bitset<N> const& bits) {
  for (size_t i = 0; i < N; ++i) {
    saveField(w, bits[i]);
  }
}

template <size_t N>
void restoreField(StateReader& r, std::bitset<N>& bits) {
  for (size_t i = 0; i < N; ++i) {
    bool bit = false;
    restoreField(r, bit);
    bits[i] = bit;
  }
}

template <class T>
void saveField(StateWriter& w, std::optional<T> const& value) {
  saveField(w, value.has_value());
  if (value) {
    saveField(w, *value);
  }
}

template <class T>
void restoreField(StateReader& r, std::optional<T>& value) {
  bool present = false;
  restoreField(r, present);
  value.reset();
  if (present) {
    restoreField(r, value.emplace());
  }
}

template <class K, class V>
void saveField(StateWriter& w, std::map<K, V> const& values) {
  saveSequence(w, values);
}

template <class K, class V>
void restoreField(StateReader& r, std::map<K, V>& values) {
  values.clear();
  for (size_t n = r.count(); n > 0; --n) {
    std::pair<K, V> entry;
    restoreField(r, entry);
    values.insert(std::move(entry));
  }
}

// In key order: the map's own order follows from its history, not from its contents.
template <class K, class V>
void saveField(StateWriter& w, std::unordered_map<K, V> const& values) {
  saveField(w, std::map<K, V>(values.begin(), values.end()));
}

template <class K, class V>
void restoreField(StateReader& r, std::unordered_map<K, V>& values) {
  std::map<K, V> ordered;
  restoreField(r, ordered);
  values = std::unordered_map<K, V>(ordered.begin(), ordered.end());
}

template <class T>
void saveField(StateWriter& w, std::set<T> const& values) {
  saveSequence(w, values);
}

template <class T>
void restoreField(StateReader& r, std::set<T>& values) {
  values.clear();
  for (size_t n = r.count(); n > 0; --n) {
    T value;
    restoreField(r, value);
    values.insert(std::move(value));
  }
}

template <class A, class B>
void saveField(StateWriter& w, std::pair<A, B> const& value) {
  saveField(w, value.first);
  saveField(w, value.second);
}

template <class A, class B>
void restoreField(StateReader& r, std::pair<A, B>& value) {
  restoreField(r, value.first);
  restoreField(r, value.second);
}

template <class... T>
void saveField(StateWriter& w, std::tuple<T...> const& values) {
  std::apply([&w](auto const&... value) { (saveField(w, value), ...); }, values);
}

template <class... T>
void restoreField(StateReader& r, std::tuple<T...>& values) {
  std::apply([&r](auto&... value) { (restoreField(r, value), ...); }, values);
}

template <class T>
auto saveField(StateWriter& w, T const& value) -> decltype(T::savedFields(value), void()) {
  saveField(w, T::savedFields(value));
}

template <class T>
auto restoreField(StateReader& r, T& value) -> decltype(T::savedFields(value), void()) {
  auto fields = T::savedFields(value);  // references to the fields
  restoreField(r, fields);
}

template <class... Fields>
SavedState saveFields(Fields const&... fields) {
  StateWriter w;
  (saveField(w, fields), ...);
  return w.take();
}

template <class... Fields>
void restoreFields(SavedState const& saved, Fields&... fields) {
  StateReader r(saved);
  (restoreField(r, fields), ...);
  r.finish();
}

}  // namespace vboard
