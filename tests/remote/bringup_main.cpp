// bringup_suite: the bring-up checks of the firmware against a GDB remote target.
//   bringup_suite --port PORT [--host 127.0.0.1] [--reach-main SECONDS] [--trap-watch SECONDS]
//                 [--damage-heap] [--junit FILE] FIRMWARE.elf
// Prints one verdict per check and "N passed, N failed, N skipped", whatever happens to the
// target on the way; exits 0 when every check passed, 1 when one failed or was skipped, 2 when the
// target or the image could not be used (the report then says what was not run).

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "bringup_suite.h"

namespace {

// Turns the command line into a suite run: the arguments fill in host, port, image and options,
// the image and the connected target go to BringUpSuite, and its verdicts go to the report
// writers. Past argument parsing, a standard exception does not end the program early. Its text
// lands in one `problem` string, the report is still printed, and that string then decides the
// exit status.
constexpr char kVersion[] = "bringup_suite 1.1";

constexpr char kUsage[] =
    "usage: bringup_suite --port PORT [--host ADDRESS] [--reach-main S] [--trap-watch S] [--damage-heap]\n"
    "                     [--junit FILE] FIRMWARE.elf\n";

constexpr char kHelp[] =
    "Runs the firmware's bring-up checks over the GDB remote protocol against any server (the virtual\n"
    "board's vboard --gdb, OpenOCD on a real board, QEMU's stub) and prints one verdict per check.\n"
    "  --port PORT      the server's TCP port\n"
    "  --host ADDRESS   its numeric IPv4 address (127.0.0.1)\n"
    "  --reach-main S   seconds the firmware may take to reach main (5)\n"
    "  --trap-watch S   seconds the trap watch runs the firmware at the end (2)\n"
    "  --damage-heap    mark the free heap block used through the probe after the heap walk: the trap\n"
    "                   watch then expects the allocator's failed assert\n"
    "  --junit FILE     the verdicts also as JUnit XML\n"
    "  --version, -h/--help\n"
    "Exit status: 0 every check passed, 1 one failed or was skipped, 2 the target or the image could\n"
    "not be used (the report still lists every check).\n";

// Returns the exit status so that main can leave with `return usage(...)`.
int usage(std::string const& problem) {
  std::cerr << "bringup_suite: " << problem << "\n" << kUsage;
  return 2;
}

// stod stops at the first character it cannot use, so comparing `used` with the length rejects
// "5s". The range test is written as a negation so that NaN fails it too, and its upper bound
// keeps the product below 1e9, which fits a 32-bit long. "0.25" gives 250 ms.
std::chrono::milliseconds seconds(std::string const& text) {
  std::size_t used = 0;
  double const seconds = std::stod(text, &used);
  if (used != text.size() || !(seconds > 0 && seconds < 1e6)) throw std::invalid_argument(text);
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  // Stays -1 when --port is not given, which the range check after the loop rejects.
  long port = -1;
  std::string elf;
  std::string junit;
  remote::SuiteOptions options;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string const arg = argv[i];
      // Advances the loop's own `i`, so the value is consumed and not read again as an argument.
      // Call it once per option.
      auto const value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "-h" || arg == "--help") {
        std::cout << kUsage << kHelp;
        return 0;
      } else if (arg == "--version") {
        std::cout << kVersion << "\n";
        return 0;
      } else if (arg == "--port") {
        port = std::stol(value());
      } else if (arg == "--host") {
        host = value();
      } else if (arg == "--reach-main") {
        options.reachMain = seconds(value());
      } else if (arg == "--trap-watch") {
        options.trapWatch = seconds(value());
      } else if (arg == "--damage-heap") {
        options.damageHeap = true;
      } else if (arg == "--junit") {
        junit = value();
      } else if (!arg.empty() && arg[0] != '-' && elf.empty()) {
        // Only the first bare argument is the image; a second one finds `elf` filled and is
        // reported as unknown.
        elf = arg;
      } else {
        return usage("unknown argument '" + arg + "'");
      }
    }
  } catch (std::exception const& error) {
    return usage(std::string("bad argument: ") + error.what());
  }
  // The upper bound also keeps the cast to uint16_t below from changing the port.
  if (port <= 0 || port > 65535 || elf.empty()) return usage("give --port and the firmware image");

  std::vector<remote::Verdict> verdicts;
  std::optional<std::string> problem;
  try {
    // Loaded before connecting, so an exception here reaches the outer catch with the target
    // untouched.
    remote::ElfFile const image(elf);
    try {
      auto target = remote::RemoteTarget::connect(host, static_cast<uint16_t>(port));
      // endl flushes, so this line shows before the run, which can take many seconds.
      std::cout << "bring-up suite: " << elf << " on " << host << ":" << port << std::endl;
      remote::BringUpSuite suite(target, image, options);
      verdicts = suite.run();
      // run() turns a lost connection into skipped verdicts and does not throw, so the reason has
      // to be fetched here.
      problem = suite.lost();
      if (target.connected()) target.detach();
    } catch (remote::Error const& error) {
      // Not connected, or the detach failed after the verdicts.
      problem = std::string("the target failed (") + remote::kindName(error.kind()) + "): " + error.what();
    }
  } catch (std::exception const& error) {
    problem = error.what();
  }
  // run() returns at least one verdict, so an empty list means an exception came first and a catch
  // has set `problem`; the dereference relies on that.
  if (verdicts.empty()) {
    for (auto const& check : remote::checkNames())
      verdicts.push_back({check, remote::Result::Skip, "not run: " + *problem});
  }
  std::cout << remote::formatReport(verdicts);
  if (problem) std::cerr << "bringup_suite: " << *problem << "\n";
  if (!junit.empty()) {
    std::ofstream file(junit, std::ios::trunc);
    file << remote::formatJUnit(verdicts, "bring-up " + elf + " on " + host + ":" + std::to_string(port));
    // Flushing before the test brings out a failed open or write while it can still change the
    // exit status.
    if (!file.flush()) {
      std::cerr << "bringup_suite: cannot write " << junit << "\n";
      return 2;
    }
  }
  // Comes before the verdicts: a connection lost midway gives 2 even if checks had already failed.
  if (problem) return 2;
  return remote::allPassed(verdicts) ? 0 : 1;
}
