/*
 * Tests the packet layer without a connection or a target. Decoding is driven by a table of byte
 * streams, which decodeAll() feeds to a decoder one character at a time; encoding, escaping and
 * hex parsing are checked directly against known results.
 */
#include "packet.h"

#include <gtest/gtest.h>

namespace {

using gdb::Frame;

// One decoder takes the whole stream, so its state after one frame carries into the next. An
// unfinished frame at the end adds nothing to the result.
std::vector<Frame> decodeAll(std::string const& bytes) {
  gdb::FrameDecoder decoder;
  std::vector<Frame> frames;
  for (char c : bytes) {
    if (auto frame = decoder.feed(c)) frames.push_back(*frame);
  }
  return frames;
}

// The name becomes part of the test's name, so it must be unique and free of spaces and
// punctuation. Only the first frame's payload is compared.
struct DecodeCase {
  char const* name;
  std::string bytes;
  std::vector<Frame::Kind> kinds;
  std::string firstPayload;
};

// Keeps the discovered test names short.
void PrintTo(DecodeCase const& c, std::ostream* out) { *out << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, YieldsTheFramesInOrder) {
  auto const& c = GetParam();
  auto const frames = decodeAll(c.bytes);
  // Must be an ASSERT: with differing counts, the loop below could index past the end of kinds.
  ASSERT_EQ(frames.size(), c.kinds.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].kind, c.kinds[i]) << "frame " << i;
  if (!frames.empty()) {
    EXPECT_EQ(frames[0].payload, c.firstPayload);
  }
}

using K = Frame::Kind;
// Checksums are byte sums modulo 256: "m0,4" gives 6d + 30 + 2c + 34 = fd. "#00" in the last case
// is right only while kMaxPayload is a multiple of 16, as '0' is 0x30.
INSTANTIATE_TEST_SUITE_P(
    Frames, DecodeTest,
    ::testing::Values(
        DecodeCase{"Packet", "$g#67", {K::Packet}, "g"},
        DecodeCase{"UpperCaseChecksum", "$m0,4#FD", {K::Packet}, "m0,4"},
        DecodeCase{"EmptyPacket", "$#00", {K::Packet}, ""},
        DecodeCase{"AcksInterruptAndNoise", "x+-\x03y", {K::Ack, K::Nak, K::Interrupt}, ""},
        DecodeCase{"WrongChecksum", "$g#68$g#67", {K::Corrupt, K::Packet}, ""},
        DecodeCase{"ChecksumNotHex", "$g#6z", {K::Corrupt}, ""},
        DecodeCase{"NewPacketBeforeTheEnd", "$m0,4$g#67", {K::Corrupt, K::Packet}, ""},
        DecodeCase{"InterruptByteInsidePacketIsData", "$a\x03#64", {K::Packet}, "a\x03"},
        DecodeCase{"Oversized", "$" + std::string(gdb::kMaxPayload + 1, 'a') + "#00$g#67", {K::Oversized, K::Packet}, ""},
        DecodeCase{"LargestAccepted", "$" + std::string(gdb::kMaxPayload, '0') + "#00", {K::Packet},
                   std::string(gdb::kMaxPayload, '0')}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Encode, FramesWithTheModulo256Checksum) {
  EXPECT_EQ(gdb::encodePacket("OK"), "$OK#9a");
  EXPECT_EQ(gdb::encodePacket(""), "$#00");
  // 300 * 255 = 76500, which is 212 modulo 256, or d4.
  EXPECT_EQ(gdb::encodePacket(std::string(300, '\xff')), "$" + std::string(300, '\xff') + "#d4");
}

TEST(Escape, RoundTripsEveryByteAndHidesTheFramingCharacters) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string const escaped = gdb::escapeBinary(all);
  EXPECT_EQ(escaped.find_first_of("$#*"), std::string::npos);
  // Four bytes grow by one each: '$', '#', '*' and the escape character '}' itself.
  EXPECT_EQ(escaped.size(), all.size() + 4);
  EXPECT_EQ(gdb::unescapeBinary(escaped), all);
  EXPECT_EQ(gdb::unescapeBinary("ab}"), std::nullopt);
}

TEST(Hex, ParsesStrictly) {
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // string at once.
  EXPECT_EQ(gdb::fromHex("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(gdb::fromHex("0"), std::nullopt);
  EXPECT_EQ(gdb::fromHex("0g"), std::nullopt);
  EXPECT_EQ(gdb::parseHexNumber("ffffffff"), 0xFFFFFFFFu);
  EXPECT_EQ(gdb::parseHexNumber("100000000"), std::nullopt);
  EXPECT_EQ(gdb::parseHexNumber(""), std::nullopt);
  EXPECT_EQ(gdb::parseHexNumber("-1"), std::nullopt);
  // The lowest byte comes first, as in target memory of a little-endian machine.
  EXPECT_EQ(gdb::wordToHex(0x12345678, 4), "78563412");
}

}  // namespace
