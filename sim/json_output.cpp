/*
 * Writes a finished run as one JSON document: the run's identity and options, how it ended,
 * clocks, tick, pins and serial output, then a single timeline. writeJson passes one JsonWriter
 * through helpers that each write a complete object, so inside an object the caller writes the key
 * first. Optional parts are left out when absent. The sink produces all of this in finish(), and
 * jsonString supplies the escaping that the writer applies to names and texts.
 */
#include <ostream>

#include "fault_flags.h"
#include "json_writer.h"
#include "report.h"

namespace vboard {

namespace {

// JSON times are whole nanoseconds, the timeline's precision.
uint64_t ns(Picoseconds time) { return time / 1000; }

// Readers of the JSON match on these names, so changing one changes the format. The return after
// the switch serves only a value that no case covers.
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


// The division in ns() drops the remainder, so a minimum of 1999 ps is written as 1.
void writePhase(JsonWriter& w, PhaseStats const& s) {
  w.beginObject();
  w.member("count", s.count);
  w.member("min_ns", ns(s.min));
  w.member("median_ns", ns(s.median));
  w.member("max_ns", ns(s.max));
  w.endObject();
}

void writeClocks(JsonWriter& w, ClockTree const& c) {
  w.beginObject();
  w.member("source", clockSourceName(c.source));
  w.member("sysclk_hz", c.sysclk);
  w.member("hclk_hz", c.hclk);
  w.member("pclk1_hz", c.pclk1);
  w.member("pclk2_hz", c.pclk2);
  w.endObject();
}

// `kind` tells a reader which members follow, since each kind of trap adds its own. The leading
// four and the return address are shared, though a lockup never has the latter.
void writeTrap(JsonWriter& w, Trap const& t, Locator const& locate) {
  w.beginObject();
  w.member("kind", trapKindName(t.kind));
  w.member("time_ns", ns(t.time));
  w.member("pc", t.pc);
  w.member("text", t.description);
  switch (t.kind) {
    case TrapKind::AssertionFailure:
    case TrapKind::AssertFunc:
      w.member("file", t.file);
      w.member("line", t.line);
      if (t.kind == TrapKind::AssertFunc) {
        w.member("function", t.function);
        w.member("expression", t.expression);
      }
      break;
    case TrapKind::Exit:
      w.member("status", t.status);
      break;
    case TrapKind::Exception:
      w.member("exception", t.exception);
      w.member("handler", t.handler);
      w.member("cfsr", t.cfsr);
      w.member("hfsr", t.hfsr);
      // One array holds the names of the bits set in both registers, CFSR's first; the raw values
      // stand beside it.
      w.key("fault_flags");
      w.beginArray();
      for (FaultFlag const& f : flagsIn(t.cfsr, cfsr::kAll)) {
        w.value(f.name);
      }
      for (FaultFlag const& f : flagsIn(t.hfsr, hfsr::kAll)) {
        w.value(f.name);
      }
      w.endArray();
      // Tested for presence, not for zero, so a fault at address 0 is still reported.
      if (t.faultAddress) {
        w.member("fault_address", *t.faultAddress);
      }
      break;
    case TrapKind::Lockup:
      break;
  }
  // Zero means that no return address is known. Bit 0 is the Thumb state, not part of the
  // location: 0x08000123 is written as it is but looked up at 0x08000122.
  if (t.kind != TrapKind::Lockup && t.returnAddress) {
    w.member("return_address", t.returnAddress);
    w.member("return_location", locate(t.returnAddress & ~1u).text());
  }
  w.endObject();
}

void writeStall(JsonWriter& w, Stall const& s) {
  w.beginObject();
  w.member("since_ns", ns(s.since));
  w.member("detected_ns", ns(s.detected));
  w.member("pc", s.pc);
  w.member("address", s.address);
  w.member("register", s.reg);
  // `bits` is optional, so this tests whether it is there; a value of 0 would be written.
  if (s.bits) {
    w.member("bits", *s.bits);
  }
  w.member("function", s.function);
  if (!s.source.empty()) {
    w.member("source", s.source);
  }
  // The caller's source is written only together with a caller, never alone.
  if (!s.caller.empty()) {
    w.member("caller", s.caller);
    if (!s.callerSource.empty()) {
      w.member("caller_source", s.callerSource);
    }
  }
  w.member("text", s.description);
  w.endObject();
}

// A pin that is not driven is "released" whatever `high` says.
char const* levelName(bool driven, bool high) { return driven ? (high ? "high" : "low") : "released"; }

// Exit is "semihosting_exit" here, while a trap of kind Exit is "exit"; a reader can tell the two
// apart.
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

void writeOptions(JsonWriter& w, Options const& o) {
  w.beginObject(JsonWriter::Layout::Lines);
  w.key("arguments");
  w.beginArray();
  for (std::string const& argument : o.arguments) {
    w.value(argument);
  }
  w.endArray();
  w.member("time_ns", ns(o.duration));
  w.key("faults");
  w.beginArray();
  for (OscillatorFault const fault : o.board.faults) {
    w.value(faultName(fault));
  }
  w.endArray();
  w.key("stuck");
  w.beginArray();
  for (StuckBit const& b : o.board.stuck) {
    // Gives the form that the --stuck error message uses: bit 17 of register CR in RCC, held low,
    // becomes "RCC.CR:17=0".
    w.value(b.peripheral + "." + b.reg + ":" + std::to_string(b.bit) + "=" + (b.level ? "1" : "0"));
  }
  w.endArray();
  w.member("keep_running", o.keepRunning);
  w.member("stop_at_stall", o.board.stopAtStall);
  w.endObject();
}

// What the firmware sent on USART6: as text (stray bytes as U+FFFD) and byte for byte in hex.
void writeSerial(JsonWriter& w, Board const& board) {
  // The raw bytes are joined before anything is escaped, so a UTF-8 character sent as several
  // bytes comes out whole. Only `hex` is exact for stray bytes.
  std::string text, hex;
  for (SerialByte const& sent : board.serialOutput()) {
    // Two digits and the terminating zero; 0x0A gives "0a", so each byte takes exactly two
    // characters.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", sent.byte);
    text += static_cast<char>(sent.byte);
    hex += digits;
  }
  w.beginObject(JsonWriter::Layout::Lines);
  // Counts the recorded bytes only; those past the history's limit are in the next member.
  w.member("bytes", static_cast<uint64_t>(board.serialOutput().size()));
  w.member("bytes_not_recorded", board.serialDropped());
  w.member("text", text);
  w.member("hex", hex);
  w.endObject();
}

// The order of the calls is the order of the members in the document. Every begin needs its end
// here, which the writer asserts.
void writeJson(std::ostream& out, RunSummary const& s, Board const& board, Locator const& locate,
               Options const& options) {
  using Layout = JsonWriter::Layout;
  JsonWriter w(out);
  w.beginObject(Layout::Lines);
  w.member("format", "vboard-run");
  w.member("version", kJsonVersion);
  w.member("time_unit", "ns");
  w.member("board_version", s.boardVersion);
  w.member("image", s.image);
  w.key("options");
  writeOptions(w, options);
  w.key("ended");
  w.beginObject();
  w.member("reason", endingName(s.ending.reason));
  w.member("text", s.ending.text);
  if (s.ending.status) {
    w.member("status", *s.ending.status);
  }
  if (s.ending.signal) {
    w.member("signal", signalName(s.ending.signal));
  }
  if (s.ending.trap) {
    w.key("trap");
    writeTrap(w, *s.ending.trap, locate);
  }
  w.endObject();
  w.member("duration_ns", ns(s.duration));
  w.member("instructions", s.instructions);
  w.member("cycles", s.cycles);
  w.key("clocks");
  writeClocks(w, s.clocks);
  w.key("tick");
  w.beginObject();
  w.member("interrupts", s.ticks);
  w.key("rate_hz");
  // Three decimals need the two-argument value(), which member() cannot pass on. A rate that is
  // not finite becomes null.
  w.value(s.tickRateHz, 3);
  if (s.tickStart) {
    w.member("start_ns", ns(*s.tickStart));
  }
  w.endObject();
  w.key("pins");
  w.beginArray(Layout::Lines);
  for (PinSummary const& p : s.pins) {
    w.beginObject();
    w.member("pin", pinName(p.pin));
    w.member("edges", p.edges);
    w.key("high");
    writePhase(w, p.high);
    w.key("low");
    writePhase(w, p.low);
    w.key("period");
    writePhase(w, p.period);
    w.member("level", levelName(p.driven, p.levelHigh));
    // Comes from the summary's own count, not from the length of the list that follows.
    w.member("glitch_count", p.glitchCount);
    w.key("glitches");
    w.beginArray();
    for (Glitch const& g : p.glitches) {
      w.beginObject();
      w.member("time_ns", ns(g.time));
      w.member("width_ns", ns(g.width));
      w.member("level", g.high ? "high" : "low");
      w.endObject();
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.member("peak_stack_bytes", s.peakStackBytes);
  w.member("board_errors", s.boardErrors);
  // A count above zero tells the reader that the timeline below is incomplete.
  w.member("events_not_recorded", board.eventsDropped());
  w.member("edges_not_recorded", board.edgesDropped());
  w.key("serial");
  writeSerial(w, board);
  if (s.stall) {
    w.key("stall");
    writeStall(w, *s.stall);
  }
  // Events and pin edges in one list, in time order (an event before an edge at the same time).
  w.key("events");
  w.beginArray(Layout::Lines);
  auto const& events = board.events();
  auto const& edges = board.pinEdges();
  size_t e = 0, p = 0;
  // Merges two lists that must each be in time order already. Events at 5 and 9 with edges at 5
  // and 7 come out as event 5, edge 5, edge 7, event 9. Times are compared in picoseconds, so
  // entries that print the same nanosecond keep their true order.
  while (e < events.size() || p < edges.size()) {
    w.beginObject();
    // The bounds are tested first, so neither list is read past its end once it has run out.
    if (p >= edges.size() || (e < events.size() && events[e].time <= edges[p].time)) {
      Event const& event = events[e++];
      w.member("time_ns", ns(event.time));
      w.member("kind", kindName(event.kind));
      w.member("text", event.text);
      if (event.clocks) {
        w.key("clocks");
        writeClocks(w, *event.clocks);
      }
      if (event.trap) {
        w.key("trap");
        writeTrap(w, *event.trap, locate);
      }
      if (event.stall) {
        w.key("stall");
        writeStall(w, *event.stall);
      }
      // Counts the occurrences after the first: an event seen three times has 2 here, with
      // `time_ns` from the first and `last_time_ns` from the third.
      if (event.repeats) {
        w.member("repeats", event.repeats);
        w.member("last_time_ns", ns(event.lastTime));
      }
    } else {
      PinEdge const& edge = edges[p++];
      w.member("time_ns", ns(edge.time));
      w.member("kind", "pin");
      w.member("pin", pinName(edge.pin));
      w.member("level", levelName(edge.driven, edge.high));
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

// The summary and every kept event and pin edge, written at the end.
class JsonSink : public OutputSink {
 public:
  JsonSink(std::unique_ptr<OutputFile> file, Locator locate, Options const& options)
      : file_(std::move(file)), locate_(std::move(locate)), options_(options) {}
  OutputFile* file() override { return file_.get(); }
  std::optional<std::string> finish(RunSummary const& summary, Board const& board) override {
    OutputBuffer buffer(*file_);
    // Declared after the buffer it writes through, so it is destroyed before it.
    std::ostream text(&buffer);
    writeJson(text, summary, board, locate_, options_);
    return std::nullopt;
  }

 private:
  std::unique_ptr<OutputFile> file_;
  Locator locate_;
  // Held by reference: the caller's options must outlive the sink, as finish() still reads them.
  Options const& options_;
};

}  // namespace

std::string jsonString(std::string const& text) {
  std::string out = "\"";
  // Tests the bounds as well as the 10xxxxxx pattern, so a sequence cut off by the end of the text
  // counts as malformed.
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
      // Length 0 marks a byte that cannot start a sequence: a lone continuation byte, 0xC0 or
      // 0xC1, or anything above 0xF4.
      bool valid = length > 0;
      for (size_t k = 1; valid && k < length; ++k) {
        valid = continuation(i + k);
      }
      // The lead byte alone does not settle these cases. After 0xE0 or 0xF0 a low second byte is
      // an overlong form, after 0xED a high one is a surrogate (ED A0 80 would be U+D800), and
      // after 0xF4 a high one passes U+10FFFF.
      if (valid && length >= 3) {
        auto const second = static_cast<unsigned char>(text[i + 1]);
        valid = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0) && !(c == 0xF0 && second < 0x90) &&
                !(c == 0xF4 && second >= 0x90);
      }
      if (valid) {
        out.append(text, i, length);
        // The loop's own increment steps over the last byte.
        i += length - 1;
      } else {
        // Only this one byte is given up and the scan resumes at the next, so valid text after it
        // survives: E2 82 41 gives two replacements and then "A".
        out += "\\ufffd";
      }
    }
  }
  return out + "\"";
}

// The sink takes over the file and the locator. Creating it writes no JSON; that waits for
// finish().
std::unique_ptr<OutputSink> jsonSink(std::unique_ptr<OutputFile> file, Locator locate, Options const& options) {
  return std::make_unique<JsonSink>(std::move(file), std::move(locate), options);
}

}  // namespace vboard
