#pragma once

// The quantizer's promises for one group of 32 weights, checked from its
// stored scale, zero point and codes alone (not from its search):
//   - the zero point lies in [-256, 256] and the scale is a finite bfloat16;
//   - every weight reads back, as bfloat16(float(s) * float(q - z)), as the
//     nearest finite value of the group's sixteen, the lowest code of equally
//     near ones;
//   - the group's weighted squared read-back error (each weight's error
//     times its weight c: its salience sigma^2 + w^2, sigma^2 the group's
//     mean square, or its column's importance when given; all ones where
//     every c is 0)
//     is never above that of min/max rounding, s = bfloat16((max - min) / 15)
//     and z = round(-min / s), with the nearest finite value for every
//     weight, whenever that s is a positive finite bfloat16 and z lies in
//     [-256, 256]. The spread is divided in float and in double, and a z
//     exactly halfway rounds either way: the bound is the largest of those
//     readings of the rule. The comparison allows a relative 1e-5 for the
//     search's float weights.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz_support.hpp"
#include "gorvel/bfloat16.hpp"

namespace fuzz_quantize {

using rururivo::bfloat16_t;

inline float read_back(float scale, int code, int zero) {
  return static_cast<float>(bfloat16_t(scale * static_cast<float>(code - zero)));
}

// The weighted squared error of the nearest finite grid values of (scale,
// zero); infinity when a weight has none.
inline double nearest_error(const float* w, const double* c, float scale, int zero) {
  float grid[16];
  for (int k = 0; k < 16; ++k) grid[k] = read_back(scale, k, zero);
  double sum = 0;
  for (int i = 0; i < 32; ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (float g : grid)
      if (std::isfinite(g)) {
        const double d = static_cast<double>(g) - static_cast<double>(w[i]);
        best = std::fmin(best, d * d);
      }
    sum += c[i] * best;
  }
  return sum;
}

// The largest reading of min/max rounding's weighted error (see above);
// negative when no reading gives a scale and zero point the layout holds.
inline double minmax_bound(const float* w, const double* c) {
  float lo = w[0], hi = w[0];
  for (int i = 1; i < 32; ++i) lo = std::fmin(lo, w[i]), hi = std::fmax(hi, w[i]);
  const float steps[2] = {
      (hi - lo) / 15.0f,
      static_cast<float>((static_cast<double>(hi) - static_cast<double>(lo)) / 15.0)};
  double bound = -1;
  float done_scale[4];
  double done_zero[4];
  int done = 0;
  for (float step : steps) {
    const float scale = bfloat16_t(step);
    if (!(scale > 0.0f) || !std::isfinite(scale)) continue;
    const double centre = -static_cast<double>(lo) / static_cast<double>(scale);
    const double zs[2] = {std::nearbyint(centre), std::round(centre)};
    for (double z : zs) {
      if (!(std::fabs(z) <= 256)) continue;
      bool seen = false;  // each reading once
      for (int k = 0; k < done; ++k) seen = seen || (done_scale[k] == scale && done_zero[k] == z);
      if (seen) continue;
      done_scale[done] = scale;
      done_zero[done++] = z;
      bound = std::fmax(bound, nearest_error(w, c, scale, static_cast<int>(z)));
    }
  }
  return bound;
}

// Each weight's salience, sigma^2 + w^2.
inline void salience(const float* w, double* c) {
  double sigma2 = 0;
  for (int i = 0; i < 32; ++i) sigma2 += static_cast<double>(w[i]) * static_cast<double>(w[i]);
  sigma2 /= 32;
  for (int i = 0; i < 32; ++i)
    c[i] = sigma2 + static_cast<double>(w[i]) * static_cast<double>(w[i]);
}

struct group_error {
  double plain = 0;     // sum of (read-back - weight)^2
  double weighted = 0;  // the same, each times its c
};

// Checks one stored group against its weights and their weights `c` (the
// weighted error and its bound only when `weights_c` is given).
inline group_error check_group(const float* w, const double* weights_c, const std::uint32_t* q,
                               std::uint16_t scale_bits, std::int32_t zero) {
  FUZZ_REQUIRE(zero >= -256 && zero <= 256);
  const float scale = bfloat16_t::from_bits(scale_bits);
  FUZZ_REQUIRE(std::isfinite(scale));
  double c[32];
  bool any = false;
  for (int i = 0; i < 32 && weights_c; ++i) any = any || weights_c[i] > 0;
  for (int i = 0; i < 32; ++i) c[i] = any ? weights_c[i] : 1.0;
  float grid[16];
  for (int k = 0; k < 16; ++k) grid[k] = read_back(scale, k, zero);
  group_error e;
  double weighted = 0;
  for (int i = 0; i < 32; ++i) {
    const int code = static_cast<int>((q[i / 8] >> (4 * (i % 8))) & 0xFu);
    FUZZ_REQUIRE(std::isfinite(grid[code]));
    const double d = static_cast<double>(grid[code]) - static_cast<double>(w[i]);
    for (int k = 0; k < 16; ++k) {
      if (!std::isfinite(grid[k])) continue;
      const double dk = static_cast<double>(grid[k]) - static_cast<double>(w[i]);
      FUZZ_REQUIRE(k < code ? std::fabs(d) < std::fabs(dk) : std::fabs(d) <= std::fabs(dk));
    }
    e.plain += d * d;
    if (weights_c) e.weighted += weights_c[i] * d * d;
    weighted += c[i] * d * d;
  }
  if (weights_c == nullptr) return e;
  const double bound = minmax_bound(w, c);
  if (bound >= 0) FUZZ_REQUIRE(weighted <= bound * (1 + 1e-5));
  return e;
}

// IEEE half precision to float, exactly.
inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
  if (exponent == 0) {
    const float m = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -m : m;
  }
  const std::uint32_t bits = sign | (exponent == 31 ? 0x7F800000u | (mantissa << 13)
                                                    : ((exponent + 112) << 23) | (mantissa << 13));
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace fuzz_quantize
