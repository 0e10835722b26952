#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "fault_flags.h"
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

// A width for people: "37 ns", "99.800125 ms".
std::string width(Picoseconds time) {
  return time < microseconds(1) ? std::to_string(time / 1000) + " ns" : formatTime(time);
}

// JSON times are whole nanoseconds, the timeline's precision.
uint64_t ns(Picoseconds time) { return time / 1000; }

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


char const* kindName(EventKind kind) {
  switch (kind) {
    case EventKind::Reset:
      return "reset";
    case EventKind::ClockTree:
      return "clock_tree";
    case EventKind::TickStarted:
      return "tick_start";
    case EventKind::Trap:
      return "trap";
    case EventKind::BoardError:
      return "board_error";
    case EventKind::Warning:
      return "warning";
    case EventKind::FlashStore:
      return "flash_store";
    case EventKind::Semihosting:
      return "semihosting_exit";
    case EventKind::Stall:
      return "stall";
  }
  return "warning";
}

char const* trapKindName(TrapKind kind) {
  switch (kind) {
    case TrapKind::AssertionFailure:
      return "assertion_failure";
    case TrapKind::AssertFunc:
      return "assert_func";
    case TrapKind::Exit:
      return "exit";
    case TrapKind::Exception:
      return "exception";
    case TrapKind::Lockup:
      return "lockup";
  }
  return "exception";
}

}  // namespace

std::string jsonString(std::string const& text) {
  std::string out = "\"";
  auto const continuation = [&](size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto const c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A well-formed sequence (no overlong forms, no surrogates, at most U+10FFFF) is copied.
      size_t const length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      bool valid = length > 0;
      for (size_t k = 1; valid && k < length; ++k) {
        valid = continuation(i + k);
      }
      if (valid && length >= 3) {
        auto const second = static_cast<unsigned char>(text[i + 1]);
        valid = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0) && !(c == 0xF0 && second < 0x90) &&
                !(c == 0xF4 && second >= 0x90);
      }
      if (valid) {
        out.append(text, i, length);
        i += length - 1;
      } else {
        out += "\\ufffd";
      }
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// Pins

void PinActivity::Widths::add(Picoseconds w) {
  ++total;
  constexpr size_t kDistinct = 1024;
  if (counts.size() >= kDistinct && !counts.count(w)) {
    auto above = counts.lower_bound(w);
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
    p.settle();
  }
  if (!e.driven) {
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

// ---------------------------------------------------------------------------------------------
// Traps

std::string CodeLocation::text() const {
  std::string place = file.empty() ? "" : file + ":" + std::to_string(line);
  return function.empty() ? place : place.empty() ? function : function + " at " + place;
}

namespace {

// An assertion's file text ("../src/sysinit") names the file its call lies in, less the
// extension; the line is the assertion's own (a compiler may share one call between several).
CodeLocation assertionPlace(Trap const& t, CodeLocation place) {
  std::string text = t.file;
  while (text.rfind("../", 0) == 0 || text.rfind("./", 0) == 0) {
    text.erase(0, text.find('/') + 1);
  }
  std::string const stem = place.file.substr(0, place.file.rfind('.'));
  if (!text.empty() && stem.size() >= text.size() && stem.compare(stem.size() - text.size(), text.size(), text) == 0) {
    place.line = t.line;
  }
  return place;
}

}  // namespace

std::vector<std::string> trapDetails(Trap const& t, Locator const& locate) {
  std::vector<std::string> lines;
  std::string where;
  if (t.returnAddress && t.kind == TrapKind::Exception) {
    where = locate(t.returnAddress & ~1u).text();
  } else if (t.returnAddress && t.kind != TrapKind::Lockup) {
    CodeLocation const call = locate((t.returnAddress & ~1u) - 1);  // inside the call instruction
    where = (t.kind == TrapKind::Exit ? call : assertionPlace(t, call)).text();
  }
  if (t.kind == TrapKind::Exception) {
    lines.push_back("return address " + hex32(t.returnAddress) + (where.empty() ? "" : " in " + where));
    if (t.cfsr) {
      std::vector<FaultFlag> const flags = flagsIn(t.cfsr, cfsr::kAll);
      std::string line = "CFSR " + hex32(t.cfsr) + ":";
      if (!flags.empty()) {
        line += std::string(" ") + cfsr::faultClass(flags.front().bit) + " fault";
      }
      for (FaultFlag const& f : flags) {
        line += std::string(", ") + f.name + " (" + f.meaning + ")";
      }
      lines.push_back(line);
    }
    if (t.hfsr) {
      std::string line = "HFSR " + hex32(t.hfsr) + ":";
      for (FaultFlag const& f : flagsIn(t.hfsr, hfsr::kAll)) {
        line += std::string(" ") + f.name + " (" + f.meaning + ")";
      }
      lines.push_back(line);
    }
    if (t.faultAddress) {
      lines.push_back("faulting address " + hex32(*t.faultAddress));
    }
  } else if (t.kind != TrapKind::Lockup && !where.empty()) {
    lines.push_back("called from " + where);
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Timeline

Timeline::Timeline(std::ostream& out, Locator locate) : out_(out), locate_(std::move(locate)) {}

void Timeline::event(Event const& event) {
  char const* tag = event.kind == EventKind::BoardError ? "BOARD ERROR: "
                    : event.kind == EventKind::Warning  ? "warning: "
                    : event.kind == EventKind::Trap     ? "TRAP: "
                    : event.kind == EventKind::Stall    ? "STALL: "
                                                        : "";
  out_ << stamp(event.time) << ' ' << tag << event.text << '\n';
  if (event.trap) {
    for (std::string const& line : trapDetails(*event.trap, locate_)) {
      out_ << std::string(19, ' ') << "      " << line << '\n';
    }
  }
}

void Timeline::edge(PinEdge const& edge) {
  uint64_t& lines = edgeLines_[edge.pin];
  if (++lines > kTimelineEdges) {
    if (lines == kTimelineEdges + 1) {
      out_ << stamp(edge.time) << ' ' << pinName(edge.pin) << ": further edges are left out here (" << kTimelineEdges
           << " listed); the summary counts them and the VCD holds them\n";
    }
    return;
  }
  out_ << stamp(edge.time) << ' ' << pinName(edge.pin) << ' '
       << (edge.driven ? (edge.high ? "high" : "low") : "released (no longer an output)") << '\n';
}

void Timeline::finish(Board const& board) {
  for (Event const& e : board.events()) {
    if (e.repeats) {
      out_ << stamp(e.lastTime) << " (repeated " << e.repeats << " more times since " << formatTime(e.time) << ") "
           << e.text << '\n';
    }
  }
  if (board.eventsDropped()) {
    out_ << stamp(board.now()) << ' ' << board.eventsDropped()
         << " further distinct events not recorded (the board keeps " << kEventHistoryLimit << ")\n";
  }
}

// ---------------------------------------------------------------------------------------------
// Summary

namespace {

std::string phaseText(char const* name, PhaseStats const& s) {
  if (!s.count) {
    return std::string(name) + " none complete";
  }
  if (s.min == s.max) {
    return std::string(name) + " " + number(static_cast<double>(s.min) / 1e9, 3) + " ms";
  }
  return std::string(name) + " " + number(static_cast<double>(s.min) / 1e9, 3) + "/" +
         number(static_cast<double>(s.median) / 1e9, 3) + "/" + number(static_cast<double>(s.max) / 1e9, 3) + " ms";
}

}  // namespace

void writeSummary(std::ostream& out, RunSummary const& s) {
  out << "\nsummary of " << s.image << "\n";
  out << "  ended:         " << s.ending.text << " after " << formatTime(s.duration) << "\n";
  out << "  clocks:        SYSCLK " << formatFrequency(s.clocks.sysclk) << " (" << clockSourceName(s.clocks.source)
      << "), HCLK " << formatFrequency(s.clocks.hclk) << ", PCLK1 " << formatFrequency(s.clocks.pclk1) << ", PCLK2 "
      << formatFrequency(s.clocks.pclk2) << "\n";
  out << "  tick:          ";
  if (s.ticks) {
    out << s.ticks << " SysTick interrupts, " << number(s.tickRateHz, 1) << " per second\n";
  } else {
    out << "none\n";
  }
  if (!s.pins.empty()) {
    out << "  pins:          phases as min/median/max where they differ; pulses under 1 us are glitches\n";
  }
  for (PinSummary const& pin : s.pins) {
    out << "  " << pinName(pin.pin) << ":" << std::string(pinName(pin.pin).size() < 4 ? 10 : 9, ' ') << pin.edges
        << " edges, " << phaseText("high", pin.high) << ", " << phaseText("low", pin.low) << ", "
        << phaseText("period", pin.period) << ", now " << (pin.driven ? (pin.levelHigh ? "high" : "low") : "released")
        << "\n";
    if (pin.glitchCount) {
      out << "                 " << pin.glitchCount << (pin.glitchCount == 1 ? " glitch:" : " glitches:");
      for (Glitch const& g : pin.glitches) {
        out << ' ' << width(g.width) << ' ' << (g.high ? "high" : "low") << " at " << formatTime(g.time)
            << (&g == &pin.glitches.back() ? "" : ",");
      }
      if (pin.glitchCount > pin.glitches.size()) {
        out << " (the first " << pin.glitches.size() << " listed)";
      }
      out << "\n";
    }
  }
  out << "  instructions:  " << s.instructions << " in " << s.cycles << " cycles, "
      << number(s.instructions ? static_cast<double>(s.cycles) / static_cast<double>(s.instructions) : 0, 3)
      << " cycles per instruction\n";
  out << "  main stack:    " << s.peakStackBytes << " bytes at its deepest\n";
  if (s.boardErrors) {
    out << "  board errors:  " << s.boardErrors << "\n";
  }
  if (s.stall) {
    out << "  stall:         " << s.stall->description << "\n";
  }
}

// ---------------------------------------------------------------------------------------------
// JSON

namespace {

std::string phaseJson(PhaseStats const& s) {
  return "{\"count\": " + std::to_string(s.count) + ", \"min_ns\": " + std::to_string(ns(s.min)) +
         ", \"median_ns\": " + std::to_string(ns(s.median)) + ", \"max_ns\": " + std::to_string(ns(s.max)) + "}";
}

std::string clocksJson(ClockTree const& c) {
  return std::string("{\"source\": \"") + clockSourceName(c.source) + "\", \"sysclk_hz\": " + std::to_string(c.sysclk) +
         ", \"hclk_hz\": " + std::to_string(c.hclk) + ", \"pclk1_hz\": " + std::to_string(c.pclk1) +
         ", \"pclk2_hz\": " + std::to_string(c.pclk2) + "}";
}

std::string trapJson(Trap const& t, Locator const& locate) {
  std::string out = std::string("{\"kind\": \"") + trapKindName(t.kind) +
                    "\", \"time_ns\": " + std::to_string(ns(t.time)) + ", \"pc\": " + std::to_string(t.pc) +
                    ", \"text\": " + jsonString(t.description);
  switch (t.kind) {
    case TrapKind::AssertionFailure:
    case TrapKind::AssertFunc:
      out += ", \"file\": " + jsonString(t.file) + ", \"line\": " + std::to_string(t.line);
      if (t.kind == TrapKind::AssertFunc) {
        out += ", \"function\": " + jsonString(t.function) + ", \"expression\": " + jsonString(t.expression);
      }
      break;
    case TrapKind::Exit:
      out += ", \"status\": " + std::to_string(t.status);
      break;
    case TrapKind::Exception: {
      out += ", \"exception\": " + std::to_string(t.exception) + ", \"handler\": " + jsonString(t.handler) +
             ", \"cfsr\": " + std::to_string(t.cfsr) + ", \"hfsr\": " + std::to_string(t.hfsr) + ", \"fault_flags\": [";
      bool first = true;
      for (FaultFlag const& f : flagsIn(t.cfsr, cfsr::kAll)) {
        out += std::string(first ? "" : ", ") + "\"" + f.name + "\"";
        first = false;
      }
      for (FaultFlag const& f : flagsIn(t.hfsr, hfsr::kAll)) {
        out += std::string(first ? "" : ", ") + "\"" + f.name + "\"";
        first = false;
      }
      out += "]";
      if (t.faultAddress) {
        out += ", \"fault_address\": " + std::to_string(*t.faultAddress);
      }
      break;
    }
    case TrapKind::Lockup:
      break;
  }
  if (t.kind != TrapKind::Lockup && t.returnAddress) {
    out += ", \"return_address\": " + std::to_string(t.returnAddress) +
           ", \"return_location\": " + jsonString(locate(t.returnAddress & ~1u).text());
  }
  return out + "}";
}

std::string stallJson(Stall const& s) {
  std::string out = "{\"since_ns\": " + std::to_string(ns(s.since)) +
                    ", \"detected_ns\": " + std::to_string(ns(s.detected)) + ", \"pc\": " + std::to_string(s.pc) +
                    ", \"address\": " + std::to_string(s.address) + ", \"register\": " + jsonString(s.reg);
  if (s.bits) {
    out += ", \"bits\": " + std::to_string(*s.bits);
  }
  out += ", \"function\": " + jsonString(s.function);
  if (!s.source.empty()) {
    out += ", \"source\": " + jsonString(s.source);
  }
  if (!s.caller.empty()) {
    out += ", \"caller\": " + jsonString(s.caller);
    if (!s.callerSource.empty()) {
      out += ", \"caller_source\": " + jsonString(s.callerSource);
    }
  }
  return out + ", \"text\": " + jsonString(s.description) + "}";
}

char const* endingName(Ending::Reason reason) {
  switch (reason) {
    case Ending::Reason::Trap:
      return "trap";
    case Ending::Reason::Lockup:
      return "lockup";
    case Ending::Reason::Exit:
      return "semihosting_exit";
    case Ending::Reason::Interrupted:
      return "interrupted";
    case Ending::Reason::Stall:
      return "stall";
    case Ending::Reason::TimeLimit:
      return "time_limit";
  }
  return "time_limit";
}

}  // namespace

void writeJson(std::ostream& out, RunSummary const& s, Board const& board, Locator const& locate) {
  out << "{\n  \"format\": \"vboard-run\",\n  \"version\": " << kJsonVersion << ",\n  \"time_unit\": \"ns\",\n";
  out << "  \"image\": " << jsonString(s.image) << ",\n";
  out << "  \"ended\": {\"reason\": \"" << endingName(s.ending.reason) << "\", \"text\": " << jsonString(s.ending.text);
  if (s.ending.status) {
    out << ", \"status\": " << *s.ending.status;
  }
  if (s.ending.trap) {
    out << ", \"trap\": " << trapJson(*s.ending.trap, locate);
  }
  out << "},\n";
  out << "  \"duration_ns\": " << ns(s.duration) << ",\n";
  out << "  \"instructions\": " << s.instructions << ",\n";
  out << "  \"cycles\": " << s.cycles << ",\n";
  out << "  \"clocks\": " << clocksJson(s.clocks) << ",\n";
  out << "  \"tick\": {\"interrupts\": " << s.ticks << ", \"rate_hz\": " << number(s.tickRateHz, 3);
  if (s.tickStart) {
    out << ", \"start_ns\": " << ns(*s.tickStart);
  }
  out << "},\n";
  out << "  \"pins\": [";
  for (size_t i = 0; i < s.pins.size(); ++i) {
    PinSummary const& p = s.pins[i];
    out << (i ? ",\n" : "\n") << "    {\"pin\": \"" << pinName(p.pin) << "\", \"edges\": " << p.edges
        << ", \"high\": " << phaseJson(p.high) << ", \"low\": " << phaseJson(p.low)
        << ", \"period\": " << phaseJson(p.period) << ", \"level\": \""
        << (p.driven ? (p.levelHigh ? "high" : "low") : "released") << "\", \"glitch_count\": " << p.glitchCount
        << ", \"glitches\": [";
    for (size_t g = 0; g < p.glitches.size(); ++g) {
      out << (g ? ", " : "") << "{\"time_ns\": " << ns(p.glitches[g].time)
          << ", \"width_ns\": " << ns(p.glitches[g].width) << ", \"level\": \"" << (p.glitches[g].high ? "high" : "low")
          << "\"}";
    }
    out << "]}";
  }
  out << (s.pins.empty() ? "],\n" : "\n  ],\n");
  out << "  \"peak_stack_bytes\": " << s.peakStackBytes << ",\n";
  out << "  \"board_errors\": " << s.boardErrors << ",\n";
  out << "  \"events_not_recorded\": " << board.eventsDropped() << ",\n";
  out << "  \"edges_not_recorded\": " << board.edgesDropped() << ",\n";
  // Events and pin edges in one list, in time order (an event before an edge at the same time).
  if (s.stall) {
    out << "  \"stall\": " << stallJson(*s.stall) << ",\n";
  }
  out << "  \"events\": [";
  auto const& events = board.events();
  auto const& edges = board.pinEdges();
  size_t e = 0, p = 0;
  bool first = true;
  while (e < events.size() || p < edges.size()) {
    out << (first ? "\n" : ",\n") << "    {";
    first = false;
    if (p >= edges.size() || (e < events.size() && events[e].time <= edges[p].time)) {
      Event const& event = events[e++];
      out << "\"time_ns\": " << ns(event.time) << ", \"kind\": \"" << kindName(event.kind)
          << "\", \"text\": " << jsonString(event.text);
      if (event.clocks) {
        out << ", \"clocks\": " << clocksJson(*event.clocks);
      }
      if (event.trap) {
        out << ", \"trap\": " << trapJson(*event.trap, locate);
      }
      if (event.stall) {
        out << ", \"stall\": " << stallJson(*event.stall);
      }
      if (event.repeats) {
        out << ", \"repeats\": " << event.repeats << ", \"last_time_ns\": " << ns(event.lastTime);
      }
    } else {
      PinEdge const& edge = edges[p++];
      out << "\"time_ns\": " << ns(edge.time) << ", \"kind\": \"pin\", \"pin\": \"" << pinName(edge.pin)
          << "\", \"level\": \"" << (edge.driven ? (edge.high ? "high" : "low") : "released") << "\"";
    }
    out << "}";
  }
  out << (first ? "]\n}\n" : "\n  ]\n}\n");
}

// ---------------------------------------------------------------------------------------------
// VCD

std::string timescaleName(Picoseconds timescale) {
  static char const* const units[] = {"ps", "ns", "us", "ms", "s"};
  unsigned unit = 0;
  while (unit < 4 && timescale % 1000 == 0) {
    timescale /= 1000;
    ++unit;
  }
  return std::to_string(timescale) + units[unit];
}

VcdStream::VcdStream(Picoseconds timescale) : timescale_(timescale), body_(std::tmpfile()), failed_(!body_) {}

VcdStream::~VcdStream() {
  if (body_) {
    std::fclose(body_);
  }
}

std::string VcdStream::id(uint8_t pin) {
  auto found = ids_.find(pin);
  if (found == ids_.end()) {
    // Identifiers from the printable range, in order of first appearance: one character for the
    // first 94 pins, two after.
    size_t const n = ids_.size();
    std::string name(1, static_cast<char>('!' + n % 94));
    if (n >= 94) {
      name += static_cast<char>('!' + n / 94);
    }
    found = ids_.emplace(pin, name).first;
  }
  return found->second;
}

void VcdStream::edge(PinEdge const& e) {
  if (failed_) {
    return;
  }
  uint64_t const at = e.time / timescale_;
  std::string line;
  if (!lastStamp_ || at != *lastStamp_) {
    line = "#" + std::to_string(at) + "\n";
    lastStamp_ = at;
  }
  line += (e.driven ? (e.high ? '1' : '0') : 'z');
  line += id(e.pin) + "\n";
  failed_ = std::fwrite(line.data(), 1, line.size(), body_) != line.size();
}

bool VcdStream::finish(std::FILE* out, Picoseconds end) {
  if (failed_ || std::fflush(body_) != 0 || std::fseek(body_, 0, SEEK_SET) != 0) {
    return false;
  }
  // Pins in pin order, whatever order their identifiers were given in.
  std::string header =
      "$version vboard $end\n$timescale " + timescaleName(timescale_) + " $end\n$scope module board $end\n";
  for (auto const& [pin, name] : ids_) {
    header += "$var wire 1 " + name + " " + pinName(pin) + " $end\n";
  }
  header += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (auto const& [pin, name] : ids_) {
    header += "z" + name + "\n";
  }
  header += "$end\n";
  std::fwrite(header.data(), 1, header.size(), out);
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, body_)) > 0) {
    std::fwrite(buffer, 1, n, out);
  }
  if (std::ferror(body_)) {
    return false;
  }
  std::string const tail = "#" + std::to_string(end / timescale_) + "\n";
  std::fwrite(tail.data(), 1, tail.size(), out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// SVG, MMIO trace, speed

void writeSvg(std::ostream& out, std::vector<PinEdge> const& edges, Picoseconds end, uint64_t edgesLeftOut) {
  std::vector<uint8_t> const pins = pinsOf(edges);
  double const left = 70, width = 900, lane = 50, top = 30;
  double const height = top + lane * static_cast<double>(pins.size()) + 40 + (edgesLeftOut ? 20 : 0);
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
    out << ' ' << x(edges.empty() || !edgesLeftOut ? end : edges.back().time) << ',' << level << "\"/>\n";
  }
  if (edgesLeftOut) {
    out << "<text x=\"" << left << "\" y=\"" << axis + 35 << "\">" << edgesLeftOut
        << " later edges not drawn (the board keeps the first " << kEdgeHistoryLimit << ")</text>\n";
  }
  out << "</svg>\n";
}

void writeMmioTraceHeader(std::FILE* out) {
  std::fputs("# time, access, address, register, value, size, instruction\n", out);
}

void writeMmioAccess(std::FILE* out, MmioAccess const& a) {
  std::fprintf(out, "%s %c %s %s %s %d pc %s\n", stamp(a.time).c_str(), a.write ? 'W' : 'R', hex32(a.address).c_str(),
               a.reg.empty() ? "-" : a.reg.c_str(), hex32(a.value).c_str(), static_cast<int>(a.size),
               hex32(a.pc).c_str());
}

void writeSpeed(std::ostream& out, RunSummary const& s) {
  double const host = std::max(s.hostSeconds, 1e-9);
  out << "vboard: " << s.instructions << " instructions in " << number(s.hostSeconds, 3)
      << " s: " << number(static_cast<double>(s.instructions) / host / 1e6, 1)
      << " M per host second, simulated/wall time " << number(static_cast<double>(s.duration) / 1e12 / host, 2) << "\n";
}

}  // namespace vboard
