// Portable form of the quantizer: the reference that the AVX2 form matches
// bit for bit. The fast search is written lane by lane and reduced in the
// order the vector form reduces, so both round every step alike.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "gorvel/bfloat16.hpp"
#include "kernels/quantize.hpp"
#include "kernels/quantize_common.hpp"

namespace gorvel_kernels {
namespace portable {
namespace {

using namespace quant_detail;
using rururivo::bfloat16_t;

// The vector instructions' minimum and maximum: the second operand when the
// two compare equal.
inline float vmin(float a, float b) { return a < b ? a : b; }
inline float vmax(float a, float b) { return a > b ? a : b; }
inline float vadd(float a, float b) { return a + b; }
inline double dadd(double a, double b) { return a + b; }

// 32 values reduced as four vectors of eight, then halves of the result.
template <typename T, typename Op>
T reduce32(const T* v, Op op) {
  T a[8];
  for (int j = 0; j < 8; ++j) a[j] = op(op(op(v[j], v[j + 8]), v[j + 16]), v[j + 24]);
  T b[4];
  for (int j = 0; j < 4; ++j) b[j] = op(a[j], a[j + 4]);
  T c[2];
  for (int j = 0; j < 2; ++j) c[j] = op(b[j], b[j + 2]);
  return op(c[0], c[1]);
}

inline float clamp_code(float u, float lo, float hi) {
  return vmin(vmax(std::nearbyint(u), lo), hi);
}

// Exact codes and their differences for scale s and zero point zf, and the
// weighted error: each code is the one whose read-back value
// bfloat16(s * (q - z)) is nearest to its weight, the lower one on a tie (the
// codes that minimize any weighting of the squared errors). The approximate
// code round(w / s) + z is at most one step from it within the fast search's
// bounds, so only its two neighbouring midpoints are consulted. Errors are
// summed in double, where no group's squares overflow or vanish.
double exact_codes(const float* w, const float* c, float s, float zf, unsigned char* codes,
                   float* diff) {
  float g[16];
  for (int q = 0; q < 16; ++q) g[q] = round_bf16(s * (static_cast<float>(q) - zf));
  float below[16];  // midpoint between g[q - 1] and g[q]
  float above[16];  // midpoint between g[q] and g[q + 1]
  below[0] = -std::numeric_limits<float>::infinity();
  for (int q = 1; q < 16; ++q) below[q] = g[q - 1] * 0.5f + g[q] * 0.5f;
  for (int q = 0; q < 15; ++q) above[q] = below[q + 1];
  above[15] = std::numeric_limits<float>::infinity();
  const float inv = 1.0f / s;
  const float lo = 0.0f - zf;
  const float hi = 15.0f - zf;
  double ew[32];
  for (int i = 0; i < 32; ++i) {
    int q = static_cast<int>(clamp_code(w[i] * inv, lo, hi) + zf);
    q = q + (w[i] > above[q] ? 1 : 0) - (w[i] <= below[q] ? 1 : 0);
    codes[i] = static_cast<unsigned char>(q);
    diff[i] = w[i] - g[q];
    const double d = static_cast<double>(diff[i]);
    ew[i] = static_cast<double>(c[i]) * (d * d);
  }
  return reduce32(ew, dadd);
}

// The plain squared error of the differences, as the AVX2 form sums it.
double plain_error(const float* diff) {
  double e[32];
  for (int i = 0; i < 32; ++i) e[i] = static_cast<double>(diff[i]) * static_cast<double>(diff[i]);
  return reduce32(e, dadd);
}

void store_codes(const unsigned char* codes, std::uint32_t* q) {
  for (int k = 0; k < 4; ++k) {
    std::uint32_t word = 0;
    for (int j = 0; j < 8; ++j) word |= static_cast<std::uint32_t>(codes[8 * k + j]) << (4 * j);
    q[k] = word;
  }
}

// The fast search for one group whose bounds `lo` and `hi` qualify, with
// the error weights c.
errors quantize_group_fast(const float* w, const float* c, float lo, float hi, std::uint32_t* q,
                           std::uint16_t* s, std::int32_t* z) {
  const float range = hi - lo;
  const float mid = lo * 0.5f + hi * 0.5f;
  float mm_scale, mm_zero;
  minmax_candidate(lo, hi, mm_scale, mm_zero);
  const float anchored = anchored_scale(lo, hi, mm_zero);
  const float most = reduce32(c, vmax);
  int k = 0;
  while (c[k] != most) ++k;
  const float top = top_weight_scale(w[k], mm_scale, mm_zero);
  float scale[8], zf[8], inv[8], zlo[8], zhi[8], acc[8];
  for (int l = 0; l < 8; ++l) {
    scale[l] = round_bf16(range / candidate_divisor[l]);
    zf[l] = std::floor(7.5f - mid / scale[l]) + candidate_zero_step[l];
    if (l == anchored_lane && anchored != 0.0f) {
      scale[l] = anchored;
      zf[l] = mm_zero;
    }
    if (l == top_lane && top != 0.0f) {
      scale[l] = top;
      zf[l] = mm_zero;
    }
    inv[l] = 1.0f / scale[l];
    zlo[l] = 0.0f - zf[l];
    zhi[l] = 15.0f - zf[l];
    acc[l] = 0.0f;
  }
  for (int i = 0; i < 32; ++i) {
    for (int l = 0; l < 8; ++l) {
      const float u = w[i] * inv[l];
      const float d = u - clamp_code(u, zlo[l], zhi[l]);
      acc[l] = acc[l] + c[i] * (d * d);
    }
  }
  float score[8];
  for (int l = 0; l < 8; ++l) score[l] = acc[l] * (scale[l] * scale[l]);
  const int b = best_lane(score);

  float num[32], den[32];
  for (int i = 0; i < 32; ++i) {
    const float r = clamp_code(w[i] * inv[b], zlo[b], zhi[b]);
    num[i] = c[i] * (w[i] * r);
    den[i] = c[i] * (r * r);
  }
  const float refit = refit_scale(reduce32(num, vadd), reduce32(den, vadd), scale[b]);

  // The refit scale replaces the candidate's when its estimate is lower.
  float chosen = scale[b];
  if (refit != 0.0f) {
    const float refit_inv = 1.0f / refit;
    float e[32];
    for (int i = 0; i < 32; ++i) {
      const float u = w[i] * refit_inv;
      const float d = u - clamp_code(u, zlo[b], zhi[b]);
      e[i] = c[i] * (d * d);
    }
    if (reduce32(e, vadd) * (refit * refit) < score[b]) chosen = refit;
  }
  unsigned char codes[32];
  float diff[32];
  double err = exact_codes(w, c, chosen, zf[b], codes, diff);
  float chosen_zero = zf[b];
  // Then min/max rounding's grid, kept when its exact weighted error is
  // lower.
  {
    unsigned char other[32];
    float other_diff[32];
    const double e = exact_codes(w, c, mm_scale, mm_zero, other, other_diff);
    if (e < err) {
      err = e;
      chosen = mm_scale;
      chosen_zero = mm_zero;
      std::memcpy(codes, other, sizeof codes);
      std::memcpy(diff, other_diff, sizeof diff);
    }
  }
  store_codes(codes, q);
  *s = static_cast<std::uint16_t>(bits_of_float(chosen) >> 16);
  *z = static_cast<std::int32_t>(chosen_zero);
  return {plain_error(diff), err};
}

// --- Groups outside the fast search -------------------------------------------

constexpr float smallest_normal = 1.17549435e-38f;
// The largest finite bfloat16, 0x7F7F.
constexpr double largest_scale = 3.3895313892515355e38;

struct general_result {
  double err;  // weighted
  double plain;
  unsigned char codes[32];
};

float widen(std::uint16_t bits) { return float(bfloat16_t::from_bits(bits)); }

// The read-back grid exactly as the unpacked dequantization computes it, and
// each weight's nearest grid value by comparing all sixteen. Grid values that
// overflow to infinity are never nearest to a finite weight, so no stored
// code reads back as one (a grid with nothing finite has an infinite error
// and loses to every other candidate).
general_result evaluate_general(const float* w, const float* c, std::uint16_t sbits,
                                std::int32_t z) {
  const float sf = widen(sbits);
  double g[16];
  for (int q = 0; q < 16; ++q)
    g[q] = static_cast<double>(
        float(bfloat16_t(sf * static_cast<float>(static_cast<std::int64_t>(q) - z))));
  general_result r{};
  for (int i = 0; i < 32; ++i) {
    int best = 0;
    double best_d = std::fabs(g[0] - static_cast<double>(w[i]));
    for (int q = 1; q < 16; ++q) {
      const double d = std::fabs(g[q] - static_cast<double>(w[i]));
      if (d < best_d) {
        best_d = d;
        best = q;
      }
    }
    r.codes[i] = static_cast<unsigned char>(best);
    r.plain += best_d * best_d;
    r.err += static_cast<double>(c[i]) * (best_d * best_d);
  }
  return r;
}

// A scale rounded to bfloat16, kept between the smallest normal and the
// largest finite value.
std::uint16_t scale_bits(double scale) {
  if (!(scale >= static_cast<double>(smallest_normal)))
    scale = static_cast<double>(smallest_normal);
  if (scale > largest_scale) scale = largest_scale;
  const std::uint16_t bits = bfloat16_t(static_cast<float>(scale)).bits();
  return bits > 0x7F7F ? std::uint16_t{0x7F7F} : bits;
}

std::int32_t clamp_zero(double z) {
  if (!(z >= -max_zero_point)) return -max_zero_point;
  if (z > max_zero_point) return max_zero_point;
  return static_cast<std::int32_t>(z);
}

}  // namespace

bool quant_fast_eligible(float lo, float hi) noexcept { return fast_eligible(lo, hi); }

void quantize_group_general(const float* w, const group_objective& o, std::uint32_t* q,
                            std::uint16_t* s, std::int32_t* z, quant_sums& sums) noexcept {
  const float* const c = o.c;
  float lo = w[0], hi = w[0];
  for (int i = 1; i < 32; ++i) {
    lo = std::fmin(lo, w[i]);
    hi = std::fmax(hi, w[i]);
  }
  std::uint16_t best_s = 0;
  std::int32_t best_z = 0;
  general_result best{};
  if (lo == hi) {
    // A constant group reads back as the bfloat16 nearest to its value:
    // scale |c|, code 1 over zero point 0, or code 0 over zero point 1.
    const float value = lo;
    if (value != 0.0f) {
      std::uint16_t bits = bfloat16_t(std::fabs(value)).bits();
      if (bits > 0x7F7F) bits = 0x7F7F;  // past the largest finite value
      best_s = bits;
      best_z = (bits == 0 || value > 0.0f) ? 0 : 1;
    }
    best = evaluate_general(w, c, best_s, best_z);
  } else {
    const double range = static_cast<double>(hi) - static_cast<double>(lo);
    const double mid = (static_cast<double>(lo) + static_cast<double>(hi)) / 2;
    double scales[6] = {range / 14.5, range / 15, range / 15.5, range / 16, 0, 0};
    int n = 4;
    // A group all on one side of zero, far from it: the grid at the zero
    // point's bound, reaching the far end.
    if (lo > 0.0f) scales[n++] = static_cast<double>(hi) / 271.0;
    if (hi < 0.0f) scales[n++] = -static_cast<double>(lo) / 271.0;
    bool have = false;
    for (int k = 0; k < n; ++k) {
      const std::uint16_t sb = scale_bits(scales[k]);
      const double centre = 7.5 - mid / static_cast<double>(widen(sb));
      const std::int32_t z0 = clamp_zero(std::floor(centre));
      const std::int32_t zs[2] = {z0, clamp_zero(static_cast<double>(z0) + 1)};
      for (std::int32_t zc : zs) {
        const general_result r = evaluate_general(w, c, sb, zc);
        if (!have || r.err < best.err) {
          have = true;
          best = r;
          best_s = sb;
          best_z = zc;
        }
      }
    }
    {
      // Plain min/max rounding's choice, so that the search is never worse,
      // and the grid that keeps the largest weight on its end code.
      const std::uint16_t sb = scale_bits(range / 15);
      const std::int32_t zc =
          clamp_zero(std::nearbyint(-static_cast<double>(lo) / static_cast<double>(widen(sb))));
      const bool top_is_hi = hi >= -lo;
      const double steps = top_is_hi ? 15.0 - zc : static_cast<double>(zc);
      const double end = top_is_hi ? static_cast<double>(hi) : -static_cast<double>(lo);
      const std::uint16_t sbs[2] = {sb, steps >= 1 ? scale_bits(end / steps) : sb};
      for (std::uint16_t cand : sbs) {
        const general_result r = evaluate_general(w, c, cand, zc);
        if (r.err < best.err) {
          best = r;
          best_s = cand;
          best_z = zc;
        }
      }
    }
    double num = 0, den = 0;
    for (int i = 0; i < 32; ++i) {
      const double r = static_cast<double>(best.codes[i]) - best_z;
      num += static_cast<double>(c[i]) * (static_cast<double>(w[i]) * r);
      den += static_cast<double>(c[i]) * (r * r);
    }
    if (den > 0 && num / den > 0) {
      const std::uint16_t sb = scale_bits(num / den);
      const general_result r = evaluate_general(w, c, sb, best_z);
      if (r.err < best.err) {
        best = r;
        best_s = sb;
      }
    }
  }
  store_codes(best.codes, q);
  *s = best_s;
  *z = best_z;
  double sq = 0, sqw = 0;
  for (int i = 0; i < 32; ++i) {
    const double v2 = static_cast<double>(w[i]) * static_cast<double>(w[i]);
    sq += v2;
    sqw += static_cast<double>(c[i]) * v2;
  }
  sums.add(best.plain, sq, best.err, sqw, o.norm);
}

void bf16_to_floats(const unsigned char* src, std::size_t n, float* dst) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(src[2 * i] | (src[2 * i + 1] << 8)) << 16;
    std::memcpy(dst + i, &bits, 4);
  }
}

std::size_t first_non_finite(const float* w, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if ((bits_of_float(w[i]) & 0x7F800000u) == 0x7F800000u) return i;
  return n;
}

void quantize_groups(const float* w, std::size_t groups, std::uint32_t* q, std::uint16_t* s,
                     std::int32_t* z, quant_sums& sums, const float* importance,
                     std::size_t period) noexcept {
  for (std::size_t g = 0; g < groups; ++g) {
    const float* v = w + 32 * g;
    group_objective o;
    group_objective_of(v, importance, period, g, o);
    const float lo = reduce32(v, vmin);
    const float hi = reduce32(v, vmax);
    if (quant_fast_eligible(lo, hi)) {
      const errors e = quantize_group_fast(v, o.c, lo, hi, q + 4 * g, s + g, z + g);
      double sq[32], sqw[32];
      for (int i = 0; i < 32; ++i) {
        sq[i] = static_cast<double>(v[i]) * static_cast<double>(v[i]);
        sqw[i] = static_cast<double>(o.c[i]) * sq[i];
      }
      sums.add(e.plain, reduce32(sq, dadd), e.weighted, reduce32(sqw, dadd), o.norm);
    } else {
      quantize_group_general(v, o, q + 4 * g, s + g, z + g, sums);
    }
  }
}

}  // namespace portable
}  // namespace gorvel_kernels
