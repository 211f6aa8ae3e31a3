// The quantizer's search against min/max rounding on groups chosen to break
// it: magnitudes whose squares leave float's range, outliers near the largest
// float, spreads near the smallest one. Every group's read-back error, taken
// through the library's dequantization, is at most min/max rounding's, and
// the portable and AVX2 kernels agree bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gorvel/gorvel.hpp"
#include "gorvel/quantize.hpp"
#include "kernels/kernels.hpp"
#include "kernels/quantize.hpp"

using rururivo::bfloat16_t;
namespace kernels = gorvel_kernels;

namespace {

struct quantized {
  buffer<unsigned int> q;
  buffer<bfloat16_t> s;
  buffer<int> z;
  gorvel::quantization_error error;
};

// Each group's read-back values through the unpacked dequantization.
std::vector<float> read_back(quantized& m, std::size_t cols) {
  buffer<float> back;
  GORV::gorv_dequantize<float>(back, m.q, m.s, m.z, static_cast<int>(cols));
  return std::vector<float>(back.data(), back.data() + back.size());
}

double squared(double d) { return d * d; }

// Min/max rounding of one group in this layout: s = bf16((max - min) / 15),
// z = round(-min / s), each weight's nearest code. Its read-back values, or
// nothing when its scale or zero point cannot be stored (an infinite or
// subnormal step, a zero point beyond +-256).
std::vector<float> minmax_read_back(const float* w) {
  float lo = w[0], hi = w[0];
  for (int i = 1; i < 32; ++i) lo = std::fmin(lo, w[i]), hi = std::fmax(hi, w[i]);
  quantized m;
  m.q.resize(4);
  m.s.resize(1);
  m.z.resize(1);
  const bfloat16_t scale((hi - lo) / 15.0f);
  const float sf = scale;
  if (!(std::isfinite(sf) && sf >= std::numeric_limits<float>::min())) return {};
  const double zd = std::nearbyint(-static_cast<double>(lo) / static_cast<double>(sf));
  if (std::fabs(zd) > 256) return {};
  m.s[0] = scale;
  m.z[0] = static_cast<int>(zd);
  // The grid, then each weight's nearest value on it.
  m.q[2] = m.q[3] = 0;
  m.q[0] = 0x76543210u;
  m.q[1] = 0xFEDCBA98u;
  const std::vector<float> grid = read_back(m, 32);
  std::vector<float> out(32);
  for (int i = 0; i < 32; ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (int c = 0; c < 16; ++c) {
      const double d = std::fabs(static_cast<double>(grid[c]) - static_cast<double>(w[i]));
      if (d < best) best = d, out[i] = grid[c];
    }
  }
  return out;
}

double group_error(const float* w, const float* back) {
  double e = 0;
  for (int i = 0; i < 32; ++i)
    e += squared(static_cast<double>(back[i]) - static_cast<double>(w[i]));
  return e;
}

// Quantizes `w` (rows of `cols`) with quantize_matrix, checks the kernels'
// agreement and every group against min/max rounding; returns the read-back.
std::vector<float> check_groups(const std::vector<float>& w, std::size_t cols,
                                const std::string& what) {
  const std::size_t groups = w.size() / 32;
  quantized m;
  m.error = gorvel::quantize_matrix(w.data(), w.size() / cols, cols, m.q, m.s, m.z, "t");
  const std::vector<float> back = read_back(m, cols);
  double total = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const double ours = group_error(&w[32 * g], &back[32 * g]);
    total += ours;
    EXPECT_TRUE(std::isfinite(ours)) << what << " group " << g;
    const std::vector<float> mm = minmax_read_back(&w[32 * g]);
    if (mm.empty()) continue;
    const double theirs = group_error(&w[32 * g], mm.data());
    EXPECT_LE(ours, theirs * (1 + 1e-6))
        << what << " group " << g << ": scale " << float(m.s[g]) << ", zero point " << m.z[g];
  }
  EXPECT_NEAR(m.error.squared_error, total, 1e-6 * total) << what;

  if (kernels::isa_supported(kernels::isa::avx2)) {
    std::vector<std::uint32_t> q[2];
    std::vector<std::uint16_t> s[2];
    std::vector<std::int32_t> z[2];
    kernels::quant_sums sums[2];
    const kernels::isa isas[2] = {kernels::isa::portable, kernels::isa::avx2};
    for (int k = 0; k < 2; ++k) {
      q[k].assign(4 * groups, 0);
      s[k].assign(groups, 0);
      z[k].assign(groups, 0);
      kernels::quantize_groups(isas[k], w.data(), groups, q[k].data(), s[k].data(), z[k].data(),
                               sums[k]);
    }
    EXPECT_EQ(q[0], q[1]) << what;
    EXPECT_EQ(s[0], s[1]) << what;
    EXPECT_EQ(z[0], z[1]) << what;
    EXPECT_EQ(std::memcmp(&sums[0], &sums[1], sizeof sums[0]), 0) << what;
  }
  return back;
}

std::vector<float> group_of(std::vector<float> head, float rest) {
  head.resize(32, rest);
  return head;
}

TEST(quantize_search, groups_whose_squares_leave_float_range_are_never_worse_than_minmax) {
  struct group_case {
    const char* name;
    std::vector<float> w;
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto scaled = [&](float scale) {
    std::vector<float> v(32);
    for (auto& x : v) x = scale * normal(rng);
    return v;
  };
  const std::vector<group_case> cases = {
      // Squares past float's largest value: each error summed in float was
      // infinite, and the search's choice kept whatever it was.
      {"two large, thirty zeros", group_of({3.36e24f, 6.33e22f}, 0.0f)},
      {"large normal", scaled(1e21f)},
      {"large one-sided", group_of({1e25f, 2e24f, 7e24f}, 4e24f)},
      // Squares below float's smallest subnormal: every error was zero.
      {"tiny normal", scaled(1e-30f)},
      {"tiny spread near one", group_of({1.0f, 1.0f + 1.2e-7f, 1.0f - 6e-8f}, 1.0f)},
  };
  for (const auto& c : cases) check_groups(c.w, 32, c.name);
}

TEST(quantize_search, an_outlier_near_the_largest_float_keeps_its_value) {
  // Min/max rounding reads 3e38 back as 3.004e38; no scale clipping for
  // read-backs that could overflow may bring it down further than that.
  const std::vector<float> w = group_of({0.02f, 3e38f}, 0.02f);
  const std::vector<float> back = check_groups(w, 32, "outlier");
  EXPECT_NEAR(back[1], 3e38f, 0.01e38f);
  // The same at the negative end, and a full-range pair.
  const std::vector<float> neg = group_of({-3e38f, -0.02f}, 0.02f);
  EXPECT_NEAR(check_groups(neg, 32, "negative outlier")[0], -3e38f, 0.01e38f);
  check_groups(group_of({-3e38f, 3e38f}, 1.0f), 32, "both ends");
  check_groups(group_of({std::numeric_limits<float>::max()}, 0.0f), 32, "largest");
}

TEST(quantize_search, groups_of_every_magnitude_are_never_worse_than_minmax) {
  // Groups of random weights at every binary exponent of float, some with an
  // outlier, some one-sided, some with many zeros: found faults at magnitudes
  // where the fast search's float sums gave way.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> w;
  for (int exponent = -126; exponent <= 126; exponent += 2) {
    for (int kind = 0; kind < 4; ++kind) {
      for (int i = 0; i < 32; ++i) {
        float v = normal(rng);
        if (kind == 1 && i == 7) v *= 40.0f;
        if (kind == 2) v = std::fabs(v) + 3.0f;
        if (kind == 3 && i % 4 != 0) v = 0.0f;
        w.push_back(std::ldexp(std::fmax(-60.0f, std::fmin(60.0f, v)), exponent - 6));
      }
    }
  }
  check_groups(w, 128, "every magnitude");
}

}  // namespace
