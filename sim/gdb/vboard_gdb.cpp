// vboard-gdb: the virtual board as a GDB target, until the vboard command takes --gdb itself.
//   vboard-gdb --gdb PORT [--no-wait] [--stuck PERIPHERAL.REGISTER.BIT=LEVEL]... firmware.elf
// Port 0 takes any free port. The board waits halted at the reset vector for the debugger unless
// --no-wait is given. After a detach the board runs on until it is ended; a kill ends it.

#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>

#include "serve_board.h"

namespace {

[[noreturn]] void Usage(std::string const& problem) {
  std::cerr << "vboard-gdb: " << problem << "\n"
            << "usage: vboard-gdb --gdb PORT [--no-wait] [--stuck PERIPHERAL.REGISTER.BIT=LEVEL]... firmware.elf\n";
  std::exit(2);
}

// "RCC.CFGR.11=1"
vboard::StuckBit ParseStuckBit(std::string const& text) {
  auto const first = text.find('.');
  auto const second = text.find('.', first == std::string::npos ? first : first + 1);
  auto const equals = text.find('=');
  if (first == std::string::npos || second == std::string::npos || equals == std::string::npos || equals < second ||
      text.size() != equals + 2 || (text[equals + 1] != '0' && text[equals + 1] != '1')) {
    Usage("--stuck takes PERIPHERAL.REGISTER.BIT=0 or =1, not '" + text + "'");
  }
  vboard::StuckBit bit;
  bit.peripheral = text.substr(0, first);
  bit.reg = text.substr(first + 1, second - first - 1);
  std::string const number = text.substr(second + 1, equals - second - 1);
  if (number.empty() || number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(number) > 31) {
    Usage("--stuck: bit number 0 to 31, not '" + number + "'");
  }
  bit.bit = static_cast<unsigned>(std::stoul(number));
  bit.level = text[equals + 1] == '1';
  return bit;
}

uint16_t ParsePort(std::string const& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(text) > 65535) {
    Usage("--gdb takes a port number, not '" + text + "'");
  }
  return static_cast<uint16_t>(std::stoul(text));
}

}  // namespace

int main(int argc, char** argv) {
  gdb::ServeOptions serve;
  vboard::BoardOptions board;
  std::string elf;
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--gdb" && i + 1 < argc) {
      serve.port = ParsePort(argv[++i]);
      havePort = true;
    } else if (arg == "--no-wait") {
      serve.waitForDebugger = false;
    } else if (arg == "--stuck" && i + 1 < argc) {
      board.stuck.push_back(ParseStuckBit(argv[++i]));
    } else if (arg.empty() || arg[0] == '-' || !elf.empty()) {
      Usage("unexpected argument '" + arg + "'");
    } else {
      elf = arg;
    }
  }
  if (!havePort || elf.empty()) Usage("--gdb PORT and the firmware image are required");

  try {
    vboard::Board target(board);
    target.load(elf);
    if (gdb::ServeBoard(target, serve, std::cerr) != gdb::SessionEnd::Killed) {
      // Detached: the board runs on, as a chip does once the probe lets go, until it locks up.
      vboard::RunResult result;
      do {
        result = target.runFor(vboard::seconds(1));
      } while (result.reason != vboard::StopReason::Lockup && result.reason != vboard::StopReason::Exit);
    }
    return 0;
  } catch (vboard::LoadError const& error) {
    std::cerr << "vboard-gdb: " << error.what() << "\n";
  } catch (std::system_error const& error) {
    std::cerr << "vboard-gdb: " << error.what() << "\n";
  }
  return 1;
}
