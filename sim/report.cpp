#include "report.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "services.h"

namespace vboard {

namespace {

std::string stamp(Picoseconds time) {
  char text[40];
  std::snprintf(text, sizeof text, "[%16s]", formatTime(time).c_str());
  return text;
}

std::string number(double value, int decimals) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string jsonString(std::string const& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

char const* sourceName(ClockSource source) {
  switch (source) {
    case ClockSource::Hse: return "HSE";
    case ClockSource::Pll: return "PLL";
    default: return "HSI";
  }
}

std::vector<uint8_t> pinsOf(std::vector<PinEdge> const& edges) {
  std::vector<uint8_t> pins;
  for (PinEdge const& e : edges) {
    if (std::find(pins.begin(), pins.end(), e.pin) == pins.end()) {
      pins.push_back(e.pin);
    }
  }
  std::sort(pins.begin(), pins.end());
  return pins;
}

}  // namespace

std::vector<PinSummary> summarisePins(std::vector<PinEdge> const& edges) {
  std::vector<PinSummary> result;
  for (uint8_t pin : pinsOf(edges)) {
    PinSummary s;
    s.pin = pin;
    double high = 0, low = 0, period = 0;
    unsigned highs = 0, lows = 0, periods = 0;
    std::optional<PinEdge> previous;
    bool risen = false;
    Picoseconds lastRise = 0;
    for (PinEdge const& e : edges) {
      if (e.pin != pin) {
        continue;
      }
      ++s.edges;
      if (previous && previous->driven && e.driven && previous->high != e.high) {
        double const ms = static_cast<double>(e.time - previous->time) / 1e9;
        if (previous->high) {
          high += ms;
          ++highs;
        } else {
          low += ms;
          ++lows;
        }
      }
      if (e.driven && e.high && previous && previous->driven && !previous->high) {
        if (risen) {
          period += static_cast<double>(e.time - lastRise) / 1e9;
          ++periods;
        }
        risen = true;
        lastRise = e.time;
      }
      if (!e.driven) {
        risen = false;
      }
      previous = e;
    }
    s.highMs = highs ? high / highs : 0;
    s.lowMs = lows ? low / lows : 0;
    s.periodMs = periods ? period / periods : 0;
    s.high = previous && previous->driven && previous->high;
    result.push_back(s);
  }
  return result;
}

void writeTimeline(std::ostream& out, Board const& board) {
  auto const& events = board.events();
  auto const& edges = board.pinEdges();
  size_t e = 0, p = 0;
  while (e < events.size() || p < edges.size()) {
    if (p >= edges.size() || (e < events.size() && events[e].time <= edges[p].time)) {
      Event const& event = events[e++];
      char const* tag = event.kind == EventKind::BoardError ? "BOARD ERROR: "
                        : event.kind == EventKind::Warning ? "warning: "
                        : event.kind == EventKind::Trap    ? "TRAP: "
                        : event.kind == EventKind::Stall   ? "STALL: "
                                                           : "";
      out << stamp(event.time) << ' ' << tag << event.text << '\n';
    } else {
      PinEdge const& edge = edges[p++];
      out << stamp(edge.time) << ' ' << pinName(edge.pin) << ' '
          << (edge.driven ? (edge.high ? "high" : "low") : "released (no longer an output)") << '\n';
    }
  }
}

void writeSummary(std::ostream& out, RunSummary const& s) {
  out << "\nsummary of " << s.image << "\n";
  out << "  ended:         " << s.ending << " after " << formatTime(s.duration) << "\n";
  out << "  clocks:        SYSCLK " << formatFrequency(s.clocks.sysclk) << " (" << sourceName(s.clocks.source)
      << "), HCLK " << formatFrequency(s.clocks.hclk) << ", PCLK1 " << formatFrequency(s.clocks.pclk1) << ", PCLK2 "
      << formatFrequency(s.clocks.pclk2) << "\n";
  out << "  tick:          ";
  if (s.ticks) {
    out << s.ticks << " SysTick interrupts, " << number(s.tickRateHz, 1) << " per second\n";
  } else {
    out << "none\n";
  }
  for (PinSummary const& pin : s.pins) {
    out << "  " << pinName(pin.pin) << ":" << std::string(pinName(pin.pin).size() < 4 ? 10 : 9, ' ') << pin.edges
        << " edges, high " << number(pin.highMs, 3) << " ms, low " << number(pin.lowMs, 3) << " ms, period "
        << number(pin.periodMs, 3) << " ms, now " << (pin.high ? "high" : "low") << "\n";
  }
  out << "  instructions:  " << s.instructions << " in " << s.cycles << " cycles, "
      << number(s.instructions ? static_cast<double>(s.cycles) / static_cast<double>(s.instructions) : 0, 3)
      << " cycles per instruction\n";
  out << "  main stack:    " << s.peakStackBytes << " bytes at its deepest\n";
  if (s.boardErrors) {
    out << "  board errors:  " << s.boardErrors << "\n";
  }
  if (!s.stall.empty()) {
    out << "  stall:         " << s.stall << "\n";
  }
}

void writeJson(std::ostream& out, RunSummary const& s, Board const& board) {
  out << "{\n  \"image\": " << jsonString(s.image) << ",\n";
  out << "  \"ended\": " << jsonString(s.ending) << ",\n";
  out << "  \"simulated_seconds\": " << number(static_cast<double>(s.duration) / 1e12, 9) << ",\n";
  out << "  \"instructions\": " << s.instructions << ",\n";
  out << "  \"cycles\": " << s.cycles << ",\n";
  out << "  \"clocks\": {\"source\": \"" << sourceName(s.clocks.source) << "\", \"sysclk\": " << s.clocks.sysclk
      << ", \"hclk\": " << s.clocks.hclk << ", \"pclk1\": " << s.clocks.pclk1 << ", \"pclk2\": " << s.clocks.pclk2
      << "},\n";
  out << "  \"tick\": {\"interrupts\": " << s.ticks << ", \"rate_hz\": " << number(s.tickRateHz, 3) << "},\n";
  out << "  \"pins\": [";
  for (size_t i = 0; i < s.pins.size(); ++i) {
    PinSummary const& p = s.pins[i];
    out << (i ? ",\n" : "\n") << "    {\"pin\": \"" << pinName(p.pin) << "\", \"edges\": " << p.edges
        << ", \"high_ms\": " << number(p.highMs, 6) << ", \"low_ms\": " << number(p.lowMs, 6)
        << ", \"period_ms\": " << number(p.periodMs, 6) << ", \"high\": " << (p.high ? "true" : "false") << "}";
  }
  out << (s.pins.empty() ? "],\n" : "\n  ],\n");
  out << "  \"peak_stack_bytes\": " << s.peakStackBytes << ",\n";
  out << "  \"board_errors\": " << s.boardErrors << ",\n";
  if (!s.stall.empty()) {
    out << "  \"stall\": " << jsonString(s.stall) << ",\n";
  }
  out << "  \"events\": [";
  auto const& events = board.events();
  for (size_t i = 0; i < events.size(); ++i) {
    out << (i ? ",\n" : "\n") << "    {\"time_s\": " << number(static_cast<double>(events[i].time) / 1e12, 9)
        << ", \"text\": " << jsonString(events[i].text) << "}";
  }
  out << (events.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

void writeVcd(std::ostream& out, std::vector<PinEdge> const& edges, Picoseconds end) {
  std::vector<uint8_t> const pins = pinsOf(edges);
  std::map<uint8_t, std::string> ids;
  out << "$version vboard $end\n$timescale 1ns $end\n$scope module board $end\n";
  for (size_t i = 0; i < pins.size(); ++i) {
    ids[pins[i]] = std::string(1, static_cast<char>('!' + i));
    out << "$var wire 1 " << ids[pins[i]] << ' ' << pinName(pins[i]) << " $end\n";
  }
  out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (uint8_t pin : pins) {
    out << 'z' << ids[pin] << '\n';
  }
  out << "$end\n";
  uint64_t last = 0;
  for (PinEdge const& e : edges) {
    uint64_t const ns = e.time / 1000;
    if (ns != last) {
      out << '#' << ns << '\n';
      last = ns;
    }
    out << (e.driven ? (e.high ? '1' : '0') : 'z') << ids[e.pin] << '\n';
  }
  out << '#' << end / 1000 << '\n';
}

void writeSvg(std::ostream& out, std::vector<PinEdge> const& edges, Picoseconds end) {
  std::vector<uint8_t> const pins = pinsOf(edges);
  double const left = 70, width = 900, lane = 50, top = 30;
  double const height = top + lane * static_cast<double>(pins.size()) + 40;
  double const seconds = std::max(static_cast<double>(end) / 1e12, 1e-9);
  auto const x = [&](Picoseconds t) { return left + width * (static_cast<double>(t) / 1e12) / seconds; };
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << left + width + 30 << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // Time axis with ten divisions.
  double const axis = top + lane * static_cast<double>(pins.size()) + 5;
  for (int i = 0; i <= 10; ++i) {
    double const t = seconds * i / 10;
    double const px = left + width * i / 10;
    out << "<line x1=\"" << px << "\" y1=\"" << top - 10 << "\" x2=\"" << px << "\" y2=\"" << axis
        << "\" stroke=\"#ddd\"/>\n";
    out << "<text x=\"" << px << "\" y=\"" << axis + 15 << "\" text-anchor=\"middle\">"
        << (seconds >= 1 ? number(t, 2) + " s" : number(t * 1e3, 2) + " ms") << "</text>\n";
  }
  for (size_t i = 0; i < pins.size(); ++i) {
    double const high = top + lane * static_cast<double>(i) + 5, low = high + lane - 20;
    out << "<text x=\"10\" y=\"" << (high + low) / 2 + 4 << "\">" << pinName(pins[i]) << "</text>\n";
    out << "<polyline fill=\"none\" stroke=\"#0a6\" stroke-width=\"1.5\" points=\"";
    double level = (high + low) / 2;  // not driven
    out << left << ',' << level;
    for (PinEdge const& e : edges) {
      if (e.pin != pins[i]) {
        continue;
      }
      double const next = e.driven ? (e.high ? high : low) : (high + low) / 2;
      out << ' ' << x(e.time) << ',' << level << ' ' << x(e.time) << ',' << next;
      level = next;
    }
    out << ' ' << x(end) << ',' << level << "\"/>\n";
  }
  out << "</svg>\n";
}

void writeSpeed(std::ostream& out, RunSummary const& s) {
  double const host = std::max(s.hostSeconds, 1e-9);
  out << "vboard: " << s.instructions << " instructions in " << number(s.hostSeconds, 3) << " s: "
      << number(static_cast<double>(s.instructions) / host / 1e6, 1) << " M per host second, simulated/wall time "
      << number(static_cast<double>(s.duration) / 1e12 / host, 2) << "\n";
}

void writeMmioTrace(std::ostream& out, Board const& board) {
  out << "# time, access, address, register, value, size, instruction\n";
  for (MmioAccess const& a : board.mmioLog()) {
    out << stamp(a.time) << ' ' << (a.write ? 'W' : 'R') << ' ' << hex32(a.address) << ' '
        << (a.reg.empty() ? std::string("-") : a.reg) << ' ' << hex32(a.value) << ' ' << static_cast<int>(a.size)
        << " pc " << hex32(a.pc) << '\n';
  }
  if (board.mmioLogDropped()) {
    out << "# " << board.mmioLogDropped() << " further accesses not recorded\n";
  }
}

}  // namespace vboard
