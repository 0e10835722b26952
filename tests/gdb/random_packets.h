#pragma once
// A seeded random client: well-framed packets of every command the server knows with random
// arguments (addresses, lengths, register numbers, hex and binary data, breakpoints and watchpoints
// set and taken out, continue and step with interrupts), random raw bytes, packets cut short,
// oversized packets, wrong checksums and stray interrupt bytes. After every input the server must
// still read a known flash word back correctly; at the end it must still serve a whole session.
// The same seed gives the same inputs, so a failure is replayed by its seed and packet count.

#include <cstdint>
#include <string>

#include "rsp_client.h"

namespace rsp {

struct MemoryLayout {
  uint32_t flash;  // the probe reads the first word here; nothing random is written over it
  uint32_t flashSize;
  uint32_t ram;
  uint32_t ramSize;
};

struct FuzzRun {
  uint64_t seed;
  unsigned packets;
};

// GDB_FUZZ_SEED and GDB_FUZZ_PACKETS from the environment when set, else the defaults given.
FuzzRun fuzzRunFromEnvironment(FuzzRun defaults);

// Runs the random inputs on a fresh, halted session and ends it with a detach. Returns what went
// wrong ("seed S, packet N: ..." with the input that preceded it), or an empty string.
std::string fuzzSession(Client& client, MemoryLayout const& layout, FuzzRun const& run);

}  // namespace rsp
