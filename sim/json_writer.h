#pragma once
// A JSON writer that cannot write invalid JSON: members are named by key inside objects only,
// commas and separators come by themselves, every string is escaped (jsonString), a number that is
// not finite becomes null, and the containers close in the order they opened (checked). A container
// lays its members out one per line, indented, or all on one line.

#include <cassert>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vboard {

// Text as a JSON string, quoted: control characters and bytes that are not UTF-8 are escaped (a
// stray byte becomes U+FFFD's escape, so the JSON always parses).
std::string jsonString(std::string const& text);
std::string number(double value, int decimals);

class JsonWriter {
 public:
  enum class Layout { Lines, Inline };

  explicit JsonWriter(std::ostream& out) : out_(out) {}
  JsonWriter(JsonWriter const&) = delete;
  JsonWriter& operator=(JsonWriter const&) = delete;
  ~JsonWriter() { assert(open_.empty()); }

  void beginObject(Layout layout = Layout::Inline) { begin('{', layout); }
  void endObject() { end('}'); }
  void beginArray(Layout layout = Layout::Inline) { begin('[', layout); }
  void endArray() { end(']'); }

  // The name of the next member of the open object.
  void key(std::string const& name) {
    assert(!open_.empty() && open_.back().bracket == '}' && !keyed_);
    separate();
    out_ << jsonString(name) << ": ";
    keyed_ = true;
  }
  void value(std::string const& text) { raw(jsonString(text)); }
  void value(char const* text) { value(std::string(text)); }
  void value(uint64_t n) { raw(std::to_string(n)); }
  void value(int64_t n) { raw(std::to_string(n)); }
  void value(uint32_t n) { raw(std::to_string(n)); }
  void value(int n) { raw(std::to_string(n)); }
  void value(bool b) { raw(b ? "true" : "false"); }
  void value(double v, int decimals) { raw(std::isfinite(v) ? number(v, decimals) : "null"); }

  template <class T>
  void member(std::string const& name, T const& v) {
    key(name);
    value(v);
  }

 private:
  struct Open {
    char bracket;  // the closing one
    Layout layout;
    bool empty = true;
  };

  // Before a value or a key: the comma and the line break the container's layout asks for.
  void separate() {
    if (open_.empty()) {
      return;
    }
    Open& o = open_.back();
    if (o.layout == Layout::Lines) {
      out_ << (o.empty ? "\n" : ",\n") << std::string(2 * open_.size(), ' ');
    } else if (!o.empty) {
      out_ << ", ";
    }
    o.empty = false;
  }
  // Where a value may stand: after a key in an object, anywhere in an array, alone at the top.
  void place() {
    assert(open_.empty() ? !written_ : open_.back().bracket == ']' || keyed_);
    if (!keyed_) {
      separate();
    }
    keyed_ = false;
  }
  void raw(std::string const& text) {
    place();
    out_ << text;
    written_ = true;
  }
  void begin(char bracket, Layout layout) {
    place();
    out_ << bracket;
    open_.push_back({bracket == '{' ? '}' : ']', layout});
  }
  void end(char bracket) {
    assert(!open_.empty() && open_.back().bracket == bracket && !keyed_);
    Open const o = open_.back();
    open_.pop_back();
    if (o.layout == Layout::Lines && !o.empty) {
      out_ << "\n" << std::string(2 * open_.size(), ' ');
    }
    out_ << bracket;
    if (open_.empty()) {
      out_ << "\n";
      written_ = true;
    }
  }

  std::ostream& out_;
  std::vector<Open> open_;
  bool keyed_ = false;    // a key was written and waits for its value
  bool written_ = false;  // the document's one top-level value is written
};

}  // namespace vboard
