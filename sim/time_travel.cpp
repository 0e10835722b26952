#include "time_travel.h"

#include <algorithm>
#include <stdexcept>

#include "execution_observer.h"
#include "thumb.h"

namespace vboard {

// One run the debugger asked for, as it ran.
struct TimeTravel::Segment {
  Position start;
  std::vector<Input> inputs;  // made just before it
  std::shared_ptr<std::set<uint32_t> const> breakpoints;
  std::shared_ptr<std::vector<Watchpoint> const> watchpoints;
  std::optional<uint32_t> address;
  bool interruptsMasked = false;
  bool singleStep = false;
  Position end;
  Picoseconds endTime = 0;
  uint64_t endCycles = 0;
  StopReason endReason = StopReason::Limit;  // at a watchpoint: stopped inside the instruction
};

struct TimeTravel::Checkpoint {
  Position position;
  Picoseconds time = 0;
  size_t segment = 0;  // the run it was taken in, or (atStart) the run that follows it
  bool atStart = false;
  Snapshot state;
  GuestMemory::Pages memory;
  History::Mark history;
  size_t serialAsks = 0;
  uint64_t stateBytes = 0;  // all but the pages
  uint64_t bytes = 0;       // what it holds that the checkpoint before it does not share
};

// USART6's other end as the history has it: what it answered to each ask, served again when the
// board runs through the same time again.
class TimeTravel::RecordedSerial : public SerialPeer {
 public:
  explicit RecordedSerial(std::shared_ptr<SerialPeer> live) : live_(std::move(live)) {}
  std::string take(size_t limit) override {
    size_t const ask = asks_++;
    if (ask < answers_.size()) {
      return answers_[ask];
    }
    answers_.push_back(live_ ? live_->take(limit) : std::string());
    return answers_.back();
  }
  void portEnabled() override {
    SerialPeer::portEnabled();
    if (live_) {
      live_->portEnabled();
    }
  }
  std::shared_ptr<SerialPeer> const& live() const { return live_; }
  void connect(std::shared_ptr<SerialPeer> live) { live_ = std::move(live); }
  size_t asks() const { return asks_; }
  void rewind(size_t asks) { asks_ = asks; }
  void forgetFromHere() { answers_.resize(std::min(answers_.size(), asks_)); }

 private:
  std::shared_ptr<SerialPeer> live_;
  std::vector<std::string> answers_;  // an empty one: the peer had nothing then
  size_t asks_ = 0;
};

// What a run through the history met of the debugger's current breakpoints and watchpoints (and the
// exceptions it entered), seen from the side: the run goes on exactly as it would unwatched.
class TimeTravel::Search : public ExecutionObserver {
 public:
  struct Hit {
    Position position;  // a breakpoint: the core at it; a watchpoint: at the accessing instruction
    Picoseconds time;
    std::optional<WatchpointHit> access;
  };
  struct Entry {
    Position before;
  };

  Search(Machine& machine, std::set<uint32_t> breakpoints, std::vector<Watchpoint> const& watchpoints)
      : machine_(machine), breakpoints_(std::move(breakpoints)) {
    if (!watchpoints.empty()) {
      machine_.memoryMap.recordAccesses(watchpoints, [this](WatchpointHit const& hit, bool) {
        Position const at{machine_.services.clock.instructions, machine_.exceptions.entries()};
        if (hits.empty() || !hits.back().access || hits.back().position != at) {  // one per instruction
          hits.push_back({at, machine_.services.clock.now(), hit});
        }
      });
      watching_ = true;
    }
  }
  ~Search() override {
    if (watching_) {
      machine_.memoryMap.recordAccesses({}, {});
    }
  }
  Search(Search const&) = delete;
  Search& operator=(Search const&) = delete;

  void blockStarted(uint32_t pc, uint32_t size, uint64_t, uint64_t instructions) override {
    reached(instructions);
    auto it = breakpoints_.lower_bound(pc);
    if (it == breakpoints_.end() || *it >= pc + size) {
      return;
    }
    uint8_t const* code = machine_.memory.host(pc, size);
    for (; code && it != breakpoints_.end() && *it < pc + size; ++it) {
      candidates_.push_back(
          {Position{instructions + thumb::countInstructions(code, *it - pc), machine_.exceptions.entries()},
           machine_.services.clock.now(), std::nullopt});
    }
  }
  void exceptionEntered(unsigned, uint32_t) override {
    reached(machine_.services.clock.instructions);
    entries.push_back({Position{machine_.services.clock.instructions, machine_.exceptions.entries()}});
  }
  void exceptionReturned() override {}
  // The run ended: what it came to counts.
  void finish() { reached(machine_.services.clock.instructions); }

  std::vector<Hit> hits;       // in the order they happened
  std::vector<Entry> entries;  // exception entries

 private:
  // A breakpoint in a block was reached when the core got as far as its instruction before the
  // next thing seen (a fault can end a block early).
  void reached(uint64_t instructions) {
    for (Hit const& c : candidates_) {
      if (instructions >= c.position.instructions) {
        hits.push_back(c);
      }
    }
    candidates_.clear();
  }

  Machine& machine_;
  std::set<uint32_t> breakpoints_;
  std::vector<Hit> candidates_;
  bool watching_ = false;
};

namespace {

// What a checkpoint holds beside its pages: the saved parts, the record's place (its copy of the
// distinct events, each with its entry in the index) and the page table.
uint64_t stateBytes(Snapshot const& s, History::Mark const& m, GuestMemory::Pages const& pages) {
  uint64_t bytes = sizeof(Snapshot) + sizeof(History::Mark) + pages.ram.size() * sizeof(pages.ram[0]);
  for (SavedState const* part : {&s.core, &s.timing, &s.exceptions, &s.semihosting, &s.memoryMap, &s.run}) {
    bytes += part->size();
  }
  for (SavedState const& model : s.models) {
    bytes += model.size();
  }
  for (Event const& e : m.events) {
    bytes += sizeof(Event) + e.text.size();
  }
  for (auto const& entry : m.eventByKey) {
    bytes += sizeof(entry) + entry.first.size() + 2 * sizeof(void*);
  }
  return bytes;
}

}  // namespace

TimeTravel::TimeTravel(Machine& machine, HistoryOptions options, std::function<void(Input const&)> apply)
    : machine_(machine), options_(options), apply_(std::move(apply)) {
  machine_.betweenSlices = [this] {
    if (!replaying_ && !segments_.empty() && !segments_.back().singleStep &&
        machine_.services.clock.now() >= nextCheckpoint_) {
      takeCheckpoint(segments_.size() - 1, false);
    }
  };
  restart();
}

TimeTravel::~TimeTravel() {
  machine_.betweenSlices = nullptr;
  if (serial_) {
    machine_.services.serialPeer = serial_->live();
  }
}

void TimeTravel::restart() {
  segments_.clear();
  pending_.clear();
  checkpoints_.clear();
  bytes_ = 0;
  // The peer connected before the history was kept, or the one it has recorded for since.
  std::shared_ptr<SerialPeer> live = serial_ ? serial_->live() : machine_.services.serialPeer;
  serial_ = std::make_shared<RecordedSerial>(std::move(live));
  machine_.services.serialPeer = serial_;
  end_ = position();
  nextCheckpoint_ = machine_.services.clock.now();
  takeCheckpoint(0, true);
}

Position TimeTravel::position() const {
  return Position{machine_.services.clock.instructions, machine_.exceptions.entries()};
}

Position TimeTravel::start() const { return checkpoints_.front()->position; }

void TimeTravel::takeCheckpoint(size_t segment, bool atStart) {
  auto c = std::make_unique<Checkpoint>();
  c->position = position();
  c->time = machine_.services.clock.now();
  c->segment = segment;
  c->atStart = atStart;
  c->state = machine_.saveWithoutMemoryAndHistory();
  c->history = machine_.services.history.mark();
  c->serialAsks = serial_->asks();
  uint64_t const pages =
      machine_.memory.savePages(c->memory, checkpoints_.empty() ? nullptr : &checkpoints_.back()->memory);
  c->stateBytes = stateBytes(c->state, c->history, c->memory);
  c->bytes = c->stateBytes + pages;
  bytes_ += c->bytes;
  checkpoints_.push_back(std::move(c));
  nextCheckpoint_ = machine_.services.clock.now() + options_.interval;
  thin();
}

// Over budget, the checkpoint whose going leaves the smallest gap for its age goes: the history keeps
// its spacing in proportion to how long ago it was, dense near the present. The first stays (it is
// where the history starts), and so does the latest.
void TimeTravel::thin() {
  while (bytes_ > options_.budget && checkpoints_.size() > 2) {
    Picoseconds const now = checkpoints_.back()->time;
    size_t drop = 1;
    double best = -1;
    for (size_t i = 1; i + 1 < checkpoints_.size(); ++i) {
      double const gap = static_cast<double>(checkpoints_[i + 1]->time - checkpoints_[i - 1]->time);
      double const age = static_cast<double>(now - checkpoints_[i]->time) + 1;
      if (best < 0 || gap / age < best) {
        best = gap / age;
        drop = i;
      }
    }
    Checkpoint const& c = *checkpoints_[drop];
    uint64_t freed = c.stateBytes;
    if (c.memory.flash.use_count() == 1) {
      freed += c.memory.flash->size();
    }
    for (auto const& page : c.memory.ram) {
      freed += page.use_count() == 1 ? GuestMemory::kPageSize : 0;
    }
    bytes_ -= std::min(bytes_, freed);
    checkpoints_.erase(checkpoints_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

std::vector<CheckpointInfo> TimeTravel::checkpoints() const {
  std::vector<CheckpointInfo> list;
  for (auto const& c : checkpoints_) {
    list.push_back({c->time, c->position, c->bytes});
  }
  return list;
}

TimeTravel::Checkpoint const& TimeTravel::checkpointBefore(Target const& target) const {
  auto const after = [&](std::unique_ptr<Checkpoint> const& c) {
    if (target.time) {
      return c->time > *target.time;
    }
    return target.exact ? c->position.instructions > target.position.instructions : c->position > target.position;
  };
  // Checkpoints are in the order of their moments: the first after the target follows the one wanted.
  auto const it =
      std::partition_point(checkpoints_.begin() + 1, checkpoints_.end(), [&](auto const& c) { return !after(c); });
  return **(it - 1);
}

// ---------------------------------------------------------------------------------------------
// Recording

RunResult TimeTravel::run(RunLimit const& limit) {
  if (inPast()) {
    uint64_t const start = machine_.services.clock.instructions;
    Arrival const arrival = limit.singleStep ? stepForward() : continueForward(limit);
    if (arrival.why != Arrival::Why::End || limit.singleStep) {
      RunResult result = runResultOf(arrival, machine_.core.pc());
      result.instructions =
          machine_.services.clock.instructions - std::min(start, machine_.services.clock.instructions);
      return result;
    }
  }
  Segment s;
  s.start = position();
  s.inputs = std::move(pending_);
  pending_.clear();
  auto const& breakpoints = machine_.breakpoints;
  s.breakpoints = !segments_.empty() && *segments_.back().breakpoints == breakpoints
                      ? segments_.back().breakpoints
                      : std::make_shared<std::set<uint32_t> const>(breakpoints);
  auto const watchpoints = machine_.memoryMap.watchpoints();
  s.watchpoints = !segments_.empty() && *segments_.back().watchpoints == watchpoints
                      ? segments_.back().watchpoints
                      : std::make_shared<std::vector<Watchpoint> const>(watchpoints);
  s.address = limit.address;
  s.interruptsMasked = limit.interruptsMasked;
  s.singleStep = limit.singleStep;
  segments_.push_back(std::move(s));
  RunResult const result = machine_.run(limit);
  Segment& done = segments_.back();
  done.end = end_ = position();
  done.endTime = machine_.services.clock.now();
  done.endCycles = machine_.services.clock.cycles;
  done.endReason = result.reason;
  return result;
}

void TimeTravel::input(Input const& in) {
  if (inPast()) {
    truncate();
  }
  pending_.push_back(in);
}

// The present becomes the end of the history: what was recorded after it goes. The records the
// board keeps (events, edges, serial bytes) are brought to this moment by running here once more
// with them kept.
void TimeTravel::truncate() {
  Position const here = position();
  Target const target{here, false, std::nullopt};
  Checkpoint const& from = checkpointBefore(target);
  machine_.services.history.rewind(from.history);
  replay(target, &from, true);
  size_t i = 0;
  while (i < segments_.size() && segments_[i].start < here) {
    ++i;
  }
  // A run that went on past here ends here now; one that starts here had not begun.
  if (i > 0 && segments_[i - 1].end > here) {
    Segment& cut = segments_[i - 1];
    cut.end = here;
    cut.endTime = machine_.services.clock.now();
    cut.endCycles = machine_.services.clock.cycles;
    cut.endReason = StopReason::Limit;
  }
  std::vector<Input> inputs;
  for (size_t j = i; j < segments_.size() && segments_[j].start == here; ++j) {
    inputs.insert(inputs.end(), segments_[j].inputs.begin(), segments_[j].inputs.end());
  }
  segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(i), segments_.end());
  pending_ = std::move(inputs);
  while (checkpoints_.size() > 1 && checkpoints_.back()->position > here) {
    bytes_ -= std::min(bytes_, checkpoints_.back()->bytes);
    checkpoints_.pop_back();
  }
  serial_->forgetFromHere();
  end_ = here;
  nextCheckpoint_ = machine_.services.clock.now() + options_.interval;
}

// ---------------------------------------------------------------------------------------------
// Replaying

// What a replay changes of the board, put back however it ends: the debugger's breakpoints,
// watchpoints and observer (the search's while it runs), the records' flags.
class TimeTravel::Rerun {
 public:
  Rerun(TimeTravel& travel, bool keepRecords)
      : travel_(travel),
        machine_(travel.machine_),
        observer_(machine_.core.observer()),
        breakpoints_(machine_.breakpoints),
        watchpoints_(machine_.memoryMap.watchpoints()),
        replayed_(watchpoints_) {
    travel_.replaying_ = true;
    machine_.services.history.muted = true;
    machine_.services.history.frozen = !keepRecords;
    machine_.core.observe(travel_.search_.get());
  }
  ~Rerun() {
    useWatchpoints(watchpoints_);
    machine_.breakpoints = breakpoints_;
    machine_.core.observe(observer_);
    machine_.services.history.muted = machine_.services.history.frozen = false;
    travel_.replaying_ = false;
  }
  Rerun(Rerun const&) = delete;
  Rerun& operator=(Rerun const&) = delete;

  void useWatchpoints(std::vector<Watchpoint> const& wanted) {
    if (replayed_ == wanted) {
      return;
    }
    for (Watchpoint const& w : replayed_) {
      machine_.removeWatchpoint(w);
    }
    for (Watchpoint const& w : wanted) {
      machine_.addWatchpoint(w);
    }
    replayed_ = wanted;
  }

 private:
  TimeTravel& travel_;
  Machine& machine_;
  ExecutionObserver* const observer_;
  std::set<uint32_t> const breakpoints_;
  std::vector<Watchpoint> const watchpoints_;
  std::vector<Watchpoint> replayed_;
};

void TimeTravel::replay(Target const& target, Checkpoint const* from, bool keepRecords) {
  Checkpoint const& c = from ? *from : checkpointBefore(target);
  Rerun rerun(*this, keepRecords);
  machine_.restore(c.state);
  machine_.memory.restorePages(c.memory);
  serial_->rewind(c.serialAsks);
  auto const reached = [&] {
    if (target.time) {
      return machine_.services.clock.now() >= *target.time;
    }
    return target.exact ? machine_.services.clock.instructions >= target.position.instructions
                        : position() >= target.position;
  };
  size_t i = c.segment;
  bool atStart = c.atStart;
  for (; i < segments_.size(); ++i, atStart = true) {
    Segment const& s = segments_[i];
    if (atStart) {
      for (Input const& in : s.inputs) {
        apply_(in);
      }
    }
    if (reached()) {
      break;
    }
    machine_.breakpoints = *s.breakpoints;
    rerun.useWatchpoints(*s.watchpoints);
    bool const inside =
        target.time ? *target.time < s.endTime
                    : (target.exact ? target.position.instructions < s.end.instructions : target.position < s.end);
    if (!inside) {
      runSegment(s);
      continue;
    }
    RunLimit limit;
    limit.address = s.address;
    if (target.time) {
      limit.endTime = *target.time;
    } else {
      limit.endInstruction = target.position.instructions;
    }
    machine_.run(limit);
    if (!target.time && !target.exact) {
      reachEntries(target.position);
    }
    break;
  }
  if (i == segments_.size()) {
    for (Input const& in : pending_) {
      apply_(in);
    }
  }
  if (search_) {
    search_->finish();
  }
}

void TimeTravel::runSegment(Segment const& s) {
  RunLimit limit;
  limit.address = s.address;
  limit.interruptsMasked = s.interruptsMasked;
  limit.singleStep = s.singleStep;
  bool const watchStop = s.endReason == StopReason::Watchpoint;
  if (s.singleStep) {
    limit.endInstruction = s.start.instructions + 1;
  } else {
    limit.endInstruction = s.end.instructions + (watchStop ? 1 : 0);
  }
  machine_.run(limit);
  if (!s.singleStep && !watchStop) {
    reachEntries(s.end);
  }
  if (position() != s.end || machine_.services.clock.cycles != s.endCycles) {
    throw std::logic_error("the history ran differently the second time, at instruction " +
                           std::to_string(machine_.services.clock.instructions) +
                           " (recorded: " + std::to_string(s.end.instructions) + ")");
  }
}

// The exceptions entered at the instruction count reached, up to the one `target` is after.
void TimeTravel::reachEntries(Position const& target) {
  while (position() < target && machine_.services.clock.instructions == target.instructions) {
    RunLimit step;
    step.singleStep = true;
    step.endInstruction = target.instructions + 1;
    machine_.run(step);
  }
}

// ---------------------------------------------------------------------------------------------
// Travelling

Arrival TimeTravel::arrive(Target const& target, Arrival arrival) {
  replay(target, nullptr, false);
  if (arrival.hit) {
    machine_.memoryMap.setLastWatchpointHit(*arrival.hit);
  }
  return arrival;
}

Arrival TimeTravel::reverseStep() {
  Position const here = position();
  if (here <= start()) {
    return Arrival{Arrival::Why::HistoryStart, std::nullopt, {}};
  }
  search_ = std::make_unique<Search>(machine_, std::set<uint32_t>{}, std::vector<Watchpoint>{});
  replay(Target{here, true, std::nullopt}, nullptr, false);
  std::vector<Search::Entry> const entries = std::move(search_->entries);
  search_.reset();
  Position const exact = position();
  if (exact.entries < here.entries) {
    // Back across the last exception entry: the core before it, at the interrupted instruction.
    return arrive(Target{Position{here.instructions, here.entries - 1}, false, std::nullopt}, Arrival{});
  }
  // The last moment with one instruction fewer: after any exception entered there.
  Target previous{Position{here.instructions - 1, 0}, true, std::nullopt};
  for (Search::Entry const& e : entries) {
    if (e.before.instructions == here.instructions - 1) {
      previous = Target{Position{e.before.instructions, e.before.entries + 1}, false, std::nullopt};
    }
  }
  return arrive(previous, Arrival{});
}

Arrival TimeTravel::stepForward() {
  Position const here = position();
  search_ = std::make_unique<Search>(machine_, std::set<uint32_t>{}, std::vector<Watchpoint>{});
  Checkpoint const& from = checkpointBefore(Target{here, false, std::nullopt});
  replay(Target{Position{here.instructions + 1, 0}, true, std::nullopt}, &from, false);
  std::vector<Search::Entry> const entries = std::move(search_->entries);
  search_.reset();
  for (Search::Entry const& e : entries) {
    if (e.before == here) {
      return arrive(Target{Position{here.instructions, here.entries + 1}, false, std::nullopt}, Arrival{});
    }
  }
  return Arrival{position() == end_ ? Arrival::Why::End : Arrival::Why::Step, std::nullopt, {}};
}

namespace {

// Where a hit leaves the debugger, going backwards: at a breakpoint, the core at it; at a
// watchpoint, right after the instruction that made the access (the debugger steps back over it).
Position reverseStop(Position const& hit, bool watch) {
  return watch ? Position{hit.instructions + 1, hit.entries} : hit;
}

}  // namespace

Arrival TimeTravel::reverseContinue(std::function<bool()> const& haltRequested) {
  Position const here = position();
  std::set<uint32_t> const breakpoints = machine_.breakpoints;
  std::vector<Watchpoint> const watchpoints = machine_.memoryMap.watchpoints();
  size_t k = checkpoints_.size();
  while (k > 0 && checkpoints_[k - 1]->position >= here) {
    --k;
  }
  Position spanEnd = here;
  while (k > 0) {
    Checkpoint const& from = *checkpoints_[k - 1];
    search_ = std::make_unique<Search>(machine_, breakpoints, watchpoints);
    replay(Target{spanEnd, false, std::nullopt}, &from, false);
    std::vector<Search::Hit> const hits = std::move(search_->hits);
    search_.reset();
    std::optional<Search::Hit> last;
    for (Search::Hit const& hit : hits) {
      bool const watch = hit.access.has_value();
      bool const before = watch ? hit.position.instructions < here.instructions : hit.position < here;
      if (before &&
          (!last || reverseStop(hit.position, watch) >= reverseStop(last->position, last->access.has_value()))) {
        last = hit;
      }
    }
    if (last) {
      bool const watch = last->access.has_value();
      return arrive(Target{reverseStop(last->position, watch), watch, std::nullopt},
                    Arrival{watch ? Arrival::Why::Watchpoint : Arrival::Why::Breakpoint, last->access, {}});
    }
    spanEnd = from.position;
    --k;
    if (haltRequested && haltRequested()) {
      return arrive(Target{spanEnd, false, std::nullopt}, Arrival{Arrival::Why::Halted, std::nullopt, {}});
    }
  }
  return arrive(Target{start(), false, std::nullopt}, Arrival{Arrival::Why::HistoryStart, std::nullopt, {}});
}

// Forwards through the history: the first breakpoint or watchpoint hit after here, the board's own
// stops as they happened (a trap, an exit), or the limit of the run; End at the end of the history,
// where the run goes on live.
Arrival TimeTravel::continueForward(RunLimit const& limit) {
  Position const here = position();
  std::set<uint32_t> breakpoints = machine_.breakpoints;
  if (limit.address) {
    breakpoints.insert(*limit.address);
  }
  std::vector<Watchpoint> const watchpoints = machine_.memoryMap.watchpoints();
  Picoseconds const endTime = this->endTime();
  std::optional<Target> limitTarget;
  if (limit.endTime && *limit.endTime < endTime) {
    limitTarget = Target{{}, false, *limit.endTime};
  } else if (limit.endInstruction && *limit.endInstruction < end_.instructions) {
    limitTarget = Target{Position{*limit.endInstruction, 0}, true, std::nullopt};
  }
  size_t k = 0;
  while (k + 1 < checkpoints_.size() && checkpoints_[k + 1]->position <= here) {
    ++k;
  }
  for (; k < checkpoints_.size(); ++k) {
    bool const last = k + 1 == checkpoints_.size();
    Position const spanEnd = last ? end_ : checkpoints_[k + 1]->position;
    Picoseconds const spanEndTime = last ? endTime : checkpoints_[k + 1]->time;
    search_ = std::make_unique<Search>(machine_, breakpoints, watchpoints);
    replay(Target{spanEnd, false, std::nullopt}, checkpoints_[k].get(), false);
    std::vector<Search::Hit> const hits = std::move(search_->hits);
    search_.reset();
    std::optional<Target> first;
    std::optional<Picoseconds> firstTime;
    Arrival arrival;
    for (Search::Hit const& hit : hits) {
      if (hit.position > here || (hit.access && hit.position == here)) {
        first = Target{hit.position, false, std::nullopt};
        firstTime = hit.time;
        arrival = Arrival{hit.access ? Arrival::Why::Watchpoint : Arrival::Why::Breakpoint, hit.access, {}};
        break;
      }
    }
    for (Segment const& s : segments_) {
      bool const own = s.endReason == StopReason::Trap || s.endReason == StopReason::Exit ||
                       s.endReason == StopReason::Lockup || s.endReason == StopReason::Stall;
      if (own && s.end > here && s.end <= spanEnd && (!first || s.end < first->position)) {
        first = Target{s.end, false, std::nullopt};
        firstTime = s.endTime;
        arrival = Arrival{Arrival::Why::BoardStop, std::nullopt, s.endReason};
        break;
      }
    }
    if (limitTarget) {
      bool const limitHere = limitTarget->time ? *limitTarget->time <= spanEndTime
                                               : limitTarget->position.instructions <= spanEnd.instructions;
      bool const limitFirst =
          !first || (limitTarget->time ? *limitTarget->time < *firstTime
                                       : limitTarget->position.instructions < first->position.instructions);
      if (limitHere && limitFirst) {
        return arrive(*limitTarget, Arrival{Arrival::Why::Time, std::nullopt, {}});
      }
    }
    if (first) {
      return arrive(*first, arrival);
    }
    if (!last && limit.condition && (*limit.condition)()) {
      return arrive(Target{spanEnd, false, std::nullopt}, Arrival{Arrival::Why::Halted, std::nullopt, {}});
    }
  }
  return Arrival{Arrival::Why::End, std::nullopt, {}};
}

Arrival TimeTravel::goTo(Picoseconds time) {
  Picoseconds const first = checkpoints_.front()->time;
  replay(Target{{}, false, std::max(time, first)}, nullptr, false);
  return Arrival{position() == end_ ? Arrival::Why::End : Arrival::Why::Time, std::nullopt, {}};
}

namespace {

StopReason stopReasonOf(Arrival const& arrival) {
  switch (arrival.why) {
    case Arrival::Why::Breakpoint: return StopReason::Breakpoint;
    case Arrival::Why::Watchpoint: return StopReason::Watchpoint;
    case Arrival::Why::HistoryStart: return StopReason::HistoryStart;
    case Arrival::Why::Halted: return StopReason::Condition;
    case Arrival::Why::BoardStop: return arrival.stop;
    case Arrival::Why::Step:
    case Arrival::Why::Time:
    case Arrival::Why::End: return StopReason::Limit;
  }
  return StopReason::Limit;
}

}  // namespace

RunResult runResultOf(Arrival const& arrival, uint32_t pc) { return RunResult{stopReasonOf(arrival), 0, pc}; }

void TimeTravel::connectSerial(std::shared_ptr<SerialPeer> peer) { serial_->connect(std::move(peer)); }

Picoseconds TimeTravel::endTime() const {
  return segments_.empty() ? checkpoints_.front()->time : segments_.back().endTime;
}

}  // namespace vboard
