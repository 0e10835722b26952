// bringup_suite: the bring-up checks of the firmware against a GDB remote target.
//   bringup_suite --port PORT [--host 127.0.0.1] [--trap-watch SECONDS] [--reach-main SECONDS]
//                 [--damage-heap] FIRMWARE.elf
// Prints one verdict per check and "N passed, N failed, N skipped"; exits 0 when every check
// passed, 1 when one failed or was skipped, 2 when the target or the image could not be used.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "bringup_suite.h"

namespace {

int usage(std::string const& problem) {
  std::cerr << "bringup_suite: " << problem << "\n"
            << "usage: bringup_suite --port PORT [--host ADDRESS] [--reach-main S] [--trap-watch S] [--damage-heap] FIRMWARE.elf\n";
  return 2;
}

std::chrono::milliseconds seconds(std::string const& text) {
  std::size_t used = 0;
  double const seconds = std::stod(text, &used);
  if (used != text.size() || seconds <= 0) throw std::invalid_argument(text);
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = -1;
  std::string elf;
  remote::SuiteOptions options;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string const arg = argv[i];
      auto const value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--port") {
        port = std::stol(value());
      } else if (arg == "--host") {
        host = value();
      } else if (arg == "--reach-main") {
        options.reachMain = seconds(value());
      } else if (arg == "--trap-watch") {
        options.trapWatch = seconds(value());
      } else if (arg == "--damage-heap") {
        options.damageHeap = true;
      } else if (!arg.empty() && arg[0] != '-' && elf.empty()) {
        elf = arg;
      } else {
        return usage("unknown argument '" + arg + "'");
      }
    }
  } catch (std::exception const& error) {
    return usage(std::string("bad argument: ") + error.what());
  }
  if (port <= 0 || port > 65535 || elf.empty()) return usage("give --port and the firmware image");

  try {
    remote::ElfFile const image(elf);
    auto target = remote::RemoteTarget::connect(host, static_cast<uint16_t>(port));
    std::cout << "bring-up suite: " << elf << " on " << host << ":" << port << std::endl;
    auto const verdicts = remote::BringUpSuite(target, image, options).run();
    std::cout << remote::formatReport(verdicts);
    target.detach();
    return remote::allPassed(verdicts) ? 0 : 1;
  } catch (remote::Error const& error) {
    std::cerr << "bringup_suite: the target failed (" << remote::kindName(error.kind()) << "): " << error.what() << "\n";
  } catch (std::exception const& error) {
    std::cerr << "bringup_suite: " << error.what() << "\n";
  }
  return 2;
}
