// The quantizer, checked through the library's own read-back paths: the
// unpacked dequantization gives every weight its group's nearest grid value,
// the packed form reads back the same bits, and the portable and AVX2 kernels
// agree bit for bit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/quantize.hpp"
#include "internal.hpp"
#include "kernels/kernels.hpp"
#include "kernels/quantize.hpp"
#include "model_builder.hpp"
#include "model_commit.hpp"
#include "support.hpp"

using rururivo::bfloat16_t;
namespace kernels = gorvel_kernels;

namespace {

// Builds weight matrices and small model folders from fixed seeds, quantizes them and judges the
// outcome by reading it back. Weights are taken in groups of 32 in memory order, and the struct
// below carries one matrix's codes, scales and zero points from the quantize wrapper to the
// checkers that dequantize them. Matrix tests compare the read-back with the group's grid and with
// min/max rounding. Model tests write safetensors folders, run quantize_model on them and compare
// the output folder with a reference. That reference is the tensor list kept beside the folder, so
// a test that edits the list must write the container again.
struct quantized_matrix {
  buffer<unsigned int> q;
  buffer<bfloat16_t> s;
  buffer<int> z;
  gorvel::quantization_error error;
};

// The row count is derived from the vector's length, so w must hold whole rows: 16384 weights with
// cols 256 give 64 rows. The outputs in m start empty in the callers here, which leaves their
// sizing to quantize_matrix.
void quantize(const std::vector<float>& w, std::size_t cols, quantized_matrix& m) {
  m.error = gorvel::quantize_matrix(w.data(), w.size() / cols, cols, m.q, m.s, m.z, "test");
}

// Eight 4-bit codes share a word, lowest nibble first. Weight 13 is in word 1 at shift 4 * 5 = 20,
// so its code is bits 20 to 23 of that word.
unsigned code_at(const buffer<unsigned int>& q, std::size_t i) {
  return (q.data()[i / 8] >> (4 * (i % 8))) & 0xFu;
}

// Weight generators: each fills n weights from a seed.
using generator = std::function<std::vector<float>(std::size_t n, std::mt19937& rng)>;

// One outlier is drawn per 256 weights, at 20 standard deviations from zero, so 16384 weights get
// 64 draws. Positions can repeat, which makes the true number of outliers that or a little less.
// Below 256 weights there are none.
std::vector<float> normal_with_outliers(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(rng);
  for (std::size_t k = 0; k < n / 256; ++k) v[rng() % n] = (rng() % 2 ? 0.4f : -0.4f);
  return v;
}

// Works with any standard distribution of float. The distribution is taken by value because
// drawing may change its state, while the engine is shared with the caller, so the order of calls
// decides what later matrices contain.
template <typename D>
std::vector<float> drawn(std::size_t n, std::mt19937& rng, D d) {
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Groups of every kind in one matrix, group by group: ordinary, one-sided
// near and far from zero, huge, tiny, constant, zero, exactly on a grid,
// weights on the midpoints of a grid.
std::vector<float> mixed_groups(std::size_t n, std::mt19937& rng) {
  std::vector<float> v(n);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  // Only whole groups of 32 are filled; a remainder of n would keep its zeros. The kind is drawn
  // once per group, so the 32 weights that share a scale and a zero point also share a character.
  for (std::size_t g = 0; g < n / 32; ++g) {
    float* w = v.data() + 32 * g;
    const unsigned kind = static_cast<unsigned>(rng() % 10);
    for (int i = 0; i < 32; ++i) {
      switch (kind) {
        case 0:
          w[i] = normal(rng);
          break;
        case 1:
          w[i] = 0.5f + uniform(rng);
          break;  // one-sided, near
        case 2:
          // The values lie in -101 to -100, a range of about 1, so a min/max step is near 0.067
          // and its zero point near 1515. That is far beyond the 256 the layout allows, so the
          // quantizer has to find another grid for these groups.
          w[i] = -100.0f - uniform(rng);
          break;  // one-sided, far
        case 3:
          // Squares of these weights are near 1e70, which does not fit in a float; error sums over
          // them have to be kept in double.
          w[i] = 1e35f * normal(rng);
          break;  // huge
        case 4:
          // Close to the smallest normal float, about 1.18e-38, so draws below roughly 0.012 in
          // magnitude give subnormal weights.
          w[i] = 1e-36f * normal(rng);
          break;  // tiny
        case 5:
          w[i] = 0.3f;
          break;  // constant
        case 6:
          w[i] = (i % 3 == 0) ? -0.0f : 0.0f;
          break;  // zeros of both signs
        case 7:
          // The integer runs from -7 to 8, so the weights are multiples of 0.125 from -0.875 to
          // 1.0. With scale 0.125 and zero point 7 these are exactly codes 0 to 15, and an error
          // of zero is attainable.
          w[i] = 0.125f * static_cast<float>(static_cast<int>(rng() % 16) - 7);
          break;
        case 8:
          // The factor runs from -6.5 to 7.5 in whole steps, so the weights fall halfway between
          // neighbours of the grid in the previous case. For instance 0.0625 is equally far from 0
          // and 0.125, which exercises the rule for ties.
          w[i] = 0.125f * (static_cast<float>(rng() % 15) - 6.5f);
          break;  // midpoints
        default:
          // Exponents from -20 to 19 are drawn per weight, so one group mixes magnitudes some
          // forty powers of two apart and its largest weights decide the scale.
          w[i] = std::ldexp(normal(rng), static_cast<int>(rng() % 40) - 20);
          break;
      }
    }
  }
  return v;
}

struct weight_case {
  const char* name;
  std::size_t rows, cols;
  generator make;
};

// GoogleTest finds this overload through the namespace of weight_case and prints the name in
// messages; without it the parameter would be shown as raw bytes.
void PrintTo(const weight_case& c, std::ostream* os) { *os << c.name; }

const std::vector<weight_case>& weight_cases() {
  // A function-local static is built on the first call, so the list is ready when the suite below
  // is registered during static initialization. Column counts must be multiples of 32, since
  // quantize_matrix refuses others.
  static const std::vector<weight_case> cases = {
      {"normal_with_outliers", 64, 256, normal_with_outliers},
      {"uniform", 16, 512,
       [](std::size_t n, std::mt19937& rng) {
         return drawn(n, rng, std::uniform_real_distribution<float>(-1.0f, 1.0f));
       }},
      {"one_sided", 16, 64,
       [](std::size_t n, std::mt19937& rng) {
         return drawn(n, rng, std::uniform_real_distribution<float>(2.0f, 2.5f));
       }},
      {"mixed_groups", 40, 256, mixed_groups},
  };
  return cases;
}

// Every weight's read-back value (through the unpacked dequantization) is
// the nearest of its group's sixteen grid values, which the same
// dequantization gives for codes 0 to 15; of equally near values, the lowest
// code's.
void expect_nearest_codes(const std::vector<float>& w, std::size_t cols, quantized_matrix& m) {
  const std::size_t groups = w.size() / 32;
  buffer<float> back;
  GORV::gorv_dequantize<float>(back, m.q, m.s, m.z, static_cast<int>(cols));
  buffer<unsigned int> all_codes(groups * 4);
  for (std::size_t g = 0; g < groups; ++g) {
    // Read from the low nibble up, the two words spell codes 0 to 15, so the first 16 read-back
    // values of a group are its whole grid in code order. The other two words of the group do not
    // matter, because the loop below looks at entries 0 to 15 alone.
    all_codes[4 * g] = 0x76543210u;
    all_codes[4 * g + 1] = 0xFEDCBA98u;
  }
  buffer<float> grid;
  GORV::gorv_dequantize<float>(grid, all_codes, m.s, m.z, static_cast<int>(cols));

  int failures = 0;
  // Reporting stops after five failures, because one wrong scale can spoil a whole group and flood
  // the log. The ASSERT macros return from this helper and not from the calling test.
  for (std::size_t i = 0; i < w.size() && failures < 5; ++i) {
    const std::size_t g = i / 32;
    const unsigned code = code_at(m.q, i);
    const float* grid_g = grid.data() + 32 * g;
    // Comparing bytes rather than values also tells 0.0 from -0.0. It shows that a read-back value
    // depends on the code and the group alone and not on the position within the group, which is
    // what makes grid_g usable as the reference for all 32 weights.
    ASSERT_EQ(std::memcmp(&back.data()[i], &grid_g[code], 4), 0) << "weight " << i;
    ASSERT_LE(std::abs(m.z.data()[g]), 256) << "group " << g;
    // Distances are taken in double, so that rounding them to float does not turn a near miss into
    // a tie.
    const double d = std::fabs(static_cast<double>(back.data()[i]) - static_cast<double>(w[i]));
    for (unsigned c = 0; c < 16; ++c) {
      const double dc = std::fabs(static_cast<double>(grid_g[c]) - static_cast<double>(w[i]));
      // Lower codes must be strictly farther away, higher ones may be equally far. For a weight
      // halfway between the values of codes 7 and 8, code 7 passes because code 8 is merely as
      // near, while code 8 would fail against code 7. Where all sixteen grid values coincide, as
      // with a zero scale, this leaves code 0 as the sole valid choice.
      const bool ok = c < code ? d < dc : d <= dc;
      if (!ok && failures++ < 5)
        ADD_FAILURE() << "weight " << i << " = " << w[i] << " has code " << code << " ("
                      << back.data()[i] << "), but code " << c << " gives " << grid_g[c]
                      << " (scale " << float(m.s.data()[g]) << ", zero point " << m.z.data()[g]
                      << ")";
    }
  }
}

// Squared read-back error of each group, through the unpacked dequantization;
// with `salience`, each weight's counting by sigma^2 + w^2 (sigma^2 its
// group's mean square), the measure the search minimizes.
std::vector<double> group_errors(const std::vector<float>& w, std::size_t cols,
                                 buffer<unsigned int>& q, buffer<bfloat16_t>& s, buffer<int>& z,
                                 bool salience = false) {
  buffer<float> back;
  GORV::gorv_dequantize<float>(back, q, s, z, static_cast<int>(cols));
  // The mean squares need a full pass of their own before the errors are summed, since the
  // weighting of a group's first weight already depends on its last one. Dividing each term by 32
  // gives the mean directly.
  std::vector<double> sigma2(w.size() / 32);
  for (std::size_t i = 0; i < w.size(); ++i)
    sigma2[i / 32] += static_cast<double>(w[i]) * static_cast<double>(w[i]) / 32;
  std::vector<double> err(w.size() / 32);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double d = static_cast<double>(back.data()[i]) - static_cast<double>(w[i]);
    // Adding the mean square keeps small weights from counting for nothing. In a group with mean
    // square 0.01, a zero weight counts 0.01 and a weight of 0.3 counts 0.01 + 0.09 = 0.1, ten
    // times as much.
    const double c =
        salience ? sigma2[i / 32] + static_cast<double>(w[i]) * static_cast<double>(w[i]) : 1.0;
    // Errors go to group i / 32 whatever the row, so the column count must be a multiple of 32 for
    // groups to stay inside their rows.
    err[i / 32] += c * d * d;
  }
  return err;
}

// Min/max rounding in the layout, as a reference: s = bf16((max - min) / 15),
// z = round(-min / s), nearest uniform codes. Its squared read-back error per
// group (weighted as group_errors weighs it); -1 for groups whose zero point
// lies outside the layout's +-256.
std::vector<double> minmax_group_errors(const std::vector<float>& w, std::size_t cols,
                                        bool salience = false) {
  const std::size_t groups = w.size() / 32;
  buffer<unsigned int> q(groups * 4);
  buffer<bfloat16_t> s(groups);
  buffer<int> z(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    const float* v = w.data() + 32 * g;
    float lo = v[0], hi = v[0];
    for (int i = 1; i < 32; ++i) lo = std::fmin(lo, v[i]), hi = std::fmax(hi, v[i]);
    // Worked example: a group from -1 to 2.75 gives 3.75 / 15 = 0.25 and zero point 4. A weight of
    // 0.3 becomes round(1.2) + 4 = 5 and reads back as (5 - 4) * 0.25 = 0.25, and the maximum
    // becomes 11 + 4 = 15.
    const bfloat16_t scale((hi - lo) / 15.0f);
    const float sf = scale;
    // The scale used here is the one already rounded to bfloat16, because that is what the
    // read-back multiplies by. A flat group has hi equal to lo and so a zero scale; the guard
    // avoids the division and leaves zero point and codes at 0.
    const int zero = sf > 0.0f ? static_cast<int>(std::nearbyint(-lo / sf)) : 0;
    for (int i = 0; i < 32; ++i) {
      float c = sf > 0.0f ? std::nearbyint(v[i] / sf) + static_cast<float>(zero) : 0.0f;
      // Rounding the scale and the zero point separately can push an end of the range one step
      // outside 0 to 15. Without the clamp such a code would spill into the neighbouring nibble
      // below.
      c = std::fmin(15.0f, std::fmax(0.0f, c));
      // The codes are merged in with OR, which relies on the words of q starting at zero.
      q[4 * g + i / 8] |= static_cast<unsigned>(c) << (4 * (i % 8));
    }
    s[g] = scale;
    z[g] = zero;
  }
  std::vector<double> err = group_errors(w, cols, q, s, z, salience);
  for (std::size_t g = 0; g < groups; ++g)
    if (std::abs(z[g]) > 256) err[g] = -1;
  return err;
}

// The plain, unweighted sum over the matrix. This is the quantity quantize_matrix reports as
// squared_error, as opposed to the weighted measure its search works with.
double readback_error(const std::vector<float>& w, std::size_t cols, quantized_matrix& m) {
  double err = 0;
  for (double e : group_errors(w, cols, m.q, m.s, m.z)) err += e;
  return err;
}

class quantize_cases : public testing::TestWithParam<weight_case> {};

TEST_P(quantize_cases, every_weight_reads_back_as_its_nearest_grid_value) {
  const weight_case& c = GetParam();
  std::mt19937 rng(7);
  const std::vector<float> w = c.make(c.rows * c.cols, rng);
  quantized_matrix m;
  quantize(w, c.cols, m);
  // Eight codes fill a word and 32 weights share a scale and a zero point, so the 64 by 256 case
  // has 2048 words, 512 scales and 512 zero points. The sizes are asserted first because the
  // checker indexes by them.
  ASSERT_EQ(m.q.size(), c.rows * c.cols / 8);
  ASSERT_EQ(m.s.size(), c.rows * c.cols / 32);
  ASSERT_EQ(m.z.size(), c.rows * c.cols / 32);
  expect_nearest_codes(w, c.cols, m);
}

TEST_P(quantize_cases, reported_error_matches_the_read_back) {
  const weight_case& c = GetParam();
  std::mt19937 rng(8);
  const std::vector<float> w = c.make(c.rows * c.cols, rng);
  quantized_matrix m;
  quantize(w, c.cols, m);
  const double err = readback_error(w, c.cols, m);
  double sq = 0;
  for (float v : w) sq += static_cast<double>(v) * static_cast<double>(v);
  EXPECT_EQ(m.error.weights, w.size());
  // The tolerance is relative because the cases differ enormously in magnitude: mixed_groups
  // contains weights near 1e35. The added 1e-300 keeps the tolerance above zero when the error
  // itself is zero.
  EXPECT_NEAR(m.error.squared_error, err, 1e-5 * err + 1e-300);
  EXPECT_NEAR(m.error.squared_weights, sq, 1e-5 * sq);
}

TEST_P(quantize_cases, portable_and_avx2_kernels_agree_bit_for_bit) {
  if (!kernels::isa_supported(kernels::isa::avx2)) GTEST_SKIP() << "no AVX2 on this processor";
  const weight_case& c = GetParam();
  std::mt19937 rng(9);
  const std::vector<float> w = c.make(c.rows * c.cols, rng);
  const std::size_t groups = w.size() / 32;
  struct out {
    std::vector<std::uint32_t> q;
    std::vector<std::uint16_t> s;
    std::vector<std::int32_t> z;
    kernels::quant_sums sums;
  } result[2];
  const kernels::isa isas[2] = {kernels::isa::portable, kernels::isa::avx2};
  for (int k = 0; k < 2; ++k) {
    // Both result sets start from the same filler, so an entry that one kernel writes and the
    // other skips shows up as a difference. The filler -12345 cannot be mistaken for a zero point,
    // which stays within 256 of zero.
    result[k].q.assign(groups * 4, 0xDEADBEEFu);
    result[k].s.assign(groups, 0xDEAD);
    result[k].z.assign(groups, -12345);
    kernels::quantize_groups(isas[k], w.data(), groups, result[k].q.data(), result[k].s.data(),
                             result[k].z.data(), result[k].sums);
    // For input without NaN or infinity the scan returns the length as its "none found" answer, so
    // callers compare the result with the count before using it as an index.
    EXPECT_EQ(kernels::first_non_finite(isas[k], w.data(), w.size()), w.size());
  }
  EXPECT_EQ(result[0].q, result[1].q);
  EXPECT_EQ(result[0].s, result[1].s);
  EXPECT_EQ(result[0].z, result[1].z);
  // A byte comparison asks the kernels for identical sums, not merely close ones. Floating-point
  // addition depends on its order, so a change to how one kernel accumulates must be matched in
  // the other.
  EXPECT_EQ(std::memcmp(&result[0].sums, &result[1].sums, sizeof(kernels::quant_sums)), 0);
}

INSTANTIATE_TEST_SUITE_P(weights, quantize_cases, testing::ValuesIn(weight_cases()),
                         [](const testing::TestParamInfo<weight_case>& param) {
                           return std::string(param.param.name);
                         });

TEST(quantize, bfloat16_widening_gives_every_pattern_exactly_in_both_kernels) {
  // Every 16-bit pattern (NaNs and infinities too), at an odd offset and
  // with a count that leaves a tail for the scalar end of the vector form.
  const std::size_t n = 65536 + 5;
  // The extra leading byte shifts the data to an odd address. After the 65536 patterns come five
  // repeats, and since 65541 leaves a remainder of 5 for vectors of 8 or 16 values, the end of the
  // input is not a full vector.
  std::vector<unsigned char> src(2 * n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    // The low byte is written first, which is the byte order the widening reads.
    src[1 + 2 * i] = static_cast<unsigned char>(i & 0xFF);
    src[2 + 2 * i] = static_cast<unsigned char>((i >> 8) & 0xFF);
  }
  for (kernels::isa which : {kernels::isa::portable, kernels::isa::avx2}) {
    if (!kernels::isa_supported(which)) continue;
    std::vector<float> out(n, -1.0f);
    kernels::bf16_to_floats(which, src.data() + 1, n, out.data());
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &out[i], 4);
      // A bfloat16 is the upper half of a float, so widening is a shift by 16: pattern 0x3F80 must
      // give 0x3F800000, which is 1.0. The bits are compared because a NaN is not equal to itself
      // as a float.
      ASSERT_EQ(bits, static_cast<std::uint32_t>(i & 0xFFFF) << 16)
          << kernels::isa_name(which) << " at " << i;
    }
  }
}

TEST(quantize, no_group_is_worse_than_minmax_rounding) {
  // Every group's read-back error, weighted by salience as the search weighs
  // it, is at most that of min/max rounding in the same layout, and ordinary
  // matrices come out clearly better overall in that measure.
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    // The four generators draw from one engine, and a braced list is evaluated from left to right,
    // so reordering the entries changes the contents of the matrices after them.
    const std::vector<std::vector<float>> matrices = {
        normal_with_outliers(64 * 256, rng),
        drawn(64 * 256, rng, std::uniform_real_distribution<float>(-1.0f, 1.0f)),
        drawn(64 * 256, rng, std::student_t_distribution<float>(3.0f)),
        mixed_groups(64 * 256, rng),
    };
    for (std::size_t k = 0; k < matrices.size(); ++k) {
      const auto& w = matrices[k];
      quantized_matrix m;
      quantize(w, 256, m);
      const std::vector<double> ours = group_errors(w, 256, m.q, m.s, m.z, true);
      const std::vector<double> minmax = minmax_group_errors(w, 256, true);
      double total_ours = 0, total_minmax = 0;
      for (std::size_t g = 0; g < ours.size(); ++g) {
        // Groups without a valid min/max reference are left out of both totals, so that the
        // comparison below covers the same groups on either side.
        if (minmax[g] < 0) continue;
        // The margin of 1e-5 absorbs rounding in the arithmetic. Being relative, it vanishes when
        // min/max is exact: a group with a reference error of zero has to be reproduced exactly.
        EXPECT_LE(ours[g], minmax[g] * (1 + 1e-5))
            << "seed " << seed << " matrix " << k << " group " << g;
        total_ours += ours[g];
        total_minmax += minmax[g];
      }
      // The mixed matrix is held to the per-group bound alone. Its groups near 1e35 outweigh the
      // others in a sum, so a total would say nothing about the ordinary ones.
      if (k < 3) {
        EXPECT_LT(total_ours, 0.97 * total_minmax) << "seed " << seed << " matrix " << k;
      }
    }
  }
}

TEST(quantize, all_zero_constant_and_outlier_groups) {
  struct group_case {
    const char* name;
    std::vector<float> w;
  };
  auto constant = [](float c) { return std::vector<float>(32, c); };
  std::vector<float> outlier(32);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 0.01f);
  for (auto& x : outlier) x = normal(rng);
  // One weight is a hundred standard deviations from the rest, so it stretches the range of a
  // group that is otherwise within a few hundredths of zero.
  outlier[13] = 1.0f;
  const std::vector<group_case> cases = {
      {"zeros", constant(0.0f)},
      {"negative zeros", constant(-0.0f)},
      {"one", constant(1.0f)},
      {"minus one", constant(-1.0f)},
      {"inexact", constant(0.3f)},
      {"inexact negative", constant(-1e-3f)},
      {"subnormal", constant(1e-39f)},
      {"largest", constant(std::numeric_limits<float>::max())},
      {"outlier", outlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quantized_matrix m;
    quantize(c.w, 32, m);
    buffer<bfloat16_t> back;
    GORV::gorv_dequantize<bfloat16_t>(back, m.q, m.s, m.z, 32);
    const float c0 = c.w[0];
    const bool is_constant = std::string(c.name) != "outlier";
    if (is_constant && c0 == 0.0f) {
      // An all-zero group has one agreed form, with scale, zero point and codes all 0, and
      // negative zeros share it. Checking the stored fields matters because many other
      // combinations would read back as zero too.
      EXPECT_EQ(m.s[0].bits(), 0);
      EXPECT_EQ(m.z[0], 0);
      EXPECT_EQ(m.q[0] | m.q[1] | m.q[2] | m.q[3], 0u);
    }
    if (is_constant) {
      // The nearest bfloat16 to c (the largest finite one past its reach;
      // zero below the smallest normal one).
      std::uint16_t expected = bfloat16_t(c0).bits();
      // The largest float rounds up to the pattern of infinity, 0x7F80. One less is 0x7F7F, the
      // largest finite bfloat16, which is what the quantizer must settle for. The mask leaves the
      // sign out of the test, and subtracting 1 keeps the sign bit as it was.
      if ((expected & 0x7FFF) > 0x7F7F) expected = static_cast<std::uint16_t>(expected - 1);
      for (std::size_t i = 0; i < 32; ++i) {
        const std::uint16_t got = back[i].bits();
        // Zeros of either sign are accepted as equal here; other values must match to the bit.
        EXPECT_TRUE(got == expected || ((got & 0x7FFF) == 0 && (expected & 0x7FFF) == 0))
            << i << ": " << got << " != " << expected;
      }
      // The bound is the smallest normal float, so the subnormal constant is left out: it reads
      // back as zero, and no particular scale is demanded for it.
      if (c0 != 0.0f && std::fabs(c0) >= 1.1754944e-38f) {
        EXPECT_EQ(m.s[0].bits(), expected & 0x7FFF);
        // A constant is stored as a single step from zero. For c = 1 the scale is 1 with zero
        // point 0, and code 1 reads back as 1; for c = -1 the scale is again 1 but the zero point
        // is 1, and code 0 reads back as (0 - 1) * 1 = -1.
        EXPECT_EQ(m.z[0], c0 > 0 ? 0 : 1);
      }
    } else {
      // The outlier reads back within one step; so does every other weight.
      const float step = float(m.s[0]);
      for (std::size_t i = 0; i < 32; ++i) EXPECT_LE(std::fabs(float(back[i]) - c.w[i]), step) << i;
      // The group spans slightly more than 1.0, so fifteen even steps come to about 0.068. The
      // limit of 1/14, about 0.071, therefore rules out a grid noticeably coarser than min/max
      // rounding would give.
      EXPECT_LT(step, 1.0f / 14.0f);
    }
  }
}

TEST(quantize, non_finite_weights_are_refused_naming_row_and_column) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct bad_case {
    float value;
    std::size_t row, col;
  };
  for (const bad_case& c :
       {bad_case{nan, 0, 0}, bad_case{inf, 2, 37}, bad_case{-inf, 3, 63}, bad_case{nan, 1, 5}}) {
    std::vector<float> w(4 * 64, 0.5f);
    w[c.row * 64 + c.col] = c.value;
    // The second bad value sits in the very last position, 255, to show that the scan reports the
    // first one in row order. In the case of row 3, column 63 the two positions coincide.
    w[3 * 64 + 63] = c.value;  // a later one is not the one named
    buffer<unsigned int> q;
    buffer<bfloat16_t> s;
    // z is a view of caller memory with the right size, 4 * 64 / 32 = 8, so a run that began
    // writing would overwrite the 77s. Together with q and s staying empty this shows that the
    // scan comes before any output is touched.
    std::vector<int> caller(8, 77);
    buffer<int> z(caller.data(), caller.size());
    try {
      gorvel::quantize_matrix(w.data(), 4, 64, q, s, z, "model.layers.0.mlp.up_proj.weight");
      ADD_FAILURE() << "accepted a non-finite weight";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), gorvel::errc::invalid_argument);
      EXPECT_EQ(e.tensor(), "model.layers.0.mlp.up_proj.weight");
      const std::string expected =
          "Non-finite weight in model.layers.0.mlp.up_proj.weight at row " + std::to_string(c.row) +
          ", column " + std::to_string(c.col);
      // Finding the text at position 0 makes this a prefix test; the message may continue after
      // the column with the offending value.
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
    }
    EXPECT_EQ(q.size(), 0u);  // nothing written, nothing sized
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(caller, std::vector<int>(8, 77));
  }
}

TEST(quantize, outputs_are_sized_like_the_library_sizes_them) {
  const std::vector<float> w(2 * 64, 0.25f);
  // Views of caller memory of the right size are written in place.
  std::vector<unsigned int> qs(16);
  std::vector<bfloat16_t> ss(4);
  std::vector<int> zs(4, 99);
  buffer<unsigned int> q(qs.data(), qs.size());
  buffer<bfloat16_t> s(ss.data(), ss.size());
  buffer<int> z(zs.data(), zs.size());
  gorvel::quantize_matrix(w.data(), 2, 64, q, s, z);
  // The same address afterwards means the view was filled in place and not exchanged for newly
  // allocated memory.
  EXPECT_EQ(q.data(), qs.data());
  EXPECT_EQ(zs, std::vector<int>(4, 0));
  // A constant group takes its own value as the scale, and 0.25 is exact in bfloat16.
  EXPECT_EQ(ss[0].bits(), bfloat16_t(0.25f).bits());

  auto refused = [&](std::size_t rows, std::size_t cols, std::size_t nq, std::size_t ns,
                     std::size_t nz) {
    buffer<unsigned int> bq;
    buffer<bfloat16_t> bs;
    buffer<int> bz;
    // A count of 0 stands for an output left empty for the library to size; another number presets
    // a size that may not fit. A preset wrong size must be refused and not corrected, since the
    // buffer might be a view of memory the caller owns.
    if (nq) bq.resize(nq);
    if (ns) bs.resize(ns);
    if (nz) bz.resize(nz);
    SCOPED_TRACE(testing::Message()
                 << rows << " x " << cols << ", " << nq << " " << ns << " " << nz);
    try {
      gorvel::quantize_matrix(w.data(), rows, cols, bq, bs, bz);
      ADD_FAILURE() << "accepted";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), gorvel::errc::invalid_argument);
    }
  };
  refused(2, 48, 0, 0, 0);   // not a multiple of 32
  refused(2, 0, 0, 0, 0);    // no columns
  refused(0, 64, 0, 0, 0);   // no rows
  refused(2, 64, 15, 0, 0);  // codes one word short
  refused(2, 64, 0, 5, 0);   // a scale too many
  refused(2, 64, 0, 0, 3);   // a zero point short
  // With a 64-bit size, 2^62 * 64 = 2^68 wraps to 0, so a check on the product alone would see an
  // empty matrix. The refusal must also come before the weights are read, as w holds just 128 of
  // them.
  refused(std::size_t{1} << 62, 64, 0, 0, 0);
}

TEST(quantize, packed_form_reads_back_the_unpacked_bits) {
  // Quantize, pack with the converter's reordering, dequantize both forms:
  // the real rows agree bit for bit (the packed form pads to 32 rows).
  const std::string dir = test_support::fresh_dir();
  // The container has no tensors; the model object is needed only to reach the converter's
  // reordering, which works on the buffers passed to it.
  test_support::write_file(dir + "/model.safetensors", test_support::build_container({}));
  GORV model(dir);
  for (const auto& c : {weight_case{"outliers", 40, 512, normal_with_outliers},
                        weight_case{"mixed", 33, 256, mixed_groups}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    const std::vector<float> w = c.make(c.rows * c.cols, rng);
    quantized_matrix m;
    quantize(w, c.cols, m);
    buffer<bfloat16_t> unpacked;
    GORV::gorv_dequantize<bfloat16_t>(unpacked, m.q, m.s, m.z, static_cast<int>(c.cols));
    // Rows are rounded up to the next multiple of 32, so both 40 and 33 become 64.
    const std::size_t padded = (c.rows + 31) / 32 * 32;
    // Half a byte per weight for the codes, plus four bytes per group for its scale and zero
    // point. For 40 by 512 that is 64 * 512 / 2 = 16384 and 4 * 1024 = 4096, or 20480 bytes.
    bytes packed(padded * c.cols / 2 + 4 * padded * c.cols / 32);
    gorvel_private_access::reorder(model, packed, m.q, m.s, m.z, static_cast<int>(c.cols));
    bytes back;
    GORV::gorv_dequantize<bfloat16_t>(back, packed, static_cast<int>(c.cols));
    ASSERT_EQ(back.size(), padded * c.cols * 2);
    // The comparison covers the real rows; what the padding rows read back as is not checked.
    EXPECT_EQ(std::memcmp(back.data(), unpacked.data(), c.rows * c.cols * 2), 0);
  }
}

}  // namespace

// --- Model directories ---------------------------------------------------------

namespace {

using test_support::tensor_spec;

// The list keeps the bytes as they were written, after conversion to the stored type. Changing it
// does not change the folder, so tests that damage a tensor write the container again afterwards.
struct float_model {
  std::string dir;
  std::vector<tensor_spec> tensors;
};

// IEEE half precision, for test data of normal magnitude: rounded to
// nearest by adding half a unit, ties aside.
std::uint16_t to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  // The exponent moves from bias 127 to bias 15. For 0.4f the biased float exponent is 125, which
  // becomes 13, and the final pattern is 0x3666.
  const int exponent = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
  // Magnitudes below 2^-14 become a zero of the same sign, since half subnormals are not produced.
  // There is no matching test at the top, so inputs must stay below 65520 in magnitude.
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);
  const std::uint32_t rounded = (x & 0x7FFFFFu) + 0x1000u;
  // Thirteen mantissa bits are dropped, and 0x1000 is half of the last kept unit. When the
  // addition carries into bit 23 the exponent goes up by one: the float just below 2 has mantissa
  // 0x7FFFFF, which carries, and the result is 0x4000, exactly 2.
  const std::uint32_t e = static_cast<std::uint32_t>(exponent) + (rounded >> 23);
  return static_cast<std::uint16_t>(sign | (e << 10) | ((rounded & 0x7FFFFFu) >> 13));
}

float from_half(std::uint16_t h) {
  // Exponent 0 covers zero and the subnormals, which count in units of 2^-24. Otherwise the
  // implicit bit is restored: 0x3C00 has exponent 15, giving 1024 * 2^(15 - 25) = 1.
  const int exponent = (h >> 10) & 0x1F;
  const float magnitude = exponent == 0 ? std::ldexp(float(h & 0x3FF), -24)
                                        : std::ldexp(float((h & 0x3FF) | 0x400), exponent - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

std::string float_bytes(const std::vector<float>& v, const std::string& dtype) {
  if (dtype == "F32") return test_support::raw(v);
  if (dtype == "F16") {
    std::vector<std::uint16_t> h(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) h[i] = to_half(v[i]);
    return test_support::raw(h);
  }
  // Any type other than F32 and F16 ends up here and is stored as bfloat16, so the caller's dtype
  // string has to be one of the three that floats_of can read back.
  std::vector<std::uint16_t> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = bfloat16_t(v[i]).bits();
  return test_support::raw(b);
}

// The reverse of float_bytes. For the 16-bit types it returns the rounded values held in the file
// and not the ones first drawn, which are the values a reference quantization has to start from.
std::vector<float> floats_of(const tensor_spec& t) {
  if (t.dtype == "F32") return test_support::values_of<float>(t.data);
  std::vector<float> v;
  if (t.dtype == "F16") {
    for (std::uint16_t h : test_support::values_of<std::uint16_t>(t.data))
      v.push_back(from_half(h));
    return v;
  }
  for (std::uint16_t b : test_support::values_of<std::uint16_t>(t.data))
    v.push_back(float(bfloat16_t::from_bits(b)));
  return v;
}

const char* const projections[] = {".self_attn.q_proj.weight", ".self_attn.k_proj.weight",
                                   ".self_attn.v_proj.weight", ".self_attn.o_proj.weight",
                                   ".mlp.gate_proj.weight",    ".mlp.up_proj.weight",
                                   ".mlp.down_proj.weight"};

// The sizes of a test checkpoint.
struct model_dims {
  // The 48 rows of k and v are not a multiple of 32, so their packed form needs padding to 64.
  // Hidden and intermediate sizes must be multiples of 256 for the checkpoint to pass planning.
  std::size_t hidden = 256, inter = 512, kv = 48, vocab = 4100;
  int layers = 2;
};

// A float checkpoint (by default 2 layers, hidden 256, intermediate 512, k/v
// 48 rows) with its companion files. The vocabulary of 4100 rows makes
// lm_head span two row blocks of the quantizer.
float_model make_float_model(const std::string& dtype, bool tied, std::size_t shards = 1,
                             const model_dims& dims = {}) {
  const std::size_t hidden = dims.hidden, inter = dims.inter, kv = dims.kv, vocab = dims.vocab;
  // The seed is fixed, so two calls with the same arguments produce the same tensors. All matrices
  // draw from this one engine in the order of the calls below.
  std::mt19937 rng(5);
  float_model m;
  auto matrix = [&](const std::string& name, std::size_t rows, std::size_t cols) {
    m.tensors.push_back(
        {name, dtype, {rows, cols}, float_bytes(normal_with_outliers(rows * cols, rng), dtype)});
  };
  auto vec = [&](const std::string& name, std::size_t n) {
    // One-dimensional tensors are stored as F32 whatever dtype says, so a BF16 or F16 checkpoint
    // mixes types and the plain copies are exercised with both.
    m.tensors.push_back({name, "F32", {n}, test_support::raw(test_support::random_floats(n, 3))});
  };
  matrix("model.embed_tokens.weight", vocab, hidden);
  for (int i = 0; i < dims.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    vec(p + ".input_layernorm.weight", hidden);
    matrix(p + ".self_attn.q_proj.weight", hidden, hidden);
    matrix(p + ".self_attn.k_proj.weight", kv, hidden);
    matrix(p + ".self_attn.v_proj.weight", kv, hidden);
    matrix(p + ".self_attn.o_proj.weight", hidden, hidden);
    matrix(p + ".mlp.gate_proj.weight", inter, hidden);
    matrix(p + ".mlp.up_proj.weight", inter, hidden);
    matrix(p + ".mlp.down_proj.weight", hidden, inter);
    vec(p + ".post_attention_layernorm.weight", hidden);
  }
  vec("model.norm.weight", hidden);
  vec("model.rotary_emb.inv_freq", hidden / 2);
  // With 2 layers there are 21 tensors: the embeddings, 9 per layer, the final norm and inv_freq.
  // An untied model has lm_head as the 22nd; for a tied one the quantizer makes it from the
  // embeddings.
  if (!tied) matrix("lm_head.weight", vocab, hidden);
  m.dir = test_support::fresh_dir();
  if (shards == 1) {
    test_support::write_file(m.dir + "/model.safetensors",
                             test_support::build_container(m.tensors, {{"format", "pt"}}));
  } else {
    // Spread round-robin over the shards, with the index that maps them.
    std::vector<std::vector<tensor_spec>> parts(shards);
    nlohmann::json map = nlohmann::json::object();
    for (std::size_t i = 0; i < m.tensors.size(); ++i) {
      // With 3 shards, tensor 4 goes to 4 % 3 + 1 = 2, that is model-00002-of-00003.safetensors.
      // The zeros are fixed text, so at most nine shards keep the five-digit form. The same name
      // must be built again where the files are written.
      const std::string name = "model-0000" + std::to_string(i % shards + 1) + "-of-0000" +
                               std::to_string(shards) + ".safetensors";
      parts[i % shards].push_back(m.tensors[i]);
      map[m.tensors[i].name] = name;
    }
    for (std::size_t k = 0; k < shards; ++k)
      test_support::write_file(m.dir + "/model-0000" + std::to_string(k + 1) + "-of-0000" +
                                   std::to_string(shards) + ".safetensors",
                               test_support::build_container(parts[k], {{"format", "pt"}}));
    test_support::write_file(
        m.dir + "/model.safetensors.index.json",
        nlohmann::json{{"metadata", {{"total_size", 0}}}, {"weight_map", map}}.dump());
  }
  test_support::write_file(m.dir + "/config.json", "{\"tie_word_embeddings\": " +
                                                       std::string(tied ? "true" : "false") + "}");
  test_support::write_file(m.dir + "/tokenizer.json", "{\"model\": {}}");
  return m;
}

template <typename T>
void load(SafeTensors& st, const std::string& name, buffer<T>& b) {
  st.load_weights(b, name);
}

struct model_case {
  const char* name;
  const char* dtype;
  bool tied;
  std::size_t shards = 1;
};

class quantize_model_cases : public testing::TestWithParam<model_case> {};

TEST_P(quantize_model_cases, quantized_model_converts_and_reads_back_the_same_bits) {
  const model_case& c = GetParam();
  const float_model src = make_float_model(c.dtype, c.tied, c.shards);
  const std::string out = test_support::fresh_dir() + "/out";
  std::vector<gorvel::quantize_progress> seen;
  gorvel::quantize_options options;
  options.progress = [&](const gorvel::quantize_progress& p) { seen.push_back(p); };
  options.durable = c.tied;  // one case takes the flushing path
  const gorvel::quantize_report report = gorvel::quantize_model(src.dir, out, options);

  // Seven projections in each of two layers, plus lm_head. The count is the same for tied models,
  // where lm_head exists only in the output.
  ASSERT_EQ(report.tensors.size(), 15u);
  EXPECT_GT(report.overall.relative_rms(), 0.0);
  EXPECT_LT(report.overall.relative_rms(), 0.2);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().tensors_done, seen.back().tensors_total);
  // The copied config.json records the quantization; an lm_head made from
  // tied embeddings unties them.
  const nlohmann::json config =
      nlohmann::json::parse(test_support::read_file(out + "/config.json"));
  EXPECT_EQ(config.at("tie_word_embeddings"), false);
  EXPECT_EQ(config.at("quantization_config").at("bits"), 4);
  EXPECT_EQ(config.at("quantization_config").at("group_size"), 32);
  EXPECT_EQ(report.files.copied, (std::vector<std::string>{"config.json", "tokenizer.json"}));
  EXPECT_EQ(test_support::read_file(out + "/tokenizer.json"), "{\"model\": {}}");

  // The streamed quantization equals quantize_matrix of the whole matrix;
  // then the converted model's packed read-back equals the unpacked one.
  SafeTensors quantized(out + "/model.safetensors");
  const nlohmann::json meta = quantized.get_metadata();
  EXPECT_EQ(meta.at("format"), "pt");  // the source's, kept
  EXPECT_EQ(meta.at("quantization.bits"), "4");
  EXPECT_EQ(meta.at("quantization.group_size"), "32");
  EXPECT_EQ(meta.at("quantization.format_version"), "1");
  EXPECT_EQ(meta.at("quantization.method"), "norm-gain");
  EXPECT_EQ(config.at("quantization_config").at("method"), "norm-gain");
  // Each projection's columns count by the squared gain of the norm before
  // it: the final norm for lm_head, input_layernorm for q/k/v,
  // post_attention_layernorm for gate/up, none for o_proj and down_proj.
  auto norm_of = [](const std::string& name) -> std::string {
    if (name == "lm_head.weight") return "model.norm.weight";
    // The sizeof counts the terminating zero, so the search starts at index 13, just after
    // "model.layers.". It finds the dot behind the layer number, and
    // "model.layers.1.mlp.up_proj.weight" is cut to "model.layers.1".
    const std::string layer = name.substr(0, name.find('.', sizeof "model.layers." - 1));
    for (const char* p : {"q_proj", "k_proj", "v_proj"})
      if (name.find(p) != std::string::npos) return layer + ".input_layernorm.weight";
    for (const char* p : {"gate_proj", "up_proj"})
      if (name.find(p) != std::string::npos) return layer + ".post_attention_layernorm.weight";
    return {};
  };
  for (const auto& tq : report.tensors) {
    SCOPED_TRACE(tq.name);
    const std::string source_name =
        (c.tied && tq.name == "lm_head.weight") ? "model.embed_tokens.weight" : tq.name;
    const tensor_spec* entry = test_support::find_spec(src.tensors, source_name);
    ASSERT_NE(entry, nullptr);
    const std::vector<float> w = floats_of(*entry);
    const std::string norm = norm_of(tq.name);
    EXPECT_EQ(tq.norm_gain, !norm.empty());
    EXPECT_FALSE(tq.importance);
    std::vector<float> gains;
    if (!norm.empty()) gains = floats_of(*test_support::find_spec(src.tensors, norm));
    // There is one gain per column of the projection, and the error is weighted by its square,
    // because a factor on an input column scales that column's error contribution by the same
    // factor before squaring.
    for (float& g : gains) g *= g;
    gorvel::quantize_matrix_options by_norm;
    // The options hold a bare pointer into gains, so the vector has to stay alive and unchanged
    // until quantize_matrix returns. A null pointer selects the unweighted columns used for o_proj
    // and down_proj.
    by_norm.importance = gains.empty() ? nullptr : gains.data();
    quantized_matrix direct;
    direct.error = gorvel::quantize_matrix(w.data(), w.size() / entry->shape[1], entry->shape[1],
                                           direct.q, direct.s, direct.z, by_norm, "test");
    quantized_matrix streamed;
    load(quantized, tq.name, streamed.q);
    load(quantized, tq.name + "_scale", streamed.s);
    load(quantized, tq.name + "_zero_point", streamed.z);
    ASSERT_EQ(streamed.q.size(), direct.q.size());
    // Bytes are compared because the streamed run must make the same choices as the run over the
    // whole matrix, although lm_head, with its 4100 rows, is handled in two blocks.
    EXPECT_EQ(std::memcmp(streamed.q.data(), direct.q.data(), direct.q.size() * 4), 0);
    EXPECT_EQ(std::memcmp(streamed.s.data(), direct.s.data(), direct.s.size() * 2), 0);
    EXPECT_EQ(std::memcmp(streamed.z.data(), direct.z.data(), direct.z.size() * 4), 0);
    EXPECT_DOUBLE_EQ(tq.error.squared_error, direct.error.squared_error);
  }
  for (const char* plain : {"model.embed_tokens.weight", "model.norm.weight",
                            "model.layers.1.input_layernorm.weight", "model.rotary_emb.inv_freq"}) {
    buffer<unsigned char> b;
    const tensor_spec* entry = test_support::find_spec(src.tensors, plain);
    // Half precision becomes bfloat16, rounded from its float value.
    const bool from_f16 = entry->dtype == "F16";
    EXPECT_EQ(quantized.load_weights(b, plain), from_f16 ? "BF16" : entry->dtype);
    // Tensors that are not quantized must come through byte for byte. For an F16 source the
    // expected bytes are computed by way of float, so the F32 norms of that model still take the
    // other branch.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()),
              from_f16 ? float_bytes(floats_of(*entry), "BF16") : entry->data)
        << plain;
  }

  GORV model(out);
  model.convert_model(out + "/model.gorv");
  ASSERT_TRUE(model.is_a_quantized_model);
  for (const auto& tq : report.tensors) {
    SCOPED_TRACE(tq.name);
    quantized_matrix m;
    load(quantized, tq.name, m.q);
    load(quantized, tq.name + "_scale", m.s);
    load(quantized, tq.name + "_zero_point", m.z);
    // The columns follow from the scales: down_proj has 4096 scales over 256 rows, which is 16
    // groups per row and so 512 columns. The division is exact because a row consists of whole
    // groups.
    const int cols =
        static_cast<int>(m.s.size() / quantized.get_tensor_metadata(tq.name).shape[0] * 32);
    buffer<bfloat16_t> unpacked;
    GORV::gorv_dequantize<bfloat16_t>(unpacked, m.q, m.s, m.z, cols);
    bytes packed;
    model.load_weights(packed, tq.name);
    bytes back;
    GORV::gorv_dequantize<bfloat16_t>(back, packed, cols);
    // The packed form can be longer because of its padding rows, as with the 48 rows of k_proj
    // that become 64. Checking the size first keeps the memcmp within back.
    ASSERT_GE(back.size(), unpacked.size() * 2);
    EXPECT_EQ(std::memcmp(back.data(), unpacked.data(), unpacked.size() * 2), 0);
  }
}

// The four cases cover each of the three dtypes, tied and untied embeddings, and one, two and
// three shards. Tied cases also take the durable path.
INSTANTIATE_TEST_SUITE_P(models, quantize_model_cases,
                         testing::Values(model_case{"f32", "F32", false},
                                         model_case{"bf16_tied", "BF16", true},
                                         model_case{"f16_sharded", "F16", false, 3},
                                         model_case{"bf16_tied_sharded", "BF16", true, 2}),
                         [](const testing::TestParamInfo<model_case>& param) {
                           return std::string(param.param.name);
                         });

TEST(quantize_model, without_the_norm_gains_every_weight_takes_the_salience) {
  const float_model src = make_float_model("F32", false);
  const std::string out = test_support::fresh_dir() + "/out";
  gorvel::quantize_options options;
  options.norm_gain_importance = false;
  const gorvel::quantize_report report = gorvel::quantize_model(src.dir, out, options);
  SafeTensors quantized(out + "/model.safetensors");
  EXPECT_EQ(quantized.get_metadata().at("quantization.method"), "salience");
  for (const auto& tq : report.tensors) {
    SCOPED_TRACE(tq.name);
    EXPECT_FALSE(tq.norm_gain);
    EXPECT_FALSE(tq.importance);
    // The flags above are checked for each reported tensor, the codes just for lm_head and q_proj.
    // Both would be weighted by a norm if the option were left on, so they are where ignoring it
    // would show.
    if (tq.name != "lm_head.weight" && tq.name.find("q_proj") == std::string::npos) continue;
    const tensor_spec* entry = test_support::find_spec(src.tensors, tq.name);
    quantized_matrix direct, streamed;
    // The overload without options knows no column gains, which makes it the reference for the
    // salience method.
    quantize(floats_of(*entry), entry->shape[1], direct);
    load(quantized, tq.name + "_scale", streamed.s);
    load(quantized, tq.name, streamed.q);
    ASSERT_EQ(streamed.q.size(), direct.q.size());
    EXPECT_EQ(std::memcmp(streamed.q.data(), direct.q.data(), direct.q.size() * 4), 0);
    EXPECT_EQ(std::memcmp(streamed.s.data(), direct.s.data(), direct.s.size() * 2), 0);
  }
}

// --- Failures, commits and plans of quantize_model --------------------------

// The names and contents of every file under `dir`, one level down.
std::vector<std::pair<std::string, std::string>> snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : test_support::folder_entries(dir)) {
    // lstat does not follow links, so a symbolic link is recorded as not being a file even when
    // its target is one. Folders get the same marker, which means that their contents are not part
    // of the comparison.
    struct stat st {};
    const std::string path = dir + "/" + name;
    ::lstat(path.c_str(), &st);
    files.emplace_back(name, S_ISREG(st.st_mode) ? test_support::read_file(path) : "(not a file)");
  }
  return files;
}

// An existing output folder from an earlier run, and a path under a parent
// that does not exist yet.
struct outputs {
  std::string existing, fresh_parent, fresh;
};

outputs make_outputs() {
  outputs o;
  o.existing = test_support::fresh_dir();
  test_support::write_file(o.existing + "/model.safetensors", "old model");
  test_support::write_file(o.existing + "/config.json", "old config");
  test_support::write_file(o.existing + "/notes.txt", "the user's");
  o.fresh_parent = test_support::fresh_dir() + "/made";
  // Three levels are missing below a folder that exists, so a run must create made, by and run,
  // and a failing one must take back what it created.
  o.fresh = o.fresh_parent + "/by/run";
  return o;
}

gorvel::error quantize_error(const std::string& src, const std::string& out,
                             gorvel::quantize_options options = {}) {
  // Returns the error by value for the caller to inspect. If nothing is thrown the test is marked
  // as failed and a placeholder error lets the remaining checks run; exceptions of other types
  // pass through to the test.
  try {
    gorvel::quantize_model(src, out, options);
  } catch (const gorvel::error& e) {
    return e;
  }
  ADD_FAILURE() << "quantized " << src;
  return gorvel::error(gorvel::errc::io, "nothing thrown");
}

// Every failure is a gorvel::error of its kind, naming the file, and leaves
// both an existing OUT and a missing one (with its parents) as they were.
TEST(quantize_model, failures_throw_their_kind_and_leave_out_as_it_was) {
  const float_model good = make_float_model("BF16", true, 1, {256, 512, 48, 64, 2});
  // A NaN in a weight quantized late; the same in a second shard.
  auto with_nan = [&](std::size_t shards) {
    float_model m = make_float_model("F32", false, shards, {256, 512, 48, 64, 2});
    for (auto& t : m.tensors) {
      if (t.name != "model.layers.1.mlp.up_proj.weight") continue;
      std::vector<float> v = test_support::values_of<float>(t.data);
      // The offset is row 3, column 7 in a matrix of 256 columns, and infinity is the value,
      // matching the "row 3, column 7: inf" expected below.
      v[3 * 256 + 7] = std::numeric_limits<float>::infinity();
      t.data = test_support::raw(v);
    }
    if (shards == 1)
      test_support::write_file(m.dir + "/model.safetensors",
                               test_support::build_container(m.tensors));
    return m.dir;
  };
  const std::string nan_one = with_nan(1);
  const std::string bad_header = test_support::fresh_dir();
  // The header stops inside an array, so it fails as JSON. The next case parses as JSON but has a
  // number where the dtype string belongs, which must be reported as an ill-typed entry instead.
  test_support::write_file(bad_header + "/model.safetensors",
                           test_support::container("{\"a\": {\"dtype\": \"F32\", \"shape\": [1"));
  const std::string ill_typed = test_support::fresh_dir();
  test_support::write_file(
      ill_typed + "/model.safetensors",
      test_support::container("{\"a\": {\"dtype\": 7, \"shape\": [1], \"data_offsets\": [0, 4]}}",
                              "abcd"));
  const std::string truncated = test_support::fresh_dir();
  {
    const std::string file = test_support::read_file(good.dir + "/model.safetensors");
    // The header is intact and the last 100 bytes of data are gone, so an entry's offsets point
    // past the end. This can be detected from the header and the file size.
    test_support::write_file(truncated + "/model.safetensors", file.substr(0, file.size() - 100));
  }
  const std::string empty = test_support::fresh_dir();

  struct failure_case {
    std::string src;
    gorvel::errc kind;
    std::string message;  // a regular expression for what()
    std::string path;     // the file the error names
  };
  // The same bad weight that quantize_matrix reports as invalid_argument is unsupported here,
  // since the fault lies in the checkpoint and not in an argument of the call.
  const std::vector<failure_case> cases = {
      {nan_one, gorvel::errc::unsupported,
       "^Non-finite weight in model.layers.1.mlp.up_proj.weight at row 3, column 7: inf$",
       nan_one + "/model.safetensors"},
      {bad_header, gorvel::errc::format,
       "^not a safetensors-layout file: " + test_support::regex_literal(bad_header) +
           "/model.safetensors: its header is not valid JSON: ",
       bad_header + "/model.safetensors"},
      {ill_typed, gorvel::errc::format, "^Ill-typed tensor entry: a in .*/model.safetensors",
       ill_typed + "/model.safetensors"},
      {truncated, gorvel::errc::format, "past the end of the file",
       truncated + "/model.safetensors"},
      {empty, gorvel::errc::not_found, "^No model in .*holds none of",
       empty + "/model.safetensors"},
      {empty + "/none", gorvel::errc::not_found,
       "^Failed to open model directory: ", empty + "/none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    for (unsigned threads : {1u, 4u}) {
      const outputs o = make_outputs();
      const auto before = snapshot(o.existing);
      gorvel::quantize_options options;
      options.threads = threads;
      // Without this the model already in the existing folder would be enough to refuse the run,
      // and the intended failure would not be reached.
      options.replace_existing = true;
      for (const std::string& out : {o.existing, o.fresh}) {
        const gorvel::error e = quantize_error(c.src, out, options);
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_TRUE(testing::internal::RE::PartialMatch(e.what(), c.message.c_str())) << e.what();
        EXPECT_EQ(e.path(), c.path);
      }
      EXPECT_EQ(snapshot(o.existing), before);
      EXPECT_FALSE(test_support::file_exists(o.fresh_parent));
      EXPECT_TRUE(test_support::folder_entries(o.fresh_parent + "/..").empty());
    }
  }
  // The trailing "/." spells the same folder differently, so recognizing it takes more than
  // comparing the two strings.
  const gorvel::error itself = quantize_error(good.dir, good.dir + "/.");
  EXPECT_EQ(itself.kind(), gorvel::errc::invalid_argument);
  EXPECT_NE(std::string(itself.what()).find("into itself"), std::string::npos);

  // A file where OUT or one of its parents would be: named, and left as it was.
  const std::string blocked = test_support::fresh_dir();
  test_support::write_file(blocked + "/file", "kept");
  for (const std::string& out :
       {blocked + "/file", blocked + "/file/out", blocked + "/file/a/out"}) {
    SCOPED_TRACE(out);
    const gorvel::error e = quantize_error(good.dir, out);
    EXPECT_EQ(e.kind(), gorvel::errc::io);
    // The message names the file that stands in the way and not the deeper path that was asked
    // for, so all three outputs give the same text.
    EXPECT_EQ(std::string(e.what()), "Failed to create output directory: " + blocked +
                                         "/file: File exists (not a directory)");
    EXPECT_EQ(test_support::read_file(blocked + "/file"), "kept");
    EXPECT_EQ(test_support::folder_entries(blocked), std::vector<std::string>{"file"});
  }
}

// A progress callback that throws stops the work: OUT as it was, and the
// call throws errc::cancelled carrying the callback's message.
TEST(quantize_model, a_throwing_progress_callback_cancels) {
  const float_model src = make_float_model("BF16", false, 1, {256, 512, 48, 64, 2});
  for (unsigned threads : {1u, 3u}) {
    const outputs o = make_outputs();
    const auto before = snapshot(o.existing);
    for (const std::string& out : {o.existing, o.fresh}) {
      gorvel::quantize_options options;
      options.threads = threads;
      options.replace_existing = true;
      std::size_t calls = 0;
      options.progress = [&](const gorvel::quantize_progress& p) {
        ++calls;
        // Thrown at the third finished tensor. The call count below must then be exactly 3, which
        // means one call per tensor up to that point and none after the exception, also when
        // several threads are working.
        if (p.tensors_done == 3) throw std::runtime_error("enough");
      };
      const gorvel::error e = quantize_error(src.dir, out, options);
      EXPECT_EQ(e.kind(), gorvel::errc::cancelled);
      EXPECT_NE(std::string(e.what()).find("enough"), std::string::npos) << e.what();
      EXPECT_EQ(calls, 3u);
    }
    EXPECT_EQ(snapshot(o.existing), before);
    EXPECT_FALSE(test_support::file_exists(o.fresh_parent));
  }
}

// Every file is staged before any is named: a companion that cannot be
// staged (its name in OUT is a folder) leaves OUT as it was, with no hidden
// staging file, whether or not the file system has unnamed files.
TEST(quantize_model, a_companion_that_cannot_be_staged_changes_nothing) {
  const float_model src = make_float_model("BF16", false, 1, {256, 512, 48, 64, 2});
  test_support::write_file(src.dir + "/vocab.txt", "a b c");
  for (auto how : {gorvel_detail::staged_file::staging::unnamed_if_possible,
                   gorvel_detail::staged_file::staging::named}) {
    const outputs o = make_outputs();
    // A folder under the name of a companion makes that one file impossible to place, while the
    // model itself could be written. It is created before the snapshot and so counts as part of
    // the state to be preserved.
    ASSERT_EQ(::mkdir((o.existing + "/vocab.txt").c_str(), 0777), 0);
    const auto before = snapshot(o.existing);
    gorvel::quantize_options options;
    options.replace_existing = true;
    try {
      // Goes through the internal entry point, which lets the test choose the staging method and
      // so cover the named fallback on a file system that supports unnamed files.
      gorvel_detail::quantize_model_staged(src.dir, o.existing, options, how);
      ADD_FAILURE() << "quantized";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), gorvel::errc::io);
      EXPECT_EQ(e.path(), o.existing + "/vocab.txt");
    }
    EXPECT_EQ(snapshot(o.existing), before);
  }
}

// Two runs into one new OUT: the one that fails removes nothing of the
// other's, whichever finishes first.
TEST(quantize_model, a_failing_run_leaves_another_runs_output) {
  const float_model good = make_float_model("BF16", false, 1, {256, 512, 48, 64, 2});
  float_model bad = make_float_model("F32", false, 1, {256, 512, 48, 64, 2});
  for (auto& t : bad.tensors)
    if (t.name == "model.layers.1.mlp.down_proj.weight") {
      std::vector<float> v = test_support::values_of<float>(t.data);
      v[5] = std::numeric_limits<float>::quiet_NaN();
      t.data = test_support::raw(v);
    }
  test_support::write_file(bad.dir + "/model.safetensors",
                           test_support::build_container(bad.tensors));
  for (bool good_first : {true, false}) {
    SCOPED_TRACE(good_first ? "the good run finishes first" : "the bad run fails first");
    const std::string out = test_support::fresh_dir() + "/out";
    gorvel::quantize_options outer;
    bool ran = false;
    // The other run goes from start to end inside the first one's callback.
    outer.progress = [&](const gorvel::quantize_progress& p) {
      // The flag makes the nested run happen once. At the second finished tensor the outer run is
      // well under way but has not yet given its files their final names, which is the moment when
      // the two could interfere.
      if (p.tensors_done != 2 || ran) return;
      ran = true;
      if (good_first)
        gorvel::quantize_model(good.dir, out);
      else
        EXPECT_THROW(gorvel::quantize_model(bad.dir, out), gorvel::error);
    };
    // The outer run is the bad one when the good one is to finish first, and the other way round.
    // In both orders the folder must end up with the good run's files and no leftovers inside it
    // or beside it.
    if (good_first)
      EXPECT_THROW(gorvel::quantize_model(bad.dir, out, outer), gorvel::error);
    else
      gorvel::quantize_model(good.dir, out, outer);
    ASSERT_TRUE(ran);
    SafeTensors model(out + "/model.safetensors");
    EXPECT_TRUE(model.has_tensor("lm_head.weight_scale"));
    EXPECT_EQ(test_support::folder_entries(out),
              (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
    EXPECT_EQ(test_support::folder_entries(out + "/.."), std::vector<std::string>{"out"});
  }
}

// A run killed at any tensor leaves OUT as it was: an existing one with its
// files, a new one (and its parents) absent.
TEST(quantize_model, a_killed_run_leaves_out_as_it_was) {
  const float_model src = make_float_model("BF16", false, 1, {256, 512, 48, 64, 2});
  // The untied source has 22 tensors, so the kills fall at the first, near the middle, and just
  // before the last.
  for (std::size_t at : {1u, 10u, 21u}) {
    const outputs o = make_outputs();
    const auto before = snapshot(o.existing);
    for (const std::string& out : {o.existing, o.fresh}) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        gorvel::quantize_options options;
        options.replace_existing = true;
        options.progress = [&](const gorvel::quantize_progress& p) {
          // SIGKILL cannot be caught, so no destructor or handler gets to tidy up. Whatever the
          // run has put on disk by then must already be harmless to OUT.
          if (p.tensors_done == at) ::raise(SIGKILL);
        };
        // An exception must not travel back into the test framework inside the child. It is
        // dropped here, and _exit ends the child without flushing buffers or running exit handlers
        // inherited from the parent. The parent notices the missing signal through WIFSIGNALED.
        try {
          gorvel::quantize_model(src.dir, out, options);
        } catch (...) {
        }
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << at;
    }
    EXPECT_EQ(snapshot(o.existing), before);
    EXPECT_FALSE(test_support::file_exists(o.fresh));
  }
}

// A tensor list that a tool would edit into a bad checkpoint.
using edit = std::function<void(std::vector<tensor_spec>&)>;

void erase_tensor(std::vector<tensor_spec>& t, const std::string& name) {
  t.erase(std::remove_if(t.begin(), t.end(), [&](const tensor_spec& s) { return s.name == name; }),
          t.end());
}

// What cannot become a converted model is refused before anything is
// written, one problem per fault, in words of columns and dimensions.
TEST(quantize_model, checkpoints_that_cannot_convert_are_refused_before_writing) {
  struct refusal {
    const char* what;
    model_dims dims;
    edit change;
    std::vector<std::string> problems;  // each a part of one problem's message, in order
    gorvel::errc kind;
  };
  const model_dims small{256, 512, 48, 64, 2};
  const std::vector<refusal> cases = {
      {"hidden 96",
       {96, 512, 48, 64, 2},
       nullptr,
       {"hidden size 96 is not a multiple of 256: the NPU layout packs 256 columns per chunk"},
       gorvel::errc::unsupported},
      {"intermediate 320",
       {256, 320, 48, 64, 2},
       nullptr,
       {"intermediate size 320 is not a multiple of 256"},
       gorvel::errc::unsupported},
      {"no tensors",
       small,
       [](std::vector<tensor_spec>& t) { t.clear(); },
       {"No tensors in "},
       gorvel::errc::unsupported},
      {"a lone projection",
       small,
       [](std::vector<tensor_spec>& t) {
         std::vector<tensor_spec> keep;
         for (auto& s : t)
           if (s.name == "model.layers.0.self_attn.q_proj.weight") keep.push_back(s);
         t = keep;
       },
       {"Tensor not found: model.embed_tokens.weight", "Tensor not found: model.norm.weight",
        "Tensor not found: model.layers.0.self_attn.k_proj.weight"},
       gorvel::errc::not_found},
      {"no llama names",
       small,
       [](std::vector<tensor_spec>& t) {
         for (auto& s : t)
           if (s.name.compare(0, 13, "model.layers.") == 0)
             s.name = "transformer.h." + s.name.substr(13);
       },
       {"Not a llama-family checkpoint: "},
       gorvel::errc::unsupported},
      {"a missing projection",
       small,
       [](std::vector<tensor_spec>& t) { erase_tensor(t, "model.layers.1.mlp.up_proj.weight"); },
       {"Tensor not found: model.layers.1.mlp.up_proj.weight"},
       gorvel::errc::not_found},
      {"a layer of another shape",
       small,
       [](std::vector<tensor_spec>& t) {
         for (auto& s : t)
           if (s.name == "model.layers.1.self_attn.k_proj.weight") {
             s.shape = {32, 256};
             // Two bytes per BF16 weight, so the data still fits the new shape and the
             // disagreement with layer 0 remains the single fault. The integer case works the same
             // way: I16 is also two bytes wide.
             s.data.resize(32 * 256 * 2);
           }
       },
       {"model.layers.1.self_attn.k_proj.weight has shape [32, 256] where the first layer's has "
        "[48, 256]: every layer must have the same shapes"},
       gorvel::errc::unsupported},
      {"an integer projection",
       small,
       [](std::vector<tensor_spec>& t) {
         for (auto& s : t)
           if (s.name == "model.layers.0.mlp.gate_proj.weight") {
             s.dtype = "I16";
           }
       },
       {"Cannot quantize model.layers.0.mlp.gate_proj.weight in "},
       gorvel::errc::unsupported},
      {"a zero-size projection",
       small,
       [](std::vector<tensor_spec>& t) {
         for (auto& s : t)
           if (s.name == "model.layers.0.self_attn.v_proj.weight") {
             s.shape = {0, 256};
             s.data.clear();
           }
       },
       {"span"},
       gorvel::errc::format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    float_model m = make_float_model("BF16", true, 1, c.dims);
    if (c.change) c.change(m.tensors);
    test_support::write_file(m.dir + "/model.safetensors",
                             test_support::build_container(m.tensors));
    const gorvel::quantize_plan plan = gorvel::plan_quantize_model(m.dir);
    // The plan may hold further problems, as with the lone projection, where many tensors are
    // missing. The listed ones must come first and in order, and the assertion keeps the loop
    // below within bounds.
    ASSERT_GE(plan.problems.size(), c.problems.size());
    for (std::size_t k = 0; k < c.problems.size(); ++k)
      EXPECT_NE(plan.problems[k].message.find(c.problems[k]), std::string::npos)
          << plan.problems[k].message;
    for (const auto& p : plan.problems) {
      EXPECT_EQ(p.message.find("code word"), std::string::npos) << p.message;
      EXPECT_EQ(p.path, m.dir + "/model.safetensors");
    }
    const std::string out = test_support::fresh_dir() + "/out";
    const gorvel::error e = quantize_error(m.dir, out);
    EXPECT_EQ(e.kind(), c.kind);
    // The run must fail with the first planned problem, so what a user sees from the plan and from
    // the run agrees. OUT is not even created.
    EXPECT_EQ(std::string(e.what()).rfind(plan.problems[0].message, 0), 0u) << e.what();
    EXPECT_FALSE(test_support::file_exists(out));
  }
  // A good checkpoint plans every tensor and the size the output has.
  const float_model good = make_float_model("F16", true, 1, small);
  const gorvel::quantize_plan plan = gorvel::plan_quantize_model(good.dir);
  EXPECT_TRUE(plan.problems.empty());
  EXPECT_EQ(plan.layers, 2);
  EXPECT_EQ(plan.steps.size(), good.tensors.size() + 1);  // lm_head made
  const std::string out = test_support::fresh_dir() + "/out";
  gorvel::quantize_model(good.dir, out);
  // The planned size has to match the finished file to the byte, header included, not just the sum
  // of the tensor data.
  EXPECT_EQ(test_support::read_file(out + "/model.safetensors").size(), plan.output_bytes);
}

// Only files that are not weights are copied; weights, subfolders and
// special files are listed as skipped; OUT's missing parents are made.
TEST(quantize_model, copies_companions_and_lists_what_it_leaves_out) {
  // The source is split in two, and neither its own shards nor its index may appear in the lists
  // below: they are the input that was quantized, not files passed over.
  const float_model src = make_float_model("BF16", false, 2, {256, 512, 48, 64, 2});
  for (const char* name : {"pytorch_model.bin", "consolidated.00.pth", "other.safetensors",
                           "model.gguf", "pytorch_model.bin.index.json", "model.gorv"})
    test_support::write_file(src.dir + "/" + name, "weights");
  test_support::write_file(src.dir + "/generation_config.json", "{}");
  ASSERT_EQ(::mkdir((src.dir + "/original").c_str(), 0777), 0);
  // Opening a pipe for reading blocks until a writer appears, so the run has to recognize it by
  // its type; trying to copy it would hang the test.
  ASSERT_EQ(::mkfifo((src.dir + "/pipe").c_str(), 0600), 0);
  const std::string out = test_support::fresh_dir() + "/a/b/out";
  const gorvel::quantize_report r = gorvel::quantize_model(src.dir, out);
  const std::vector<std::string> copied = {"config.json", "generation_config.json",
                                           "tokenizer.json"};
  EXPECT_EQ(r.files.copied, copied);
  EXPECT_EQ(r.files.skipped_weights,
            (std::vector<std::string>{"consolidated.00.pth", "model.gguf", "model.gorv",
                                      "other.safetensors", "pytorch_model.bin",
                                      "pytorch_model.bin.index.json"}));
  EXPECT_EQ(r.files.skipped_folders, std::vector<std::string>{"original"});
  EXPECT_EQ(r.files.skipped_other, std::vector<std::string>{"pipe"});
  std::vector<std::string> in_out = copied;
  in_out.push_back("model.safetensors");
  // The model's name is appended last, so the list is sorted again before the comparison with the
  // folder's entries.
  std::sort(in_out.begin(), in_out.end());
  EXPECT_EQ(test_support::folder_entries(out), in_out);
  EXPECT_EQ(test_support::read_file(out + "/generation_config.json"), "{}");
}

// An existing model is replaced only when asked; a model.gorv of an earlier
// model is removed by the commit, and said so.
TEST(quantize_model, existing_and_stale_outputs) {
  const float_model src = make_float_model("BF16", false, 1, {256, 512, 48, 64, 2});
  const outputs o = make_outputs();
  test_support::write_file(o.existing + "/model.gorv", "converted from the old model");
  // An unusual mode is set so that the check further down can tell a preserved mode from one given
  // to a new file by default.
  ASSERT_EQ(::chmod((o.existing + "/model.safetensors").c_str(), 0640), 0);
  const auto before = snapshot(o.existing);
  const gorvel::error refused = quantize_error(src.dir, o.existing);
  EXPECT_EQ(refused.kind(), gorvel::errc::invalid_argument);
  EXPECT_NE(std::string(refused.what()).find(o.existing + "/model.safetensors exists"),
            std::string::npos)
      << refused.what();
  EXPECT_EQ(snapshot(o.existing), before);

  gorvel::quantize_options force;
  force.replace_existing = true;
  const gorvel::quantize_report r = gorvel::quantize_model(src.dir, o.existing, force);
  EXPECT_TRUE(r.replaced_model);
  EXPECT_EQ(r.removed, std::vector<std::string>{o.existing + "/model.gorv"});
  EXPECT_EQ(test_support::folder_entries(o.existing),
            (std::vector<std::string>{"config.json", "model.safetensors", "notes.txt",
                                      "tokenizer.json"}));
  EXPECT_EQ(test_support::read_file(o.existing + "/notes.txt"), "the user's");
  struct stat st {};
  ASSERT_EQ(::stat((o.existing + "/model.safetensors").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's mode

  // A folder with a model.gorv alone takes the new model and loses the stale one.
  const std::string converted_only = test_support::fresh_dir();
  test_support::write_file(converted_only + "/model.gorv", "stale");
  // No permission to replace is needed here: a model.gorv alone does not count as an existing
  // model, yet it is still removed because it no longer belongs to the weights beside it.
  const gorvel::quantize_report s = gorvel::quantize_model(src.dir, converted_only);
  EXPECT_FALSE(s.replaced_model);
  EXPECT_EQ(s.removed, std::vector<std::string>{converted_only + "/model.gorv"});
  EXPECT_FALSE(test_support::file_exists(converted_only + "/model.gorv"));
}

// A config.json that holds no JSON object is copied as it is.
TEST(quantize_model, a_config_that_is_not_a_json_object_is_copied_unchanged) {
  const float_model src = make_float_model("BF16", true, 1, {256, 512, 48, 64, 2});
  // The text is cut off and would hold an array anyway. The source is tied, so a readable config
  // would have had its tie flag changed and the quantization recorded; here the copy must keep the
  // exact text and the run must not fail.
  test_support::write_file(src.dir + "/config.json", "[1, 2");
  const std::string out = test_support::fresh_dir() + "/out";
  gorvel::quantize_model(src.dir, out);
  EXPECT_EQ(test_support::read_file(out + "/config.json"), "[1, 2");
}

// The output is byte for byte the same whatever the thread count, and so is
// the report; a worker's failure is the one a single thread meets first.
TEST(quantize_model, threads_give_the_same_bytes) {
  // The 4100 rows split lm_head into two blocks, and the two shards make the threads read from
  // more than one file.
  const float_model src = make_float_model("BF16", true, 2, {256, 512, 48, 4100, 3});
  std::string first_model;
  std::vector<double> first_errors;
  for (unsigned threads : {1u, 2u, 5u, 0u}) {
    SCOPED_TRACE(threads);
    const std::string out = test_support::fresh_dir() + "/out";
    gorvel::quantize_options options;
    options.threads = threads;
    std::vector<std::string> order;
    // The push is not locked, so the test relies on the callback not being run by two workers at
    // once.
    options.progress = [&](const gorvel::quantize_progress& p) { order.push_back(p.name); };
    const gorvel::quantize_report r = gorvel::quantize_model(src.dir, out, options);
    std::vector<double> errors;
    for (const auto& t : r.tensors) errors.push_back(t.error.squared_error);
    const std::string model = test_support::read_file(out + "/model.safetensors");
    // The single-threaded run comes first and becomes the reference for the other thread counts.
    if (first_model.empty()) {
      first_model = model;
      first_errors = errors;
    }
    // Compared as a plain condition, so that a mismatch does not print two whole model files.
    EXPECT_TRUE(model == first_model);
    // Exact equality of doubles: a sum of partial errors depends on the order of addition, so that
    // order must not vary with the number of threads.
    EXPECT_EQ(errors, first_errors);
    EXPECT_EQ(order.size(), src.tensors.size() + 1);
    EXPECT_EQ(order.back(), "lm_head.weight");
  }
  // Two NaNs: every thread count names the earlier one.
  float_model bad = make_float_model("F32", false, 1, {256, 512, 48, 4100, 2});
  for (auto& t : bad.tensors) {
    if (t.name != "lm_head.weight" && t.name != "model.layers.1.mlp.up_proj.weight") continue;
    std::vector<float> v = test_support::values_of<float>(t.data);
    // The last weight is in row 4099 of lm_head, beyond its first block, so a second worker may
    // well meet the other bad value before this one is reached.
    v[v.size() - 1] = std::numeric_limits<float>::quiet_NaN();
    t.data = test_support::raw(v);
  }
  test_support::write_file(bad.dir + "/model.safetensors",
                           test_support::build_container(bad.tensors));
  for (unsigned threads : {1u, 8u}) {
    gorvel::quantize_options options;
    options.threads = threads;
    const gorvel::error e = quantize_error(bad.dir, test_support::fresh_dir() + "/out", options);
    // make_float_model appends lm_head at the end of its list, yet its failure is the one expected
    // here. The order that counts is the one in which the quantizer takes the tensors, and a
    // worker's earlier finding in a later tensor must give way to it.
    EXPECT_EQ(std::string(e.what()).rfind("Non-finite weight in lm_head.weight at row 4099", 0), 0u)
        << e.what();
  }
}

}  // namespace
