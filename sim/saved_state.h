#pragma once
// Saving and restoring a part's state for a board snapshot: a part lists its mutable fields once in
// each direction, and the snapshot holds their copies, whatever their types.

#include <any>
#include <tuple>

namespace vboard {

template <class... Fields>
std::any saveFields(Fields const&... fields) {
  return std::make_tuple(fields...);
}

template <class... Fields>
void restoreFields(std::any const& saved, Fields&... fields) {
  std::tie(fields...) = std::any_cast<std::tuple<Fields...> const&>(saved);
}

}  // namespace vboard
