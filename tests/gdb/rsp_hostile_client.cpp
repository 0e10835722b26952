// Sends every hostile input to a GDB server on 127.0.0.1:PORT and checks that it rejects each one
// and keeps answering, then random packets (GDB_FUZZ_PACKETS of them, default 5000, from
// GDB_FUZZ_SEED, default 1) and a closing session that ends with a detach. Exit status 0 when the
// server held. The server is a board's: 1 MB of flash at 0x08000000, 128 KB of RAM at 0x20000000.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "hostile_inputs.h"
#include "random_packets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  try {
    auto client = rsp::Client::connect(static_cast<unsigned>(std::atoi(argv[1])));
    int failures = 0;
    for (auto const& input : rsp::hostileInputs()) {
      std::string const problem = rsp::probe(client, input);
      std::printf("%-40s %s\n", input.name.c_str(), problem.empty() ? "ok" : problem.c_str());
      if (!problem.empty()) ++failures;
    }
    std::printf("%d passed, %d failed\n", static_cast<int>(rsp::hostileInputs().size()) - failures, failures);
    rsp::FuzzRun const run = rsp::fuzzRunFromEnvironment({1, 5000});
    std::string const problem = rsp::fuzzSession(client, {0x08000000, 0x100000, 0x20000000, 0x20000}, run);
    std::printf("random packets: %u from seed %llu: %s\n", run.packets, static_cast<unsigned long long>(run.seed),
                problem.empty() ? "ok" : problem.c_str());
    return failures == 0 && problem.empty() ? 0 : 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
