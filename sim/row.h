#pragma once
// One row of the platform table: what the chip's reference manual says of a block (its name,
// address range, bus, its bits in RCC's reset and clock-enable registers, its interrupt lines) and
// how to make its model. The models read their clock gate, reset line, bus clock and interrupt lines
// from their row; the memory map prices each access by the row's bus.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "types.h"

namespace vboard {

class Peripheral;
class Platform;
struct Services;

enum class Bus : uint8_t { Ahb1, Ahb2, Apb1, Apb2, CorePrivate };
constexpr unsigned kBuses = 5;

// A block's bit in RCC: the same bit of a reset register (*RSTR) and of a clock-enable register (*ENR).
struct RccLine {
  static constexpr uint32_t kNoReset = UINT32_MAX;
  uint32_t resetRegister;   // offset in RCC; kNoReset for a block without a reset bit
  uint32_t enableRegister;  // offset in RCC
  uint32_t bit;             // the mask
};

struct ModelRow {
  char const* name;  // as the model names its registers ("RCC.CR"); the SCS names them in full
  uint32_t base;
  uint32_t size;
  Bus bus;
  std::optional<RccLine> rcc;       // none: the block is clocked with HCLK and has no reset line
  std::vector<unsigned> interrupts;  // device interrupt numbers (NVIC), in the model's own order
  std::unique_ptr<Peripheral> (*make)(Services& services, Platform& platform);
};

// What a model asks of the clock controller: its gate, its reset line and the bus clocks.
class ClockControl {
 public:
  virtual ~ClockControl() = default;
  virtual bool enabled(RccLine const& line) const = 0;
  virtual bool inReset(RccLine const& line) const = 0;
  virtual ClockTree tree() const = 0;
};

}  // namespace vboard
