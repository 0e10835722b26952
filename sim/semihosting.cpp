/*
 * Answers the semihosting calls a guest image makes. serve() checks the instruction at the PC,
 * takes the operation from r0 and its argument from r1, works on guest memory and the shared
 * clock, then puts the result in r0 and moves the PC on. The three write operations go through
 * write(), which fills a bounded text and feeds the sink. An exit request records a status and
 * leaves r0 and the PC as they were.
 */
#include "semihosting.h"

#include <algorithm>

namespace vboard {

Semihosting::Semihosting(Core& core, GuestMemory& memory, Services& services, std::function<uint32_t()> hclk)
    : core_(core), memory_(memory), services_(services), hclk_(std::move(hclk)) {}

void Semihosting::powerOn() {
  text_.clear();
  exitStatus_.reset();
}

void Semihosting::write(std::string const& text) {
  // The inner min keeps the subtraction from wrapping below zero. With 10 bytes of room left, a
  // 25-byte text adds its first 10, while the sink still gets all 25.
  text_.append(text, 0, std::min(text.size(), kConsoleLimit - std::min(text_.size(), kConsoleLimit)));
  if (sink_ && !services_.history.muted) {
    sink_(text);
  }
}

bool Semihosting::serve() {
  uint32_t const pc = core_.pc();
  uint8_t const* instruction = memory_.host(pc, 2);
  // BKPT 0xAB is the halfword 0xBEAB, stored low byte first.
  if (!instruction || instruction[0] != 0xAB || instruction[1] != 0xBE) {
    return false;
  }
  uint32_t const operation = core_.get(UC_ARM_REG_R0);
  uint32_t const argument = core_.get(UC_ARM_REG_R1);
  // Word i of the block r1 points to: field(2) lies at r1 + 8.
  auto const field = [&](unsigned i) {
    uint32_t word = 0;
    memory_.readWord(argument + 4 * i, word);
    return word;
  };
  uint32_t result = 0;
  switch (operation) {
    case 0x01: {  // SYS_OPEN: only the console ":tt"
      uint32_t const mode = field(1);
      // The handle follows the mode: 0-3 (read) gives 0, 4-7 (write) gives 1, higher ones (append)
      // give 2.
      result = memory_.cString(field(0)) == ":tt" ? (mode < 4 ? 0 : mode < 8 ? 1 : 2) : 0xFFFFFFFF;
      break;
    }
    case 0x02: result = 0; break;  // SYS_CLOSE
    case 0x03: {                    // SYS_WRITEC
      uint8_t const* c = memory_.host(argument, 1);
      write(std::string(1, c ? static_cast<char>(*c) : '?'));
      break;
    }
    case 0x04: write(memory_.cString(argument)); break;  // SYS_WRITE0
    case 0x05: {                                           // SYS_WRITE: handle, buffer, length
      uint32_t const buffer = field(1), length = field(2);
      uint8_t const* bytes = memory_.host(buffer, length);
      if (bytes) {
        write(std::string(reinterpret_cast<char const*>(bytes), length));
      }
      // SYS_WRITE returns the number of bytes not written, so a buffer that can't be reached gives
      // back its full length.
      result = bytes ? 0 : length;
      break;
    }
    // The count of bytes not read: the whole request left over means end of file.
    case 0x06: result = field(2); break;  // SYS_READ: nothing to read
    case 0x09: result = 1; break;          // SYS_ISTTY
    // In hundredths of a second: 1.234 s of simulated time gives 123.
    case 0x10: result = static_cast<uint32_t>(services_.clock.now() / milliseconds(10)); break;  // SYS_CLOCK
    case 0x11:                             // SYS_TIME: the board has no calendar
    case 0x13: result = 0; break;          // SYS_ERRNO
    case 0x18:                             // SYS_EXIT: reason code in r1
    case 0x20: {                           // SYS_EXIT_EXTENDED: r1 -> {reason, subcode}
      uint32_t const reason = operation == 0x18 ? argument : field(0);
      int status = reason == 0x20026 ? 0 : 1;  // ADP_Stopped_ApplicationExit
      // Only the extended call carries a status of its own; a plain exit gives 0 for a normal end
      // and 1 for any other reason.
      if (operation == 0x20 && reason == 0x20026) {
        status = static_cast<int>(field(1));
      }
      exitStatus_ = status;
      services_.report(EventKind::Semihosting, "semihosting exit, status " + std::to_string(status));
      return true;
    }
    case 0x30: {  // SYS_ELAPSED: 64-bit cycle count
      uint64_t const cycles = services_.clock.cycles;
      memory_.writeWord(argument, static_cast<uint32_t>(cycles));
      memory_.writeWord(argument + 4, static_cast<uint32_t>(cycles >> 32));
      break;
    }
    case 0x31: result = hclk_(); break;  // SYS_TICKFREQ
    default:
      services_.report(EventKind::BoardError, "semihosting operation " + hex32(operation) + " not supported");
      result = 0xFFFFFFFF;
      break;
  }
  core_.set(UC_ARM_REG_R0, result);
  core_.jump(pc + 2);
  core_.chargeOne();
  return true;
}

}  // namespace vboard
