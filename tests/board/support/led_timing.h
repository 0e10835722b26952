#pragma once
// Reads the two LED rhythms off the board's pin history, in ticks: an edge belongs to the tick
// period in which the main loop noticed its timer, so a phase of n ticks is n periods long exactly,
// late only by the part of a period that the noticing pass took.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "board.h"

namespace led_timing {

constexpr uint8_t kPF6 = 86;
constexpr uint8_t kPF7 = 87;
constexpr vboard::Picoseconds kTick = vboard::milliseconds(1);

// When SysTick started counting: tick k ends at start + (k + 1) ms.
inline vboard::Picoseconds TickStart(vboard::Board const& board) {
  auto const& events = board.events();
  auto const started = std::find_if(events.begin(), events.end(),
                                    [](vboard::Event const& e) { return e.kind == vboard::EventKind::TickStarted; });
  EXPECT_NE(started, events.end()) << "the tick never started";
  return started == events.end() ? 0 : started->time;
}

struct Edge {
  uint64_t tick;                   // tick periods elapsed since the tick started
  vboard::Picoseconds lateness;    // how far into that period the edge came
  bool high;
};

// The level changes of a driven output pin, after its first configuration.
inline std::vector<Edge> Edges(vboard::Board const& board, uint8_t pin) {
  vboard::Picoseconds const start = TickStart(board);
  std::vector<Edge> edges;
  bool known = false, level = false;
  for (vboard::PinEdge const& e : board.pinEdges()) {
    if (e.pin != pin || !e.driven || e.time < start) {
      continue;
    }
    if (known && e.high != level) {
      edges.push_back(Edge{(e.time - start) / kTick, (e.time - start) % kTick, e.high});
    }
    known = true;
    level = e.high;
  }
  return edges;
}

// PF6: 900 ticks high, 100 ticks low, every cycle; each edge noticed within its tick period.
inline void ExpectFlasherRhythm(vboard::Board const& board, unsigned minimumCycles) {
  std::vector<Edge> const edges = Edges(board, kPF6);
  ASSERT_GE(edges.size(), 2u * minimumCycles) << "PF6 edges";
  for (size_t i = 1; i < edges.size(); ++i) {
    uint64_t const expected = edges[i].high ? 100 : 900;  // a rising edge ends a low phase
    EXPECT_EQ(edges[i].tick - edges[i - 1].tick, expected) << "PF6 phase ending at edge " << i;
    EXPECT_NE(edges[i].high, edges[i - 1].high);
  }
}

// PF7: one toggle every 50 ticks, each exactly 50 after the previous: no drift, however late a
// pass noticed the period.
inline void ExpectControllerRhythm(vboard::Board const& board, unsigned minimumToggles) {
  std::vector<Edge> const edges = Edges(board, kPF7);
  ASSERT_GE(edges.size(), minimumToggles) << "PF7 edges";
  for (size_t i = 1; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i].tick - edges[0].tick, 50 * i) << "PF7 toggle " << i;
  }
}

}  // namespace led_timing
