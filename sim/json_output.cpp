#include <sstream>

#include "fault_flags.h"
#include "report.h"

namespace vboard {

namespace {

// JSON times are whole nanoseconds, the timeline's precision.
uint64_t ns(Picoseconds time) { return time / 1000; }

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

// The summary and every kept event and pin edge, written at the end.
class JsonSink : public OutputSink {
 public:
  JsonSink(std::unique_ptr<OutputFile> file, Locator locate) : file_(std::move(file)), locate_(std::move(locate)) {}
  OutputFile* file() override { return file_.get(); }
  std::optional<std::string> finish(RunSummary const& summary, Board const& board) override {
    std::ostringstream text;
    writeJson(text, summary, board, locate_);
    file_->write(text.str());
    return std::nullopt;
  }

 private:
  std::unique_ptr<OutputFile> file_;
  Locator locate_;
};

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

std::unique_ptr<OutputSink> jsonSink(std::unique_ptr<OutputFile> file, Locator locate) {
  return std::make_unique<JsonSink>(std::move(file), std::move(locate));
}

}  // namespace vboard
