/*
 * Turns a snapshot into the bytes of a state file and back, and builds the identity values that
 * tie it to an image and its options. encodeState writes the magic, the fields and a checksum;
 * decodeState checks magic, format version and checksum before it restores the rest, then compares
 * board version, image and options in that order. The first check that fails decides the message
 * of the StateError.
 */
#include "state_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "options.h"

namespace vboard {

namespace {

constexpr char kMagic[8] = {'V', 'B', 'S', 'T', 'A', 'T', 'E', '\n'};
constexpr size_t kChecksumSize = sizeof(uint64_t);

std::string optionsNamed(std::string const& options) {
  return options.empty() ? "no --fault or --stuck" : "the board options \"" + options + "\"";
}

}  // namespace

uint64_t fnv1a(void const* data, size_t size, uint64_t hash) {
  auto const* bytes = static_cast<uint8_t const*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  }
  return hash;
}

uint64_t imageHash(ElfImage const& image) {
  uint64_t hash = kFnvOffsetBasis;
  for (Segment const& segment : image.segments) {
    // Address and length go in ahead of the bytes, so the same bytes split differently between
    // segments hash differently. The cast fixes the length at 64 bits whatever the host's size_t.
    SavedState const placed = saveFields(segment.address, static_cast<uint64_t>(segment.bytes.size()));
    hash = fnv1a(placed.data(), placed.size(), hash);
    hash = fnv1a(segment.bytes.data(), segment.bytes.size(), hash);
  }
  return hash;
}

std::string boardOptionsText(BoardOptions const& options) {
  std::vector<std::string> items;
  for (OscillatorFault fault : options.faults) {
    items.push_back(std::string("--fault ") + faultName(fault));
  }
  for (StuckBit const& s : options.stuck) {
    items.push_back("--stuck " + s.peripheral + "." + s.reg + ":" + std::to_string(s.bit) + "=" +
                    (s.level ? "1" : "0"));
  }
  // Sorting and dropping repeats makes the text independent of the order and repetition of the
  // options, which matters because decodeState compares it as a plain string.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::string text;
  for (std::string const& item : items) {
    text += (text.empty() ? "" : " ") + item;
  }
  return text;
}

std::string encodeState(StateIdentity const& identity, Snapshot const& snapshot) {
  // The order here must match the restoreFields call in decodeState, with the format version
  // first, since that is read on its own before anything else.
  SavedState const body = saveFields(kStateFormatVersion, identity.boardVersion, identity.image, identity.imageName,
                                     identity.options, snapshot);
  std::string bytes(kMagic, sizeof kMagic);
  bytes.append(body.begin(), body.end());
  // The checksum covers the magic as well as the body, and is appended last so that it doesn't
  // cover itself.
  SavedState const checksum = saveFields(fnv1a(bytes.data(), bytes.size()));
  bytes.append(checksum.begin(), checksum.end());
  return bytes;
}

Snapshot decodeState(std::string const& bytes, StateIdentity const& expected) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    throw StateError("not a saved state of the board");
  }
  // The format version comes first, so that a state of another format is told as such, whatever
  // else changed with it.
  SavedState const body(bytes.begin() + sizeof kMagic, bytes.end());
  StateReader reader(body);
  uint32_t format = 0;
  try {
    restoreField(reader, format);
  } catch (StateError const&) {
    throw StateError("damaged or truncated: it ends inside its header");
  }
  if (format != kStateFormatVersion) {
    throw StateError("a saved state of format version " + std::to_string(format) + "; this vboard reads version " +
                     std::to_string(kStateFormatVersion));
  }
  uint64_t stored = 0;
  // Without this size check, stepping back 8 bytes from the end could land before the start of a
  // short body. The least that passes is 12 bytes: 4 of format version and 8 of checksum.
  if (body.size() >= sizeof format + kChecksumSize) {
    restoreFields(SavedState(body.end() - kChecksumSize, body.end()), stored);
  }
  // The size is tested again because a short body leaves `stored` at 0 without having read a
  // checksum. The hash runs over `bytes`, magic included, to cover the same range as in
  // encodeState.
  if (body.size() < sizeof format + kChecksumSize || stored != fnv1a(bytes.data(), bytes.size() - kChecksumSize)) {
    throw StateError("damaged or truncated: its checksum does not match its contents");
  }
  SavedState const contents(body.begin(), body.end() - kChecksumSize);
  StateIdentity saved;
  Snapshot snapshot;
  try {
    // Contents with a matching checksum can still fail to restore field by field; that error is
    // passed on with its reason.
    restoreFields(contents, format, saved.boardVersion, saved.image, saved.imageName, saved.options, snapshot);
  } catch (StateError const& e) {
    throw StateError(std::string("damaged: ") + e.what());
  }
  if (saved.boardVersion != expected.boardVersion) {
    throw StateError("saved by vboard " + saved.boardVersion + "; this is vboard " + expected.boardVersion);
  }
  // Only the hash of the loaded contents counts; the name is used just for the message, so a moved
  // or renamed image can still load its state.
  if (saved.image != expected.image) {
    throw StateError("saved from another image (" + saved.imageName +
                     " as it was then): its loaded contents differ from this one's");
  }
  if (saved.options != expected.options) {
    throw StateError("saved with " + optionsNamed(saved.options) + "; this run has " + optionsNamed(expected.options));
  }
  return snapshot;
}

}  // namespace vboard
