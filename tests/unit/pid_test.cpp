// The PID defaults, bit for bit: the object is read as its 24 doubles through memcpy.
#include "pid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

constexpr size_t kMembers = 24;
constexpr size_t kTuned = 15;  // members 1 to 15 are set by Initialize
static_assert(sizeof(PID) == kMembers * sizeof(double) && std::is_standard_layout<PID>::value,
              "24 doubles and nothing else");

struct Bits {
  uint64_t member[kMembers];
};

Bits BitsOf(PID const& pid) {
  Bits bits;
  std::memcpy(&bits, &pid, sizeof bits);
  return bits;
}

double DoubleOf(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

constexpr uint64_t kDefaults[kTuned] = {
    0x3FF0000000000000,  // _tf 1.0
    0x3FB99999A0000000,  // _h 0.1f widened
    0x3FF0000000000000,  // _k
    0x3FF0000000000000,  // _ti
    0x3FF0000000000000,  // _td
    0x3FF0000000000000,  // _tt
    0x3FF0000000000000,  // _b
    0x0000000000000000,  // _ysp 0.0
    0xC08F400000000000,  // _uLow -1000.0
    0x408F400000000000,  // _uHigh 1000.0
    0x3FEA3AC10B4CD922,  // _p1 1 / den
    0x3F90C971574E3962,  // _p2 2 h^2 / den
    0x3FB99999A0000000,  // _p3 h
    0x4023FFFFFB000001,  // _p4 1 / h
    0x3FB99999A0000000,  // _p5 h
};
constexpr uint64_t kDenominator = 0x3FF3851EB947AE14;

TEST(PidTest, ConstructionStoresExactlyTheDefaultBits) {
  PID const pid;
  Bits const bits = BitsOf(pid);
  for (size_t i = 0; i < kTuned; ++i) {
    EXPECT_EQ(bits.member[i], kDefaults[i]) << "member " << i + 1;
  }
  EXPECT_EQ(DoubleOf(bits.member[8]), -DoubleOf(bits.member[9]));
}

TEST(PidTest, InitializeRestoresTheTuningAndLeavesTheStepState) {
  PID pid;
  Bits scrambled;
  for (size_t i = 0; i < kMembers; ++i) {
    scrambled.member[i] = 0x4059000000000000 + i;  // about 100.0, different in each member
  }
  std::memcpy(static_cast<void*>(&pid), &scrambled, sizeof scrambled);
  pid.Initialize();
  Bits const bits = BitsOf(pid);
  for (size_t i = 0; i < kMembers; ++i) {
    EXPECT_EQ(bits.member[i], i < kTuned ? kDefaults[i] : scrambled.member[i]) << "member " << i + 1;
  }
}

TEST(PidTest, DerivedCoefficientsInvertWithinOneUlp) {
  Bits const bits = BitsOf(PID());
  double const h = DoubleOf(bits.member[1]);
  double const den = DoubleOf(kDenominator);
  EXPECT_EQ(den, 1.0 + 2.0 * h + 2.0 * h * h);
  double const oneUlp = std::nextafter(1.0, 2.0) - 1.0;
  EXPECT_NEAR(DoubleOf(bits.member[10]) * den, 1.0, oneUlp);
  EXPECT_NEAR(DoubleOf(bits.member[13]) * h, 1.0, oneUlp);
}

}  // namespace
