// The quantizer's search against min/max rounding on groups chosen to break
// it: magnitudes whose squares leave float's range, outliers near the largest
// float, spreads near the smallest one, importance of every size. Every
// group's read-back error, taken through the library's dequantization and
// weighted as the search weighs it, is at most min/max rounding's, and the
// portable and AVX2 kernels agree bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gorvel/error.hpp"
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

// A group's squared read-back error, each weight's counting by its salience
// sigma^2 + w^2 (sigma^2 the group's mean square), or by its column's
// importance when there is one (the plain error where the group's columns
// are all 0): the measure the search minimizes.
double group_error(const float* w, const float* back, const float* importance = nullptr) {
  double sigma2 = 0;
  for (int i = 0; i < 32; ++i) sigma2 += squared(w[i]) / 32;
  bool any = false;
  for (int i = 0; importance && i < 32; ++i) any = any || importance[i] > 0;
  double e = 0;
  for (int i = 0; i < 32; ++i) {
    const double c = !importance ? sigma2 + squared(w[i])
                     : any       ? static_cast<double>(importance[i])
                                 : 1.0;
    e += c * squared(static_cast<double>(back[i]) - static_cast<double>(w[i]));
  }
  return e;
}

double plain_error(const float* w, const float* back) {
  double e = 0;
  for (int i = 0; i < 32; ++i)
    e += squared(static_cast<double>(back[i]) - static_cast<double>(w[i]));
  return e;
}

// Quantizes `w` (rows of `cols`) with quantize_matrix, with the importance
// of each column when given, checks the kernels' agreement and every group
// against min/max rounding in the measure the search minimizes; returns the
// read-back.
std::vector<float> check_groups(const std::vector<float>& w, std::size_t cols,
                                const std::string& what,
                                const std::vector<float>& importance = {}) {
  const std::size_t groups = w.size() / 32;
  quantized m;
  gorvel::quantize_matrix_options options;
  if (!importance.empty()) options.importance = importance.data();
  m.error = gorvel::quantize_matrix(w.data(), w.size() / cols, cols, m.q, m.s, m.z, options, "t");
  const std::vector<float> back = read_back(m, cols);
  double total = 0, weighted = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const float* imp = importance.empty() ? nullptr : &importance[32 * g % cols];
    const double ours = group_error(&w[32 * g], &back[32 * g], imp);
    weighted += ours;
    total += plain_error(&w[32 * g], &back[32 * g]);
    EXPECT_TRUE(std::isfinite(ours)) << what << " group " << g;
    const std::vector<float> mm = minmax_read_back(&w[32 * g]);
    if (mm.empty()) continue;
    const double theirs = group_error(&w[32 * g], mm.data(), imp);
    EXPECT_LE(ours, theirs * (1 + 1e-5))
        << what << " group " << g << ": scale " << float(m.s[g]) << ", zero point " << m.z[g];
  }
  EXPECT_NEAR(m.error.squared_error, total, 1e-6 * total) << what;
  if (importance.empty()) {
    EXPECT_NEAR(m.error.weighted_squared_error, weighted, 1e-5 * weighted) << what;
  }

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
                               sums[k], importance.empty() ? nullptr : importance.data(), cols);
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

std::vector<float> normal_weights(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> w(n);
  for (auto& x : w) x = normal(rng);
  return w;
}

TEST(quantize_search, importance_of_every_size_is_never_worse_than_minmax) {
  // Importance spread over twelve decades, with zero columns, a group of
  // zeros, a group of subnormals, a group near the largest float, one column
  // far above the rest, on ordinary weights and on groups
  // of every magnitude.
  const std::size_t cols = 256;
  std::mt19937 rng(3);
  std::vector<float> importance(cols);
  for (std::size_t j = 0; j < cols; ++j)
    importance[j] = std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
  for (std::size_t j = 0; j < cols; j += 7) importance[j] = 0.0f;
  for (std::size_t j = 64; j < 96; ++j) importance[j] = 0.0f;
  importance[200] = 1e30f;
  for (std::size_t j = 96; j < 128; ++j) importance[j] = 1e-41f * static_cast<float>(j - 90);
  for (std::size_t j = 128; j < 160; ++j) importance[j] = 3e38f - static_cast<float>(j) * 1e36f;
  check_groups(normal_weights(64 * cols, 4), cols, "normal weights", importance);
  std::vector<float> w;
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int exponent = -120; exponent <= 120; exponent += 3)
    for (std::size_t i = 0; i < cols; ++i) w.push_back(std::ldexp(normal(rng), exponent));
  check_groups(w, cols, "every magnitude", importance);
}

TEST(quantize_search, importance_moves_the_error_to_the_columns_that_matter_less) {
  const std::size_t cols = 128;
  const std::vector<float> w = normal_weights(256 * cols, 5);
  // Equal importance everywhere weighs every weight alike, whatever its
  // value: the same bits for any such value, and a plain error no higher
  // than the default's, which favours the largest weights.
  quantized plain, equal, equal_other;
  plain.error = gorvel::quantize_matrix(w.data(), 256, cols, plain.q, plain.s, plain.z);
  const std::vector<float> same(cols, 7.0f), other(cols, 0.003f);
  gorvel::quantize_matrix_options options;
  options.importance = same.data();
  equal.error = gorvel::quantize_matrix(w.data(), 256, cols, equal.q, equal.s, equal.z, options);
  options.importance = other.data();
  gorvel::quantize_matrix(w.data(), 256, cols, equal_other.q, equal_other.s, equal_other.z,
                          options);
  EXPECT_EQ(std::memcmp(equal_other.q.data(), equal.q.data(), equal.q.size() * 4), 0);
  EXPECT_EQ(std::memcmp(equal_other.s.data(), equal.s.data(), equal.s.size() * 2), 0);
  EXPECT_LT(equal.error.relative_rms(), plain.error.relative_rms());

  // One column of every group a thousand times as important: its error
  // drops well below the default's, and the weighted error with it.
  std::vector<float> importance(cols, 1.0f);
  for (std::size_t j = 5; j < cols; j += 32) importance[j] = 1000.0f;
  options.importance = importance.data();
  quantized weighted;
  weighted.error =
      gorvel::quantize_matrix(w.data(), 256, cols, weighted.q, weighted.s, weighted.z, options);
  const std::vector<float> a = read_back(plain, cols), b = read_back(weighted, cols);
  double column_plain = 0, column_weighted = 0, others_plain = 0, others_weighted = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const bool key = i % 32 == 5;
    (key ? column_plain : others_plain) += squared(a[i] - w[i]);
    (key ? column_weighted : others_weighted) += squared(b[i] - w[i]);
  }
  EXPECT_LT(column_weighted, 0.5 * column_plain);
  EXPECT_GT(others_weighted, others_plain);  // what it costs
  EXPECT_GT(weighted.error.weighted_relative_rms(), 0.0);
  EXPECT_GT(weighted.error.relative_rms(), weighted.error.weighted_relative_rms());
}

TEST(quantize_search, bad_importance_is_refused_naming_the_column) {
  const std::vector<float> w(2 * 64, 0.5f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {-1.0f, nan, inf, -0.5f * std::numeric_limits<float>::min()}) {
    std::vector<float> importance(64, 1.0f);
    importance[37] = bad;
    gorvel::quantize_matrix_options options;
    options.importance = importance.data();
    quantized m;
    try {
      gorvel::quantize_matrix(w.data(), 2, 64, m.q, m.s, m.z, options,
                              "model.layers.1.mlp.up_proj.weight");
      ADD_FAILURE() << "accepted importance " << bad;
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), gorvel::errc::invalid_argument);
      EXPECT_EQ(std::string(e.what()).find(
                    "Bad importance for model.layers.1.mlp.up_proj.weight at column 37"),
                0u)
          << e.what();
    }
    EXPECT_EQ(m.q.size(), 0u);  // nothing written, nothing sized
  }
}

// Inputs whose columns are correlated: each a mix of a few shared sources.
std::vector<double> correlated_inputs(std::size_t n, std::size_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t sources = 8;
  std::vector<double> mix(sources * cols);
  for (auto& m : mix) m = normal(rng);
  std::vector<double> x(n * cols);
  for (std::size_t t = 0; t < n; ++t) {
    double src[sources];
    for (auto& v : src) v = normal(rng);
    for (std::size_t j = 0; j < cols; ++j) {
      double v = 0.3 * normal(rng);
      for (std::size_t k = 0; k < sources; ++k) v += src[k] * mix[k * cols + j];
      x[t * cols + j] = v;
    }
  }
  return x;
}

// The squared output error sum over inputs x of |(back - w) x|^2.
double output_error(const std::vector<float>& w, const std::vector<float>& back, std::size_t rows,
                    std::size_t cols, const std::vector<double>& x) {
  const std::size_t n = x.size() / cols;
  double total = 0;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t t = 0; t < n; ++t) {
      double y = 0;
      for (std::size_t j = 0; j < cols; ++j)
        y += (static_cast<double>(back[r * cols + j]) - static_cast<double>(w[r * cols + j])) *
             x[t * cols + j];
      total += y * y;
    }
  return total;
}

TEST(quantize_search, error_feedback_makes_the_output_error_small) {
  const std::size_t rows = 64, cols = 96, n = 512;
  const std::vector<float> w = normal_weights(rows * cols, 7);
  const std::vector<double> x = correlated_inputs(n, cols, 8);
  std::vector<float> moment(cols * cols, 0.0f);
  for (std::size_t i = 0; i < cols; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double m = 0;
      for (std::size_t t = 0; t < n; ++t) m += x[t * cols + i] * x[t * cols + j];
      moment[i * cols + j] = moment[j * cols + i] = static_cast<float>(m / n);
    }
  std::vector<float> diagonal(cols);
  for (std::size_t j = 0; j < cols; ++j) diagonal[j] = moment[j * cols + j];

  quantized by_column, fed;
  gorvel::quantize_matrix_options options;
  options.importance = diagonal.data();
  by_column.error =
      gorvel::quantize_matrix(w.data(), rows, cols, by_column.q, by_column.s, by_column.z, options);
  options.second_moment = moment.data();
  fed.error = gorvel::quantize_matrix(w.data(), rows, cols, fed.q, fed.s, fed.z, options);
  const std::vector<float> a = read_back(by_column, cols), b = read_back(fed, cols);
  // The output error, computed from the inputs themselves, drops well below
  // the per-weight search's; the weights' own error grows.
  EXPECT_LT(output_error(w, b, rows, cols, x), 0.7 * output_error(w, a, rows, cols, x));
  EXPECT_GT(fed.error.relative_rms(), by_column.error.relative_rms());
  double plain = 0;
  for (std::size_t i = 0; i < w.size(); ++i)
    plain += squared(static_cast<double>(b[i]) - static_cast<double>(w[i]));
  EXPECT_NEAR(fed.error.squared_error, plain, 1e-9 * plain);

  // Uncorrelated inputs feed nothing forward: the per-weight search with
  // the diagonal as importance, bit for bit.
  std::vector<float> diagonal_only(cols * cols, 0.0f);
  for (std::size_t j = 0; j < cols; ++j) diagonal_only[j * cols + j] = diagonal[j];
  options.second_moment = diagonal_only.data();
  quantized same;
  gorvel::quantize_matrix(w.data(), rows, cols, same.q, same.s, same.z, options);
  EXPECT_EQ(std::memcmp(same.q.data(), by_column.q.data(), same.q.size() * 4), 0);
  EXPECT_EQ(std::memcmp(same.s.data(), by_column.s.data(), same.s.size() * 2), 0);
  EXPECT_EQ(std::memcmp(same.z.data(), by_column.z.data(), same.z.size() * 4), 0);
}

TEST(quantize_search, a_bad_second_moment_is_refused_naming_the_tensor) {
  const std::size_t cols = 32;
  const std::vector<float> w = normal_weights(2 * cols, 9);
  auto identity = [&] {
    std::vector<float> m(cols * cols, 0.0f);
    for (std::size_t j = 0; j < cols; ++j) m[j * cols + j] = 1.0f;
    return m;
  };
  struct bad_case {
    const char* name;
    std::size_t at;
    float value;
    const char* message;
  };
  const bad_case cases[] = {
      {"nan", 5 * cols + 3, std::numeric_limits<float>::quiet_NaN(), "not finite at row 5"},
      {"asymmetric", 2 * cols + 7, 0.5f, "not symmetric at row 2, column 7"},
      {"negative diagonal", 4 * cols + 4, -1.0f, "negative diagonal at column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> m = identity();
    m[c.at] = c.value;
    gorvel::quantize_matrix_options options;
    options.second_moment = m.data();
    quantized out;
    try {
      gorvel::quantize_matrix(w.data(), 2, cols, out.q, out.s, out.z, options, "lm_head.weight");
      ADD_FAILURE() << "accepted";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), gorvel::errc::invalid_argument);
      EXPECT_NE(std::string(e.what()).find("Bad second moment for lm_head.weight: "),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(out.q.size(), 0u);
  }
  // Not positive semi-definite: a 2 x 2 block with off-diagonal 3.
  std::vector<float> m = identity();
  m[0 * cols + 1] = m[1 * cols + 0] = 3.0f;
  gorvel::quantize_matrix_options options;
  options.second_moment = m.data();
  quantized out;
  EXPECT_THROW(gorvel::quantize_matrix(w.data(), 2, cols, out.q, out.s, out.z, options),
               gorvel::error);
}

}  // namespace
