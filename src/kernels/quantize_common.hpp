#pragma once

// Scalar steps that the portable and AVX2 forms of the quantizer share, so
// that both make the same choices from the same numbers.

#include <cmath>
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
