/*
 * Turns a stream of pin edges into phase, period and glitch statistics. add() keeps a level change
 * pending until the next edge shows how long it lasted; settle() then closes the phase before it
 * and may open a new one. Edges of a pin must arrive in time order, since widths are measured from
 * the previous edge.
 */
#include "pin_activity.h"

#include <iterator>

namespace vboard {

void PinActivity::Widths::add(Picoseconds w) {
  ++total;
  constexpr size_t kDistinct = 1024;
  if (counts.size() >= kDistinct && !counts.count(w)) {
    auto above = counts.lower_bound(w);
    // Picks the nearer neighbour, the larger on a tie: with 100 and 110 kept, 104 counts as 100
    // and 105 as 110.
    if (above == counts.end() || (above != counts.begin() && w - std::prev(above)->first < above->first - w)) {
      --above;
    }
    ++above->second;
    return;
  }
  ++counts[w];
}

PhaseStats PinActivity::Widths::stats() const {
  PhaseStats s;
  s.count = total;
  if (counts.empty()) {
    return s;
  }
  s.min = counts.begin()->first;
  s.max = counts.rbegin()->first;
  uint64_t seen = 0;
  for (auto const& [w, n] : counts) {
    seen += n;
    // For widths 10, 10, 20, 20 the sum reaches half at 10, so the median is 10.
    if (2 * seen >= total) {  // the lower median for an even count
      s.median = w;
      break;
    }
  }
  return s;
}

void PinActivity::Pin::settle() {
  pending = false;
  if (phaseOpen) {
    (phaseLevel ? high : low).add(lastEdge - phaseStart);
  }
  // The first level after the pin became an output opens no phase, and forgetting the last rise
  // keeps a period from spanning the undriven gap.
  phaseOpen = pendingFromDriven;
  if (!phaseOpen) {
    lastRise.reset();
    return;
  }
  phaseLevel = level;
  phaseStart = lastEdge;
  if (level) {
    if (lastRise) {
      period.add(lastEdge - *lastRise);
    }
    lastRise = lastEdge;
  }
}

void PinActivity::add(PinEdge const& e) {
  Pin& p = pins_[e.pin];
  ++p.edges;
  Picoseconds const w = e.time - p.lastEdge;
  bool const glitch = p.pending && w < kGlitchWidth;  // a pulse too short to be a phase
  if (glitch) {
    ++p.glitchCount;
    if (p.glitches.size() < kGlitchesListed) {
      p.glitches.push_back(Glitch{p.lastEdge, w, p.level});
    }
  }
  if (glitch && e.driven) {
    // After a change between driven levels the phase before the pulse goes on; right after the
    // pin became an output, the level after it is the change that counts.
    p.pending = !p.pendingFromDriven;
    p.pendingFromDriven = true;
  } else if (p.pending && !glitch) {
    // Must run before the fields below are overwritten: settle() reads the level and time of the
    // earlier edge.
    p.settle();
  }
  if (!e.driven) {
    // A released pin drops its open phase uncounted, as its end is not a level change.
    p.pending = false;
    p.phaseOpen = false;
    p.lastRise.reset();
  } else if (!glitch) {
    p.pending = true;
    p.pendingFromDriven = p.driven;
  }
  p.driven = e.driven;
  p.level = e.high;
  p.lastEdge = e.time;
}

std::vector<PinSummary> PinActivity::summary(Picoseconds end) const {
  std::vector<PinSummary> result;
  for (auto const& [pin, state] : pins_) {
    // Works on a copy, so a summary taken in mid-run does not disturb later edges. The phase still
    // open at the end is not counted.
    Pin p = state;
    if (p.pending && end - p.lastEdge >= kGlitchWidth) {
      p.settle();
    }
    PinSummary s;
    s.pin = pin;
    s.edges = p.edges;
    s.high = p.high.stats();
    s.low = p.low.stats();
    s.period = p.period.stats();
    s.glitches = p.glitches;
    s.glitchCount = p.glitchCount;
    s.driven = p.driven;
    s.levelHigh = p.driven && p.level;
    result.push_back(s);
  }
  return result;
}

std::vector<PinSummary> summarisePins(std::vector<PinEdge> const& edges, Picoseconds end) {
  PinActivity activity;
  for (PinEdge const& e : edges) {
    activity.add(e);
  }
  return activity.summary(end);
}

}  // namespace vboard
