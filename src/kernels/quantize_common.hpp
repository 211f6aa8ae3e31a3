#pragma once

// Scalar steps that the portable and AVX2 forms of the quantizer share, so
// that both make the same choices from the same numbers.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gorvel/bfloat16.hpp"

namespace gorvel_kernels {
namespace quant_detail {

inline float float_of_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline std::uint32_t bits_of_float(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// A normal or zero float rounded to bfloat16 (nearest, ties to even), as a
// float: what bfloat16_t(float) gives for such values.
inline float round_bf16(float v) {
  return float_of_bits(static_cast<std::uint32_t>(
                           rururivo::bfloat16_t::convert_bits_of_normal_or_zero(bits_of_float(v)))
                       << 16);
}

// The eight candidates of the fast search: four scales, the spread divided by
// these, each with the two zero points around the one that centres the grid
// on the group.
constexpr float candidate_divisor[8] = {14.5f, 14.5f, 15.0f, 15.0f, 15.5f, 15.5f, 16.0f, 16.0f};
constexpr float candidate_zero_step[8] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f};

// The lane whose candidate is replaced by the grid that keeps the group's
// largest-magnitude weight (anchored_scale), when there is one.
constexpr int anchored_lane = 7;

// The lane with the least score; the first of equal ones.
inline int best_lane(const float score[8]) {
  int best = 0;
  for (int l = 1; l < 8; ++l)
    if (score[l] < score[best]) best = l;
  return best;
}

// The least-squares scale for the codes of the best candidate, rounded to
// bfloat16, when it lies within a factor of two of that candidate's scale
// (where the fast search's bounds hold); zero otherwise.
inline float refit_scale(float num, float den, float scale) {
  if (!(den > 0.0f)) return 0.0f;
  const float refit = round_bf16(num / den);
  if (!(refit >= scale * 0.5f && refit <= scale * 2.0f) || refit == scale) return 0.0f;
  return refit;
}

// Plain min/max rounding's scale and zero point, s = bf16(spread / 15) and
// z = round(-lo / s): the search keeps whichever of its own choice and this
// one has the lower exact error, so it is never worse than that rounding.
inline void minmax_candidate(float lo, float hi, float& scale, float& zf) {
  scale = round_bf16((hi - lo) / 15.0f);
  zf = std::nearbyint((0.0f - lo) / scale);
}

// The weights of one group's squared errors in the objective the search
// minimizes, c[i] for weight i, scaled by a power of two so that the largest
// is in [1, 2) (or all are 1 when every weight of the objective is zero), and
// the factor `norm` that brings the group's weighted sums back to the common
// measure: the weighted error is norm * sum c[i] * d[i]^2.
//
// Each weight counts by its salience sigma^2 + w[i]^2 (sigma^2 the mean
// square of the group), so that the largest weights, which matter most to a
// layer's outputs, keep their values best; with importance (one value per
// column, the mean square of that column's input), by its column's
// importance alone: that already says what the column's error costs.
struct group_objective {
  float c[32];
  double norm;
};

// 32 values summed as the vector forms sum them: four vectors of eight lane
// by lane, then halves.
inline float sum32(const float* v) {
  float a[8];
  for (int j = 0; j < 8; ++j) a[j] = ((v[j] + v[j + 8]) + v[j + 16]) + v[j + 24];
  float b[4];
  for (int j = 0; j < 4; ++j) b[j] = a[j] + a[j + 4];
  return (b[0] + b[2]) + (b[1] + b[3]);
}

// v * 2^k, exactly as std::ldexp gives it; a multiply where 2^k is a normal
// float.
inline float times_power_of_two(float v, int k) {
  if (k >= -126 && k <= 127) return v * float_of_bits(static_cast<std::uint32_t>(127 + k) << 23);
  return std::ldexp(v, k);
}

inline void salience_objective(const float* w, group_objective& o) {
  float top = 0.0f;
  for (int i = 0; i < 32; ++i) top = std::fmax(top, std::fabs(w[i]));
  if (!(top > 0.0f)) {
    for (int i = 0; i < 32; ++i) o.c[i] = 1.0f;
    o.norm = 0.0;
    return;
  }
  // Weights scaled so that the largest magnitude is in [1, 2), exactly.
  const int e = std::ilogb(top);
  float sq[32];
  for (int i = 0; i < 32; ++i) {
    const float v = times_power_of_two(w[i], -e);
    sq[i] = v * v;
  }
  const float sigma2 = sum32(sq) * (1.0f / 32.0f);
  for (int i = 0; i < 32; ++i) o.c[i] = (sigma2 + sq[i]) * 0.25f;  // largest below 2
  o.norm = std::ldexp(4.0, 2 * e);
}

inline void importance_objective(const float* importance, group_objective& o) {
  float top = 0.0f;
  for (int i = 0; i < 32; ++i) top = std::fmax(top, importance[i]);
  if (!(top > 0.0f)) {
    for (int i = 0; i < 32; ++i) o.c[i] = 1.0f;
    o.norm = 0.0;
    return;
  }
  const int e = std::ilogb(top);
  for (int i = 0; i < 32; ++i) o.c[i] = times_power_of_two(importance[i], -e);
  o.norm = std::ldexp(1.0, e);
}

// The grid that keeps the group's largest-magnitude weight: min/max
// rounding's zero point, and the scale that puts that weight on its end code
// (hi on code 15, or lo on code 0), rounded to bfloat16. Zero when there is
// none (the zero point leaves that end no step).
inline float anchored_scale(float lo, float hi, float mm_zero) {
  const float steps = hi >= 0.0f - lo ? 15.0f - mm_zero : mm_zero;
  if (!(steps >= 1.0f)) return 0.0f;
  const float end = hi >= 0.0f - lo ? hi : 0.0f - lo;
  const float scale = round_bf16(end / steps);
  return scale >= 1.17549435e-38f ? scale : 0.0f;
}

// The lane whose candidate is replaced by the grid that puts the weight
// that counts most (`top`: the first of those with the largest c) exactly on
// its nearest code of min/max rounding's grid, with that zero point; zero
// when that code is the zero point or the scale leaves [scale / 2,
// 2 scale], where the fast search's bounds hold.
constexpr int top_lane = 6;
inline float top_weight_scale(float top, float mm_scale, float mm_zero) {
  const float q = std::fmin(std::fmax(std::nearbyint(top / mm_scale) + mm_zero, 0.0f), 15.0f);
  const float steps = q - mm_zero;
  if (steps == 0.0f) return 0.0f;
  const float s = round_bf16(top / steps);
  return s >= mm_scale * 0.5f && s <= mm_scale * 2.0f && s >= 1.17549435e-38f ? s : 0.0f;
}

// The objective of group g of a call (see quantize_groups): the columns'
// importance when there is one, the salience otherwise.
inline void group_objective_of(const float* w, const float* importance, std::size_t period,
                               std::size_t g, group_objective& o) {
  if (importance != nullptr)
    importance_objective(importance + (32 * g) % period, o);
  else
    salience_objective(w, o);
}

// A group's read-back error, plain and weighted by its objective.
struct errors {
  double plain;
  double weighted;
};

// Whether a group with least weight `lo` and greatest `hi` takes the fast
// search (portable::quant_fast_eligible), inline for the vector form's loop.
// Within its bounds no estimate overflows or vanishes in float: scales lie
// between about 2^-54 and 2^47, their squares well inside float's range.
inline bool fast_eligible(float lo, float hi) noexcept {
  constexpr float big = 1125899906842624.0f;        // 2^50
  constexpr float small = 8.8817841970012523e-16f;  // 2^-50
  if (!(lo >= -big && hi <= big)) return false;
  const float range = hi - lo;
  if (!(range >= small)) return false;
  const float mid = lo * 0.5f + hi * 0.5f;
  return std::fabs(mid) <= 3.0f * range;
}

}  // namespace quant_detail
}  // namespace gorvel_kernels
