/*
 * Turns the debugger's byte stream into frames and builds the text that goes back. The decoder
 * holds its state between calls, so a packet may arrive in pieces of any size, and a frame comes
 * out at the byte that settles it. Payloads leave the decoder with their escapes intact, since
 * only some packets carry binary data; the hex, escape and split helpers then take them apart.
 * Malformed text yields nullopt instead of an exception.
 */
#include "packet.h"

namespace gdb {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::optional<unsigned> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

uint8_t checksum(std::string_view payload) {
  unsigned sum = 0;
  for (char c : payload) sum += static_cast<uint8_t>(c);
  return static_cast<uint8_t>(sum);
}

}  // namespace

// Payload and Overflow share a branch because both look for '#' or '$'; they differ only in
// whether bytes are kept. A 0x03, '+' or '-' inside a packet is ordinary content there, and counts
// as a signal only in Idle.
std::optional<Frame> FrameDecoder::feed(char byte) {
  switch (state_) {
    case State::Idle:
      switch (byte) {
        case '$':
          state_ = State::Payload;
          overflowed_ = false;
          payload_.clear();
          return std::nullopt;
        case '+': return Frame{Frame::Kind::Ack, {}};
        case '-': return Frame{Frame::Kind::Nak, {}};
        case '\x03': return Frame{Frame::Kind::Interrupt, {}};
        default: return std::nullopt;  // line noise between packets
      }
    case State::Payload:
    case State::Overflow:
      if (byte == '#') {
        state_ = State::Checksum1;
      } else if (byte == '$') {
        // A new packet starts before this one ended: report this one and resynchronise.
        payload_.clear();
        overflowed_ = false;
        state_ = State::Payload;
        return Frame{Frame::Kind::Corrupt, {}};
      } else if (state_ == State::Payload) {
        // A payload of exactly kMaxPayload bytes still passes. One more byte drops the content,
        // but the decoder keeps consuming up to '#' and both checksum characters, so the tail is
        // not mistaken for new frames.
        if (payload_.size() == kMaxPayload) {
          payload_.clear();
          overflowed_ = true;
          state_ = State::Overflow;
        } else {
          payload_.push_back(byte);
        }
      }
      return std::nullopt;
    case State::Checksum1:
      // Kept unexamined until the second digit is in, so a bad digit is reported once, as Corrupt,
      // after both are consumed.
      checksumHigh_ = byte;
      state_ = State::Checksum2;
      return std::nullopt;
    case State::Checksum2: {
      state_ = State::Idle;
      if (overflowed_) {
        return Frame{Frame::Kind::Oversized, {}};
      }
      auto const high = hexValue(checksumHigh_);
      auto const low = hexValue(byte);
      // For "OK" the sum is 0x4f + 0x4b = 0x9a, so the packet must end in "#9a" (either case).
      if (!high || !low || ((*high << 4) | *low) != checksum(payload_)) {
        return Frame{Frame::Kind::Corrupt, {}};
      }
      // The moved-from buffer is cleared at the next '$' before anything is added to it.
      return Frame{Frame::Kind::Packet, std::move(payload_)};
    }
  }
  return std::nullopt;
}

std::string encodePacket(std::string_view payload) {
  uint8_t const sum = checksum(payload);
  std::string packet;
  packet.reserve(payload.size() + 4);
  packet.push_back('$');
  packet.append(payload);
  packet.push_back('#');
  packet.push_back(kHexDigits[sum >> 4]);
  packet.push_back(kHexDigits[sum & 0xF]);
  return packet;
}

std::string escapeBinary(std::string_view data) {
  std::string escaped;
  escaped.reserve(data.size());
  for (char c : data) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      escaped.push_back('}');
      // For example '}' (0x7d) is sent as "}]", because 0x7d ^ 0x20 is 0x5d.
      escaped.push_back(static_cast<char>(c ^ 0x20));
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

std::optional<std::string> unescapeBinary(std::string_view data) {
  std::string plain;
  plain.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '}') {
      plain.push_back(data[i]);
    } else if (++i < data.size()) {
      plain.push_back(static_cast<char>(data[i] ^ 0x20));
    } else {
      return std::nullopt;
    }
  }
  return plain;
}

std::string toHex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte from 0x80 up would otherwise shift to a negative index.
    auto const b = static_cast<uint8_t>(c);
    hex.push_back(kHexDigits[b >> 4]);
    hex.push_back(kHexDigits[b & 0xF]);
  }
  return hex;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto const high = hexValue(hex[i]);
    auto const low = hexValue(hex[i + 1]);
    if (!high || !low) return std::nullopt;
    bytes.push_back(static_cast<char>((*high << 4) | *low));
  }
  return bytes;
}

std::optional<uint32_t> parseHexNumber(std::string_view text) {
  // Eight digits fill 32 bits exactly, so the shift below cannot push a digit out.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    auto const digit = hexValue(c);
    if (!digit) return std::nullopt;
    value = (value << 4) | *digit;
  }
  return value;
}

std::string wordToHex(uint64_t value, unsigned bytes) {
  std::string hex;
  for (unsigned i = 0; i < bytes; ++i) {
    // Lowest byte first: 0x08000401 in 4 bytes gives "01040008". The shift limits bytes to 8.
    auto const b = static_cast<uint8_t>(value >> (8 * i));
    hex.push_back(kHexDigits[b >> 4]);
    hex.push_back(kHexDigits[b & 0xF]);
  }
  return hex;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto const at = text.find(separator);
    // Without a separator left, npos takes the whole rest. Empty text thus gives one empty part,
    // and "a," gives "a" and "". The parts are views into the caller's text, which must outlive
    // them.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace gdb
