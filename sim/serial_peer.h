#pragma once
// The other end of USART6's line, outside the board: it has bytes for the board to receive, which
// the port takes one at a time as its receiver is free for them (a file as fast as the firmware
// reads it, a terminal as a person types), and it learns whether the firmware ever used the port.

#include <cstddef>
#include <string>

namespace vboard {

class SerialPeer {
 public:
  virtual ~SerialPeer() = default;
  // At most `limit` of the bytes it has ready now; none if it has none (yet) or has ended.
  virtual std::string take(size_t limit) = 0;

  // The firmware switched the port on (CR1.UE with TE or RE).
  virtual void portEnabled() { enabled_ = true; }
  bool enabled() const { return enabled_; }

 private:
  bool enabled_ = false;
};

}  // namespace vboard
