#pragma once
// Framing of the GDB remote serial protocol: "$payload#cc" with a two-digit hex checksum (the sum of
// the payload bytes modulo 256), '+' and '-' acknowledgements, and the raw 0x03 byte that interrupts
// a running target. Pure functions and a byte-at-a-time decoder, with no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// The largest payload the server accepts; announced to the debugger as PacketSize.
constexpr std::size_t kMaxPayload = 4096;

struct Frame {
  enum class Kind : uint8_t {
    Packet,     // a well-formed packet; payload holds its (still escaped) content
    Ack,        // '+'
    Nak,        // '-': the peer asks for the last packet again
    Interrupt,  // 0x03 outside a packet
    Corrupt,    // checksum wrong or not hex, or a packet cut short by a new '$'
    Oversized,  // longer than kMaxPayload; its content was dropped
  };
  Kind kind;
  std::string payload;
};

class FrameDecoder {
 public:
  // Feeds one byte; returns a frame when the byte completes one.
  std::optional<Frame> feed(char byte);

 private:
  enum class State : uint8_t { Idle, Payload, Overflow, Checksum1, Checksum2 };
  State state_ = State::Idle;
  bool overflowed_ = false;
  std::string payload_;
  char checksumHigh_ = 0;
};

// "$payload#cc". The payload must not contain '$', '#' or '}' unescaped (see EscapeBinary).
std::string encodePacket(std::string_view payload);

// Binary data for a packet: '$', '#', '}' and '*' become '}' followed by the byte xor 0x20.
std::string escapeBinary(std::string_view data);
// The reverse; nullopt when the data end in a lone '}'.
std::optional<std::string> unescapeBinary(std::string_view data);

std::string toHex(std::string_view bytes);
// Hex text to bytes; nullopt for an odd length or a non-hex digit.
std::optional<std::string> fromHex(std::string_view hex);
// One unsigned hex number of 1 to 8 digits, the whole text; nullopt otherwise.
std::optional<uint32_t> parseHexNumber(std::string_view text);

// Little-endian target words as the register packets carry them.
std::string wordToHex(uint64_t value, unsigned bytes);

// Splits "a,b,c" at every separator.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace gdb
