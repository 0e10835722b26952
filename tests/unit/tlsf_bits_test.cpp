/*
 * Compares the allocator's bit scans with fixed answers and with a plain halving search. The scans
 * count differently: tlsf_fls, tlsf_fls_sizet and tlsf_ffs number the bits from 0 and give -1 for
 * a word of 0, while tlsf_fls_generic numbers them from 1 and gives 0.
 */
#include "tlsfbits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

struct ScanCase {
  uint32_t word;
  int fls;
  int ffs;
};

void PrintTo(ScanCase const& c, std::ostream* os) { *os << std::hex << "0x" << c.word; }

class BitScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(BitScanTest, FindsHighestAndLowestSetBit) {
  ScanCase const c = GetParam();
  EXPECT_EQ(tlsf_fls(c.word), c.fls);
  EXPECT_EQ(tlsf_fls_generic(c.word), c.fls + 1);
  EXPECT_EQ(tlsf_fls_sizet(c.word), c.fls);
  EXPECT_EQ(tlsf_ffs(c.word), c.ffs);
}

INSTANTIATE_TEST_SUITE_P(Words, BitScanTest,
                         ::testing::Values(ScanCase{0, -1, -1}, ScanCase{1, 0, 0}, ScanCase{0x80000000u, 31, 31},
                                           ScanCase{0xFFFFFFFFu, 31, 0}, ScanCase{12, 3, 2}, ScanCase{0x7385, 14, 0},
                                           ScanCase{0x02000000u, 25, 25}, ScanCase{0x00010000u, 16, 16},
                                           ScanCase{0x0000FFFFu, 15, 0}, ScanCase{0x40000100u, 30, 8}));

// The five-step halving search, spelt out as a reference for the fast scans.
int HalvingSearch(uint32_t word) {
  // Starting from 31 for a zero word makes the five steps, 16 + 8 + 4 + 2 + 1, end at 0. For
  // 0x7385 the first step takes off 16 and the last takes off 1, which gives 15.
  int bit = word ? 32 : 31;
  if (!(word & 0xFFFF0000u)) {
    word <<= 16;
    bit -= 16;
  }
  if (!(word & 0xFF000000u)) {
    word <<= 8;
    bit -= 8;
  }
  if (!(word & 0xF0000000u)) {
    word <<= 4;
    bit -= 4;
  }
  if (!(word & 0xC0000000u)) {
    word <<= 2;
    bit -= 2;
  }
  if (!(word & 0x80000000u)) {
    bit -= 1;
  }
  return bit;
}

TEST(BitScan, AgreesWithTheHalvingSearchOnEveryBitPatternShape) {
  std::mt19937 random(12345);
  // The two shift counts go through all 1024 pairs about 195 times and stay below 32, as a defined
  // shift requires.
  for (int i = 0; i < 200000; ++i) {
    // Random words of every width, so that each highest and lowest bit position occurs often.
    uint32_t const word = (static_cast<uint32_t>(random()) >> (i % 32)) << ((i / 32) % 32);
    ASSERT_EQ(tlsf_fls_generic(word), HalvingSearch(word)) << std::hex << word;
    // word & (0u - word) keeps just the lowest set bit: 12 becomes 4, whose position counted from
    // 1 is 3, and 3 - 1 = 2.
    ASSERT_EQ(tlsf_ffs(word), HalvingSearch(word & (0u - word)) - 1) << std::hex << word;
  }
}

}  // namespace
