#pragma once
// What every model shares: the time base and the record of what happened.

#include <functional>
#include <string>
#include <vector>

#include "types.h"
#include "clock.h"

namespace vboard {

struct History {
  std::vector<Event> events;
  std::vector<PinEdge> edges;
  std::vector<MmioAccess> mmio;
  uint64_t mmioDropped = 0;
  std::vector<SerialByte> serial;  // sent on USART6
};

struct Services {
  Clock clock;
  History history;
  bool recordMmio = true;
  std::function<void(uint8_t)> serialSink;  // each byte USART6 sends, as it is written

  void report(EventKind kind, std::string text) {
    history.events.push_back(Event{clock.now(), clock.cycles, kind, std::move(text)});
  }
};

std::string formatFrequency(uint32_t hz);  // "160 MHz", "16.5 MHz"
std::string hex32(uint32_t value);         // "0x40023800"

}  // namespace vboard
