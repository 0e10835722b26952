#pragma once
// Inputs a debugger would never send: corrupt frames, oversized packets, arguments that overflow,
// lengths that lie. Each has the answer a robust server gives without regard to what the target is,
// and after each the server must still answer a stop-reason query.

#include <string>
#include <vector>

#include "rsp_client.h"

namespace rsp {

struct HostileInput {
  enum class Expect { Nak, Reply, Survive };
  std::string name;
  std::string bytes;  // sent as they are
  Expect expect;
  std::string reply;  // for Expect::Reply
};

std::vector<HostileInput> hostileInputs();

// Sends the input, checks the answer, then checks that '?' still gets a stop reply.
// Returns what went wrong, or an empty string.
std::string probe(Client& client, HostileInput const& input);

}  // namespace rsp
