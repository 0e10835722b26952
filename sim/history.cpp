/*
 * Records a run's events, pin edges, register accesses and serial bytes in bounded lists and
 * passes them to live callbacks. A full list keeps its oldest entries and counts the newcomers as
 * dropped. `frozen` stops both recording and callbacks, `muted` the callbacks only. mark() and
 * rewind() take the record back to an earlier point.
 */
#include <algorithm>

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

// Events are copied whole because a repeat alters an old entry in place. The other lists only
// grow, so their lengths are enough, except that the last serial byte can be replaced and is kept
// too.
History::Mark History::mark() const {
  return Mark{events_,
              eventByKey_,
              traps_,
              edges_.size(),
              mmio_.size(),
              serial_.size(),
              eventsDropped_,
              edgesDropped_,
              mmioDropped_,
              serialDropped_,
              serial_.empty() ? uint8_t{0} : serial_.back().byte};
}

// The mark must come from this history's own past. The min() keeps a longer mark from padding a
// list with blank entries.
void History::rewind(Mark const& m) {
  events_ = m.events;
  eventByKey_ = m.eventByKey;
  traps_ = m.traps;
  edges_.resize(std::min(edges_.size(), m.edges));
  mmio_.resize(std::min(mmio_.size(), m.mmio));
  serial_.resize(std::min(serial_.size(), m.serial));
  if (!serial_.empty()) {
    serial_.back().byte = m.lastSerial;
  }
  eventsDropped_ = m.eventsDropped;
  edgesDropped_ = m.edgesDropped;
  mmioDropped_ = m.mmioDropped;
  serialDropped_ = m.serialDropped;
}

void History::add(Event event, std::string const& key) {
  if (frozen) {
    return;
  }
  std::string const& id = key.empty() ? event.text : key;
  std::string indexKey = std::to_string(static_cast<int>(event.kind)) + ":" + id;
  // A repeat only updates the first entry: it reaches no callback and uses no room. A dropped
  // event is not indexed, so each recurrence counts as dropped again.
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
  if (onEvent && !muted) {
    onEvent(event);
  }
  eventByKey_.emplace(std::move(indexKey), events_.size());
  events_.push_back(std::move(event));
}

void History::add(PinEdge const& edge) {
  if (frozen) {
    return;
  }
  // Called before the limit is checked, so a listener still gets the edges that the full list
  // drops.
  if (onEdge && !muted) {
    onEdge(edge);
  }
  if (edges_.size() >= kEdgeHistoryLimit) {
    ++edgesDropped_;
    return;
  }
  edges_.push_back(edge);
}

void History::add(MmioAccess access, bool keep) {
  if (frozen) {
    return;
  }
  if (onMmio && !muted) {
    onMmio(access);
  }
  // An access not to be kept has still reached the callback, and does not count as dropped.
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
  if (frozen) {
    return;
  }
  if (onSerial && !muted) {
    onSerial(byte);
  }
  if (serial_.size() >= kSerialHistoryLimit) {
    ++serialDropped_;
    return;
  }
  serial_.push_back(byte);
}

void History::replaceLastSerial(uint8_t byte) {
  // Once a byte has been dropped, the last one stored is no longer the last one sent, so it is
  // left alone.
  if (!frozen && !serialDropped_ && !serial_.empty()) {
    serial_.back().byte = byte;
  }
}

}  // namespace vboard
