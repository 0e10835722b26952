// The run loop's traps: an entry into AssertionFailure, __assert_func or _exit, and every trap
// the exception model reports, described once for the timeline, the JSON and the debugger.

#include "machine.h"

namespace vboard {

CodeLocation Machine::codeLocation(uint32_t address) const {
  CodeLocation place;
  if (auto const symbol = image_.symbolAt(address); symbol && symbol->function) {
    place.function = symbol->name;
  }
  if (auto const line = lines_ ? lines_->at(address) : std::nullopt) {
    place.file = line->file;
    place.line = line->line;
  }
  return place;
}

void Machine::reportTrap(Trap t) {
  t.time = services.clock.now();
  if (t.kind == TrapKind::Lockup) {
    lockedUp_ = true;
  } else {
    t.pc = core.pc();
  }
  // A fault that comes back at the same instruction with the same status repeats the first, as a
  // store into flash does, whatever address it touched.
  std::string key;
  if (t.kind == TrapKind::Exception) {
    key = t.handler + " " + std::to_string(t.exception) + " at " + hex32(t.returnAddress) + " " + hex32(t.cfsr) + " " +
          hex32(t.hfsr);
  }
  Event event;
  event.kind = EventKind::Trap;
  event.text = t.description;
  event.trap = t;
  services.report(std::move(event), key);
  trap = std::move(t);
  ++trapCount_;
}

void Machine::trapAt(uint32_t address) {
  Trap t;
  t.returnAddress = core.get(UC_ARM_REG_LR);  // the call into the trap
  if (address == assertionFailure_) {
    t.kind = TrapKind::AssertionFailure;
    t.file = memory.cString(core.get(UC_ARM_REG_R0));
    t.line = core.get(UC_ARM_REG_R1);
    t.description = "AssertionFailure(\"" + printable(t.file) + "\", " + std::to_string(t.line) + ")";
  } else if (address == assertFunc_) {
    t.kind = TrapKind::AssertFunc;
    t.file = memory.cString(core.get(UC_ARM_REG_R0));
    t.line = core.get(UC_ARM_REG_R1);
    t.function = core.get(UC_ARM_REG_R2) ? memory.cString(core.get(UC_ARM_REG_R2)) : "";
    t.expression = memory.cString(core.get(UC_ARM_REG_R3));
    t.description = "__assert_func: \"" + printable(t.expression) + "\" failed in " +
                    (t.function.empty() ? std::string("?") : printable(t.function)) + " at \"" + printable(t.file) +
                    "\" line " + std::to_string(t.line);
  } else {
    t.kind = TrapKind::Exit;
    t.status = static_cast<int>(core.get(UC_ARM_REG_R0));
    t.description = "_exit(" + std::to_string(t.status) + ")";
  }
  reportTrap(std::move(t));
}

}  // namespace vboard
