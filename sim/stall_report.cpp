// A stall the stall watch (stall.h) has seen, told as the firmware's engineer needs it: the
// register and bits polled, the instruction, function and source line, and where the wait is.

#include "machine.h"

namespace vboard {

// "file:line" of an address, and the name of the function that holds it.
std::string Machine::whereIs(uint32_t address, std::string& function) const {
  auto const symbol = image_.symbolAt(address);
  function = symbol && symbol->function ? symbol->name : hex32(address);
  auto const line = lines_ ? lines_->at(address) : std::nullopt;
  if (!line) {
    return {};
  }
  return line->file + ":" + std::to_string(line->line);
}

void Machine::reportStall(uint32_t pc, uint32_t address, Peripheral const& peripheral) {
  Stall s;
  s.since = stallWatch_.since();
  s.detected = services.clock.now();
  s.pc = pc;
  s.address = address;
  s.reg = peripheral.registerName(address - peripheral.base());
  for (uint32_t length : {16u, 8u, 4u}) {
    if (uint8_t const* code = memory.host(pc, length)) {
      s.bits = thumb::testedBits(code, length);
      break;
    }
  }
  s.source = whereIs(pc, s.function);
  // A poll in a function of its own (a driver's "is ready"): the wait is where it returns to.
  uint32_t const lr = core.get(UC_ARM_REG_LR) & ~1u;
  if (lr >= 2 && lr < kCcmBase) {
    std::string caller;
    std::string const callerSource = whereIs(lr - 2, caller);
    if (caller != s.function) {
      s.caller = caller;
      s.callerSource = callerSource;
    }
  }
  std::string bits;
  for (unsigned bit = 0; s.bits && bit < 32; ++bit) {
    if ((*s.bits >> bit) & 1) {
      std::string const name = peripheral.bitName(address - peripheral.base() - (address - peripheral.base()) % 4, bit);
      bits += (bits.empty() ? "" : ", ") + std::to_string(bit) + (name.empty() ? "" : " (" + name + ")");
    }
  }
  s.description = "stalled since " + formatTime(s.since) + ": polling " + s.reg;
  if (!bits.empty()) {
    s.description += (__builtin_popcount(*s.bits) == 1 ? " bit " : " bits ") + bits;
  }
  std::string place = " at " + hex32(pc) + " in " + s.function + (s.source.empty() ? "" : " (" + s.source + ")");
  if (!s.caller.empty()) {
    place += ", waited for in " + s.caller + (s.callerSource.empty() ? "" : " at " + s.callerSource);
  }
  s.description += printable(place);  // names and paths from the image
  Event event;
  event.kind = EventKind::Stall;
  event.text = s.description;
  event.stall = s;
  services.report(std::move(event));
  stall = std::move(s);
  if (options_.stopAtStall) {
    stallStop_ = true;
    core.stopAtNextBlock();
  }
}

}  // namespace vboard
