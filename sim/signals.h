#pragma once
// A notification with any number of subscribers, called in the order they subscribed. The models
// announce what they change (the clock tree, a reset line, a control register) and the platform
// wires the subscribers; a model never knows who listens.

#include <functional>
#include <utility>
#include <vector>

namespace vboard {

template <class... Args>
class Signal {
 public:
  void connect(std::function<void(Args...)> slot) { slots_.push_back(std::move(slot)); }
  void operator()(Args... args) const {
    for (auto const& slot : slots_) {
      slot(args...);
    }
  }

 private:
  std::vector<std::function<void(Args...)>> slots_;
};

}  // namespace vboard
