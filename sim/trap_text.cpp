#include "trap_text.h"

#include <cstdio>

#include "fault_flags.h"
#include "services.h"

namespace vboard {

std::string CodeLocation::text() const {
  std::string place = file.empty() ? "" : file + ":" + std::to_string(line);
  return function.empty() ? place : place.empty() ? function : function + " at " + place;
}

std::string printable(std::string const& text) {
  std::string out;
  auto const byte = [&](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned const c = byte(i);
    // The length of a well-formed UTF-8 character from here (no overlong forms, no surrogates, at
    // most U+10FFFF); 0 for a byte that starts none.
    size_t length = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    for (size_t k = 1; k < length; ++k) {
      length = (byte(i + k) & 0xC0) == 0x80 ? length : 0;
    }
    unsigned const second = byte(i + 1);
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second >= 0x90) || (c == 0xC2 && second < 0xA0) || c < 0x20 || c == 0x7F) {
      length = 0;  // overlong, a surrogate, past U+10FFFF, a C1 or C0 control, DEL
    }
    if (length == 0) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.append(text, i, length);
      i += length - 1;
    }
  }
  return out;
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
    where = printable(locate(t.returnAddress & ~1u).text());
  } else if (t.returnAddress && t.kind != TrapKind::Lockup) {
    CodeLocation const call = locate((t.returnAddress & ~1u) - 1);  // inside the call instruction
    where = printable((t.kind == TrapKind::Exit ? call : assertionPlace(t, call)).text());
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

}  // namespace vboard
