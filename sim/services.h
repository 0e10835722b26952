#pragma once
// What every model shares: the time base and the record of what happened.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "saved_state.h"
#include "serial_peer.h"
#include "types.h"

namespace vboard {

// The record of a run. Memory stays bounded whatever the image does: an event that repeats one
// already recorded (same kind and key) only counts on that record, and each list keeps at most its
// limit (kTrapHistoryLimit traps among the events), counting what it leaves out. Observers see
// every new event, edge, access and serial byte as it happens, which is how vboard streams its files.
class History {
 public:
  void clear();  // the records; the observers stay
  void add(Event event, std::string const& key);
  void add(PinEdge const& edge);
  void add(MmioAccess access, bool keep);
  void add(SerialByte const& byte);
  void replaceLastSerial(uint8_t byte);  // a byte written over the one waiting in DR
  // The records and counts, for a snapshot (the observers are not the board's state).
  SavedState save() const {
    return saveFields(events_, eventByKey_, traps_, edges_, mmio_, serial_, eventsDropped_, edgesDropped_, mmioDropped_,
                      serialDropped_);
  }
  void restore(SavedState const& saved) {
    restoreFields(saved, events_, eventByKey_, traps_, edges_, mmio_, serial_, eventsDropped_, edgesDropped_,
                  mmioDropped_, serialDropped_);
  }

  // A place in the record, to go back to when the run goes back there and takes another course.
  struct Mark {
    std::vector<Event> events;
    std::unordered_map<std::string, size_t> eventByKey;
    size_t traps = 0, edges = 0, mmio = 0, serial = 0;
    uint64_t eventsDropped = 0, edgesDropped = 0, mmioDropped = 0, serialDropped = 0;
    uint8_t lastSerial = 0;
  };
  Mark mark() const;
  void rewind(Mark const& mark);
  // While the board runs again through time it has run before: the records hold it already
  // (`frozen`), and observers were told of it (`muted`).
  bool frozen = false;
  bool muted = false;

  std::vector<Event> const& events() const { return events_; }
  std::vector<PinEdge> const& edges() const { return edges_; }
  std::vector<MmioAccess> const& mmio() const { return mmio_; }
  std::vector<SerialByte> const& serial() const { return serial_; }  // sent on USART6
  uint64_t eventsDropped() const { return eventsDropped_; }
  uint64_t edgesDropped() const { return edgesDropped_; }
  uint64_t mmioDropped() const { return mmioDropped_; }
  uint64_t serialDropped() const { return serialDropped_; }

  std::function<void(Event const&)> onEvent;  // a new event, not a repeat
  std::function<void(PinEdge const&)> onEdge;
  std::function<void(MmioAccess const&)> onMmio;
  std::function<void(SerialByte const&)> onSerial;

 private:
  std::vector<Event> events_;
  std::unordered_map<std::string, size_t> eventByKey_;
  size_t traps_ = 0;  // among events_
  std::vector<PinEdge> edges_;
  std::vector<MmioAccess> mmio_;
  std::vector<SerialByte> serial_;
  uint64_t eventsDropped_ = 0, edgesDropped_ = 0, mmioDropped_ = 0, serialDropped_ = 0;
};

struct Services {
  Clock clock;
  History history;
  bool recordMmio = true;
  std::shared_ptr<SerialPeer> serialPeer;  // USART6's other end, if any; it outlives every reset

  // `key` says which events are repeats of each other (default: the same text).
  void report(EventKind kind, std::string text, std::string const& key = {}) {
    Event event;
    event.kind = kind;
    event.text = std::move(text);
    report(std::move(event), key);
  }
  void report(Event event, std::string const& key = {}) {
    event.time = clock.now();
    event.cycle = clock.cycles;
    history.add(std::move(event), key);
  }
};

std::string formatFrequency(uint32_t hz);  // "160 MHz", "16.5 MHz"
std::string hex32(uint32_t value);         // "0x40023800"

}  // namespace vboard
