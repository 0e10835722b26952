#include "services.h"

namespace vboard {

void History::clear() {
  events_.clear();
  eventByKey_.clear();
  edges_.clear();
  mmio_.clear();
  serial_.clear();
  traps_ = eventsDropped_ = edgesDropped_ = mmioDropped_ = serialDropped_ = 0;
}

void History::add(Event event, std::string const& key) {
  std::string const& id = key.empty() ? event.text : key;
  std::string indexKey = std::to_string(static_cast<int>(event.kind)) + ":" + id;
  if (auto const found = eventByKey_.find(indexKey); found != eventByKey_.end()) {
    Event& first = events_[found->second];
    ++first.repeats;
    first.lastTime = event.time;
    return;
  }
  // Every kind is bounded, traps (each with its fault record) the tightest: a fault handler that
  // returns into the next fault would otherwise fill the memory. The trap that ends a run is the
  // machine's own record besides.
  bool const trap = event.kind == EventKind::Trap;
  if (events_.size() >= kEventHistoryLimit || (trap && traps_ >= kTrapHistoryLimit)) {
    ++eventsDropped_;
    return;
  }
  traps_ += trap;
  if (onEvent) {
    onEvent(event);
  }
  eventByKey_.emplace(std::move(indexKey), events_.size());
  events_.push_back(std::move(event));
}

void History::add(PinEdge const& edge) {
  if (onEdge) {
    onEdge(edge);
  }
  if (edges_.size() >= kEdgeHistoryLimit) {
    ++edgesDropped_;
    return;
  }
  edges_.push_back(edge);
}

void History::add(MmioAccess access, bool keep) {
  if (onMmio) {
    onMmio(access);
  }
  if (!keep) {
    return;
  }
  if (mmio_.size() >= kMmioLogLimit) {
    ++mmioDropped_;
    return;
  }
  mmio_.push_back(std::move(access));
}

void History::add(SerialByte const& byte) {
  if (onSerial) {
    onSerial(byte);
  }
  if (serial_.size() >= kSerialHistoryLimit) {
    ++serialDropped_;
    return;
  }
  serial_.push_back(byte);
}

void History::replaceLastSerial(uint8_t byte) {
  if (!serialDropped_ && !serial_.empty()) {
    serial_.back().byte = byte;
  }
}

}  // namespace vboard
