// The bfloat16 value type: rounding from float, exact widening to float and
// conversion from int, bit for bit.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gorvel/bfloat16.hpp"

using rururivo::bfloat16_t;

namespace {

std::uint32_t float_bits(float f) { return bfloat16_t::bit_cast<std::uint32_t>(f); }
float float_of(std::uint32_t bits) { return bfloat16_t::bit_cast<float>(bits); }

std::string hex(std::uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08X", v);
  return s;
}

}  // namespace

TEST(Bfloat16, FromFloat) {
  struct conversion {
    std::uint32_t in;
    std::uint16_t out;
  };
  const std::vector<conversion> cases = {
      {0x3F800000, 0x3F80},                        // 1.0
      {0x40490FDB, 0x4049},                        // pi -> 3.140625
      {0x3F808000, 0x3F80},                        // exactly halfway: to even (down)
      {0x3F818000, 0x3F82},                        // exactly halfway: to even (up)
      {0x3F808001, 0x3F81},                        // just above halfway
      {0x3F807FFF, 0x3F80},                        // just below halfway
      {0xBF808001, 0xBF81},                        // negative values round on magnitude
      {0x7F7F7FFF, 0x7F7F},                        // the largest finite bfloat16
      {0x7F7F8000, 0x7F80},                        // rounds up into +infinity
      {0x7F7FFFFF, 0x7F80},                        // the largest finite float
      {0xFF7FFFFF, 0xFF80}, {0x7F800000, 0x7F80},  // +infinity
      {0xFF800000, 0xFF80},                        // -infinity
      {0x7FC00000, 0x7FC0},                        // quiet NaN
      {0x7F800001, 0x7FC0},  // NaN with its payload only in the discarded half
      {0xFF812345, 0xFFC1},  // sign and upper payload kept, quiet bit forced
      {0x7FFFFFFF, 0x7FFF},  // NaN: no carry into the sign
      {0x00000000, 0x0000},  // +0
      {0x80000000, 0x8000},  // -0
      {0x00000001, 0x0000},  // subnormals flush to a zero of their sign
      {0x007FFFFF, 0x0000}, {0x807FFFFF, 0x8000},
      {0x00800000, 0x0080},                        // the smallest normal float
      {0x00807FFF, 0x0080}, {0x00808000, 0x0080},  // tie, to even
      {0x0080FFFF, 0x0081}, {0x00818000, 0x0082},  // tie, to even (up)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    const float f = float_of(c.in);
    EXPECT_EQ(bfloat16_t(f).bits(), c.out);
    EXPECT_EQ(bfloat16_t::from_float_bits(c.in), c.out);
  }
}

TEST(Bfloat16, ToFloat) {
  struct widening {
    std::uint16_t in;
    std::uint32_t out;
  };
  const std::vector<widening> cases = {
      {0x3F80, 0x3F800000},  // 1.0
      {0x8000, 0x80000000},  // -0.0
      {0x7F80, 0x7F800000},  // +infinity
      {0x7FC1, 0x7FC10000},  // NaN payload kept
      {0x7F81, 0x7F810000},  // signalling NaN pattern kept as it is
      {0x0001, 0x00010000},  // subnormal, not flushed in this direction
      {0xC049, 0xC0490000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(float_bits(static_cast<float>(bfloat16_t::from_bits(c.in))), c.out);
  }
  EXPECT_EQ(static_cast<float>(bfloat16_t::from_bits(0x3F80)), 1.0f);
  EXPECT_TRUE(std::signbit(static_cast<float>(bfloat16_t::from_bits(0x8000))));
}

TEST(Bfloat16, FromInt) {
  struct conversion {
    int in;
    std::uint16_t out;
  };
  const std::vector<conversion> cases = {
      {0, 0x0000},  // never a negative zero
      {1, 0x3F80},          {-1, 0xBF80},
      {15, 0x4170},         {255, 0x437F},
      {256, 0x4380},        {257, 0x4380},    // 256.5 ulp: a tie, to even
      {259, 0x4382},                          // 260
      {-257, 0xC380},       {65535, 0x4780},  // 65536
      {16842753, 0x4B80},                     // becomes 16842752 first, then a tie: to even
      {2147483647, 0x4F00}, {std::numeric_limits<int>::min(), 0xCF00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bfloat16_t(c.in).bits(), c.out);
    bfloat16_t assigned = bfloat16_t::from_bits(0x1234);
    bfloat16_t& result = (assigned = c.in);
    EXPECT_EQ(&result, &assigned);
    EXPECT_EQ(assigned.bits(), c.out);
    const float f = static_cast<float>(c.in);
    EXPECT_EQ(bfloat16_t::convert_bits_of_normal_or_zero(float_bits(f)), c.out);
  }
}

// The two halves view: element 1 is the bfloat16 half on this target.
TEST(Bfloat16, BitCastHalves) {
  const auto halves = bfloat16_t::bit_cast<std::array<unsigned short, 2>>(float_of(0x40490FDB));
  EXPECT_EQ(halves[0], 0x0FDB);
  EXPECT_EQ(halves[1], 0x4049);
  EXPECT_EQ(float_bits(bfloat16_t::bit_cast<float>(halves)), 0x40490FDBu);
}

// Widening is exact for every pattern, and narrowing it again gives the
// pattern back, except that NaNs become quiet and subnormals flush to zero.
TEST(Bfloat16, EveryPatternRoundTrips) {
  for (std::uint32_t p = 0; p <= 0xFFFF; ++p) {
    const auto bits = static_cast<std::uint16_t>(p);
    const float f = bfloat16_t::from_bits(bits);
    ASSERT_EQ(float_bits(f), p << 16) << hex(p);
    const std::uint32_t exponent = p & 0x7F80, fraction = p & 0x007F;
    std::uint16_t expected = bits;
    if (exponent == 0x7F80 && fraction != 0) expected = static_cast<std::uint16_t>(bits | 0x0040);
    if (exponent == 0) expected = static_cast<std::uint16_t>(bits & 0x8000);
    ASSERT_EQ(bfloat16_t(f).bits(), expected) << hex(p);
  }
}

// Rounding of normal floats agrees with a nearest-neighbour search done in
// double arithmetic, ties to the even pattern, past the largest finite value
// to infinity (2^128 as the upper neighbour).
TEST(Bfloat16, NormalRoundingAgreesWithNearestNeighbour) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t b = static_cast<std::uint32_t>(rng());
    if (i % 4 == 0) b = (b & 0xFFFF0000u) | 0x8000u;      // plenty of exact ties
    if (i % 4 == 1) b = (b & 0x807FFFFFu) | 0x7F000000u;  // near the top of the range
    const float f = float_of(b);
    if (!std::isnormal(f)) continue;
    const double x = std::fabs(static_cast<double>(f));
    const std::uint32_t lo = (b & 0x7FFF0000u) >> 16;
    const std::uint32_t hi = lo + 1;
    const double lo_value = static_cast<double>(float_of(lo << 16));
    const double hi_value =
        hi == 0x7F80 ? std::ldexp(1.0, 128) : static_cast<double>(float_of(hi << 16));
    std::uint32_t nearest = x - lo_value < hi_value - x ? lo : hi;
    if (x - lo_value == hi_value - x) nearest = (lo & 1) ? hi : lo;
    const auto expected = static_cast<std::uint16_t>(((b >> 16) & 0x8000u) | nearest);
    ASSERT_EQ(bfloat16_t(f).bits(), expected) << hex(b);
  }
}
