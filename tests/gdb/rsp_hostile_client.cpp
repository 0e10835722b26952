// Sends every hostile input to a GDB server on 127.0.0.1:PORT and checks that it rejects each one
// and keeps answering. Exit status 0 when it did.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "hostile_inputs.h"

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
    return failures == 0 ? 0 : 1;
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
