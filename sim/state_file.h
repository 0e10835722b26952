#pragma once
// A saved state on disk: the whole board as a snapshot holds it, with what a run that loads it must
// share with the run that saved it. The file is a magic and the format version, then the board's
// version, the image's identity and the board options that change the run, then the snapshot, and
// last a checksum over everything before it.

#include <cstdint>
#include <string>

#include "machine.h"

namespace vboard {

constexpr uint32_t kStateFormatVersion = 1;

// What must match between the run that saved a state and the one that loads it.
struct StateIdentity {
  std::string boardVersion;
  uint64_t image = 0;     // imageHash of the image's loaded contents
  std::string imageName;  // its path as given, for the message when another image loads the state
  std::string options;    // boardOptionsText of the options that change the run
};

// FNV-1a, 64 bits, from `hash` (its offset basis, or the hash of the bytes before): a change of any
// one byte changes it.
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
uint64_t fnv1a(void const* data, size_t size, uint64_t hash = kFnvOffsetBasis);
// The segments the image loads, their addresses and contents.
uint64_t imageHash(ElfImage const& image);
// The options that shape what the board does, as vboard takes them ("--fault hse-dead --stuck
// RCC.CR:17=0"), in a fixed order: empty for none. (Recording the MMIO log and stopping at a stall
// change what a run keeps and where it ends, not what the board does.)
std::string boardOptionsText(BoardOptions const& options);

std::string encodeState(StateIdentity const& identity, Snapshot const& snapshot);
// The snapshot in `bytes`, checked against the loading run's identity; throws StateError with the
// one-line reason (without the file's name) for a file it must not run.
Snapshot decodeState(std::string const& bytes, StateIdentity const& expected);

}  // namespace vboard
