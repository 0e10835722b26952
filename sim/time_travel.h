#pragma once
// Going back: the board's history of one run, and travel through it.
//
// The board is deterministic, so a moment it ran through can be had again by running from an earlier
// state. While a history is kept, the board records every run the debugger asks for (where it
// started and stopped, the breakpoints and watchpoints it ran with, whether interrupts were masked)
// and everything that enters the board from outside between runs (memory and register writes,
// serial bytes, the debugger coming and going), and takes checkpoints as it runs: states at an
// interval of simulated time, in a bounded budget, RAM pages shared with the checkpoint before when
// unchanged, older checkpoints thinned first.
//
// A moment in the history is a Position: instructions since reset and exceptions entered since reset.
// To reach one, the board restores the checkpoint before it and runs again the recorded runs as they
// ran (stopping where they stopped: a stop is where pending interrupts are looked at, so a run is
// only the same if it stops at the same places), with the recorded inputs at their places. The
// debugger's current breakpoints and watchpoints are looked for while that happens without stopping
// the core (a block observer, watch hooks that only record), so that searching changes nothing of
// the run searched.
//
// Only the end of the history is live: a run asked for in the past goes through the recorded history
// and runs on live once it reaches the end. An input in the past (a memory write, say) starts a new
// history from there: what was recorded after it is dropped. Outputs (files, streams) are told each
// thing once: running again through the past tells them nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "guest_memory.h"
#include "machine.h"
#include "serial_peer.h"
#include "services.h"
#include "types.h"

namespace vboard {

struct Position {
  uint64_t instructions = 0;
  uint64_t entries = 0;  // exceptions entered
};
inline bool operator<(Position const& a, Position const& b) {
  return std::tie(a.instructions, a.entries) < std::tie(b.instructions, b.entries);
}
inline bool operator==(Position const& a, Position const& b) { return !(a < b) && !(b < a); }
inline bool operator!=(Position const& a, Position const& b) { return !(a == b); }
inline bool operator>(Position const& a, Position const& b) { return b < a; }
inline bool operator<=(Position const& a, Position const& b) { return !(b < a); }
inline bool operator>=(Position const& a, Position const& b) { return !(a < b); }

// What entered the board from outside between two runs.
struct MemoryWrite {
  uint32_t address;
  std::vector<uint8_t> bytes;
};
struct RegisterWrite {
  Reg reg;
  uint32_t value;
};
struct DebuggerPresence {
  bool attached;
};
struct SerialFeed {
  std::string bytes;
};
using Input = std::variant<MemoryWrite, RegisterWrite, DebuggerPresence, SerialFeed>;

struct CheckpointInfo {
  Picoseconds time;
  Position position;
  uint64_t bytes;  // what it holds that no checkpoint before it shares
};

// How a trip through the history ended.
struct Arrival {
  // BoardStop: where the board stopped by itself when it ran this time (a trap, an exit).
  enum class Why { Breakpoint, Watchpoint, Step, Time, HistoryStart, Halted, BoardStop, End };
  Why why = Why::Step;
  std::optional<WatchpointHit> hit;     // Watchpoint
  StopReason stop = StopReason::Limit;  // BoardStop
};

// How a run ends that got where it stopped by travelling: the stop reason a run would give.
RunResult runResultOf(Arrival const& arrival, uint32_t pc);

class TimeTravel {
 public:
  // `apply` makes an input's change to the board (without recording it again).
  TimeTravel(Machine& machine, HistoryOptions options, std::function<void(Input const&)> apply);
  ~TimeTravel();
  TimeTravel(TimeTravel const&) = delete;
  TimeTravel& operator=(TimeTravel const&) = delete;

  // Forgets everything and starts a history at the board's present state (after a reset, a restore).
  void restart();

  // A run the caller asks for: live at the end of the history (and recorded), through it otherwise.
  RunResult run(RunLimit const& limit);
  // An input at the present: in the past, the history after it is dropped first.
  void input(Input const& in);

  bool inPast() const { return position() != end_; }
  Position position() const;
  Position start() const;

  // Backwards, the breakpoints being the machine's and the watchpoints the memory map's.
  Arrival reverseStep();
  Arrival reverseContinue(std::function<bool()> const& haltRequested);
  // To the moment `time` of the history (its start or end when outside it).
  Arrival goTo(Picoseconds time);

  std::vector<CheckpointInfo> checkpoints() const;
  uint64_t bytes() const { return bytes_; }
  Picoseconds endTime() const;
  // USART6's other end from now on (the answers recorded so far stay).
  void connectSerial(std::shared_ptr<SerialPeer> peer);

 private:
  struct Segment;
  struct Checkpoint;
  class Search;
  class Rerun;
  class RecordedSerial;
  // Where a trip ends: a position (with `exact`, the stop before any exception is entered at that
  // instruction count), or a time.
  struct Target {
    Position position;
    bool exact = false;
    std::optional<Picoseconds> time;
  };

  void takeCheckpoint(size_t segment, bool atStart);
  void thin();
  Checkpoint const& checkpointBefore(Target const& target) const;
  // Restores a checkpoint before `target` and runs the history again up to it, telling `search_` (if
  // any) of what ran. Ends at the first of `target` and the end of the history. `from` (default: the
  // checkpoint before the target) is where it starts; `keepRecords` keeps the board's records of
  // what runs (events, edges), which otherwise hold it already.
  void replay(Target const& target, Checkpoint const* from, bool keepRecords);
  void runSegment(Segment const& segment);
  void reachEntries(Position const& target);
  void truncate();
  Arrival arrive(Target const& target, Arrival arrival);
  Arrival stepForward();
  Arrival continueForward(RunLimit const& limit);

  Machine& machine_;
  HistoryOptions options_;
  std::function<void(Input const&)> apply_;
  std::vector<Segment> segments_;
  std::vector<Input> pending_;                            // inputs since the last run, for the next one
  std::vector<std::unique_ptr<Checkpoint>> checkpoints_;  // in the order of their moments
  std::shared_ptr<RecordedSerial> serial_;
  Position end_;
  Picoseconds nextCheckpoint_ = 0;
  uint64_t bytes_ = 0;
  bool replaying_ = false;
  std::unique_ptr<Search> search_;  // what the replay running now looks for
};

}  // namespace vboard
