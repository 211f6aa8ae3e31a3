// AVX2 form of the quantizer. The eight candidates of the fast search sit in
// the eight lanes of a vector; the refit and the exact codes work on eight
// weights a vector. Every step rounds as the portable form's step does, and
// every reduction runs in the portable form's order, so the bits agree.

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "kernels/quantize.hpp"
#include "kernels/quantize_common.hpp"

namespace gorvel_kernels {
namespace avx2 {
namespace {

using namespace quant_detail;

inline __m256 splat(float v) { return _mm256_set1_ps(v); }
inline __m256i splat_i(int v) { return _mm256_set1_epi32(v); }

// Horizontal reductions: a[j] op a[j + 4], then b[j] op b[j + 2], then
// c[0] op c[1].
inline float hmin(__m256 a) {
  const __m128 b = _mm_min_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 c = _mm_min_ps(b, _mm_movehl_ps(b, b));
  return _mm_cvtss_f32(_mm_min_ps(c, _mm_shuffle_ps(c, c, 1)));
}
inline float hmax(__m256 a) {
  const __m128 b = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 c = _mm_max_ps(b, _mm_movehl_ps(b, b));
  return _mm_cvtss_f32(_mm_max_ps(c, _mm_shuffle_ps(c, c, 1)));
}
inline float hsum(__m256 a) {
  const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
  return _mm_cvtss_f32(_mm_add_ps(c, _mm_shuffle_ps(c, c, 1)));
}

// The sums of d^2 and of c * d^2 over 32 floats (four vectors each), each
// term in double, added in the portable form's reduction order: the four
// vectors lane by lane, then halves of the result.
inline double reduce_pd(__m256d lo, __m256d hi) {
  const __m256d b = _mm256_add_pd(lo, hi);
  const __m128d c = _mm_add_pd(_mm256_castpd256_pd128(b), _mm256_extractf128_pd(b, 1));
  return _mm_cvtsd_f64(_mm_add_sd(c, _mm_unpackhi_pd(c, c)));
}

inline errors sum_errors(const __m256 d[4], const __m256 c[4]) {
  __m256d p_lo = _mm256_setzero_pd(), p_hi = p_lo, w_lo = p_lo, w_hi = p_lo;
  for (int k = 0; k < 4; ++k) {
    const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(d[k]));
    const __m256d b = _mm256_cvtps_pd(_mm256_extractf128_ps(d[k], 1));
    const __m256d ca = _mm256_cvtps_pd(_mm256_castps256_ps128(c[k]));
    const __m256d cb = _mm256_cvtps_pd(_mm256_extractf128_ps(c[k], 1));
    const __m256d a2 = _mm256_mul_pd(a, a);
    const __m256d b2 = _mm256_mul_pd(b, b);
    const __m256d wa = _mm256_mul_pd(ca, a2);
    const __m256d wb = _mm256_mul_pd(cb, b2);
    p_lo = k == 0 ? a2 : _mm256_add_pd(p_lo, a2);
    p_hi = k == 0 ? b2 : _mm256_add_pd(p_hi, b2);
    w_lo = k == 0 ? wa : _mm256_add_pd(w_lo, wa);
    w_hi = k == 0 ? wb : _mm256_add_pd(w_hi, wb);
  }
  return {reduce_pd(p_lo, p_hi), reduce_pd(w_lo, w_hi)};
}

// The weighted sum alone, as sum_errors computes it.
inline double weighted_sum(const __m256 d[4], const __m256 c[4]) {
  __m256d w_lo = _mm256_setzero_pd(), w_hi = w_lo;
  for (int k = 0; k < 4; ++k) {
    const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(d[k]));
    const __m256d b = _mm256_cvtps_pd(_mm256_extractf128_ps(d[k], 1));
    const __m256d wa =
        _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(c[k])), _mm256_mul_pd(a, a));
    const __m256d wb =
        _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(c[k], 1)), _mm256_mul_pd(b, b));
    w_lo = k == 0 ? wa : _mm256_add_pd(w_lo, wa);
    w_hi = k == 0 ? wb : _mm256_add_pd(w_hi, wb);
  }
  return reduce_pd(w_lo, w_hi);
}

// The plain sum alone, as sum_errors computes it.
inline double plain_sum(const __m256 d[4]) {
  __m256d p_lo = _mm256_setzero_pd(), p_hi = p_lo;
  for (int k = 0; k < 4; ++k) {
    const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(d[k]));
    const __m256d b = _mm256_cvtps_pd(_mm256_extractf128_ps(d[k], 1));
    p_lo = k == 0 ? _mm256_mul_pd(a, a) : _mm256_add_pd(p_lo, _mm256_mul_pd(a, a));
    p_hi = k == 0 ? _mm256_mul_pd(b, b) : _mm256_add_pd(p_hi, _mm256_mul_pd(b, b));
  }
  return reduce_pd(p_lo, p_hi);
}

// Normal or zero floats rounded to bfloat16, nearest, ties to even.
inline __m256 round_bf16(__m256 v) {
  const __m256i bits = _mm256_castps_si256(v);
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(bits, 16), splat_i(1));
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(bits, lsb), splat_i(0x7FFF));
  return _mm256_castsi256_ps(_mm256_and_si256(sum, splat_i(static_cast<int>(0xFFFF0000u))));
}

inline __m256 round_nearest(__m256 v) {
  return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

inline __m256 clamp_code(__m256 u, __m256 lo, __m256 hi) {
  return _mm256_min_ps(_mm256_max_ps(round_nearest(u), lo), hi);
}

// Entry idx (0 to 15) of the sixteen-entry table lo:hi.
inline __m256 lookup(__m256 lo, __m256 hi, __m256i idx) {
  const __m256 upper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, splat_i(7)));
  return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx),
                          upper);
}

// The code word of eight codes.
inline std::uint32_t pack_word(__m256i codes) {
  const __m256i x = _mm256_sllv_epi32(codes, _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
  __m128i y = _mm_or_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  y = _mm_or_si128(y, _mm_shuffle_epi32(y, 0x4E));
  y = _mm_or_si128(y, _mm_shuffle_epi32(y, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(y));
}

// Exact codes, their differences and weighted error for scale s and zero
// point zf, as the portable form's exact_codes computes them.
__attribute__((always_inline)) inline double exact_codes(const __m256 v[4], const __m256 c[4],
                                                         float s, float zf, __m256i codes[4],
                                                         __m256 e[4]) {
  const __m256 sv = splat(s);
  const __m256 zv = splat(zf);
  const __m256 half = splat(0.5f);
  const __m256 g_lo =
      round_bf16(_mm256_mul_ps(sv, _mm256_sub_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), zv)));
  const __m256 g_hi = round_bf16(
      _mm256_mul_ps(sv, _mm256_sub_ps(_mm256_setr_ps(8, 9, 10, 11, 12, 13, 14, 15), zv)));
  const __m256i back = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  const __m256i ahead = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
  const __m256 prev_lo = _mm256_permutevar8x32_ps(g_lo, back);
  const __m256 prev_hi = _mm256_blend_ps(_mm256_permutevar8x32_ps(g_hi, back),
                                         _mm256_permutevar8x32_ps(g_lo, splat_i(7)), 0x01);
  const __m256 below_lo =
      _mm256_blend_ps(_mm256_add_ps(_mm256_mul_ps(prev_lo, half), _mm256_mul_ps(g_lo, half)),
                      splat(-std::numeric_limits<float>::infinity()), 0x01);
  const __m256 below_hi = _mm256_add_ps(_mm256_mul_ps(prev_hi, half), _mm256_mul_ps(g_hi, half));
  const __m256 above_lo = _mm256_blend_ps(_mm256_permutevar8x32_ps(below_lo, ahead),
                                          _mm256_permutevar8x32_ps(below_hi, splat_i(0)), 0x80);
  const __m256 above_hi = _mm256_blend_ps(_mm256_permutevar8x32_ps(below_hi, ahead),
                                          splat(std::numeric_limits<float>::infinity()), 0x80);
  const __m256 inv = splat(1.0f / s);
  const __m256 lo = _mm256_sub_ps(_mm256_setzero_ps(), zv);
  const __m256 hi = _mm256_sub_ps(splat(15.0f), zv);
  for (int k = 0; k < 4; ++k) {
    const __m256i qa =
        _mm256_cvttps_epi32(_mm256_add_ps(clamp_code(_mm256_mul_ps(v[k], inv), lo, hi), zv));
    const __m256i up =
        _mm256_castps_si256(_mm256_cmp_ps(v[k], lookup(above_lo, above_hi, qa), _CMP_GT_OQ));
    const __m256i down =
        _mm256_castps_si256(_mm256_cmp_ps(v[k], lookup(below_lo, below_hi, qa), _CMP_LE_OQ));
    codes[k] = _mm256_add_epi32(_mm256_sub_epi32(qa, up), down);
    e[k] = _mm256_sub_ps(v[k], lookup(g_lo, g_hi, codes[k]));
  }
  return weighted_sum(e, c);
}

// The fast search for N consecutive groups whose bounds qualify, their steps
// interleaved so that the groups' dependency chains overlap.
template <int N>
void quantize_fast(const float* w, const group_objective* o, const float* lo, const float* hi,
                   std::uint32_t* q, std::uint16_t* s, std::int32_t* z, quant_sums& sums) {
  __m256 v[N][4], c[N][4];
  __m256 scale[N], zf[N], inv[N], zlo[N], zhi[N], acc[N];
  // Min/max rounding's choice, and the grid that keeps the largest weight,
  // which takes the anchored lane.
  float mm_scale[N], mm_zero[N];
  for (int j = 0; j < N; ++j) {
    for (int k = 0; k < 4; ++k) {
      v[j][k] = _mm256_loadu_ps(w + 32 * j + 8 * k);
      c[j][k] = _mm256_loadu_ps(o[j].c + 8 * k);
    }
    const float range = hi[j] - lo[j];
    const float mid = lo[j] * 0.5f + hi[j] * 0.5f;
    scale[j] = round_bf16(_mm256_div_ps(splat(range), _mm256_loadu_ps(candidate_divisor)));
    zf[j] = _mm256_add_ps(
        _mm256_floor_ps(_mm256_sub_ps(splat(7.5f), _mm256_div_ps(splat(mid), scale[j]))),
        _mm256_loadu_ps(candidate_zero_step));
    minmax_candidate(lo[j], hi[j], mm_scale[j], mm_zero[j]);
    const float anchored = anchored_scale(lo[j], hi[j], mm_zero[j]);
    if (anchored != 0.0f) {
      scale[j] = _mm256_blend_ps(scale[j], splat(anchored), 1 << anchored_lane);
      zf[j] = _mm256_blend_ps(zf[j], splat(mm_zero[j]), 1 << anchored_lane);
    }
    const __m256 most = splat(
        hmax(_mm256_max_ps(_mm256_max_ps(c[j][0], c[j][1]), _mm256_max_ps(c[j][2], c[j][3]))));
    unsigned at = 0;
    for (int k = 0; k < 4; ++k)
      at |= static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(c[j][k], most, _CMP_EQ_OQ)))
            << (8 * k);
    const float top = top_weight_scale(w[32 * j + __builtin_ctz(at)], mm_scale[j], mm_zero[j]);
    if (top != 0.0f) {
      scale[j] = _mm256_blend_ps(scale[j], splat(top), 1 << top_lane);
      zf[j] = _mm256_blend_ps(zf[j], splat(mm_zero[j]), 1 << top_lane);
    }
    inv[j] = _mm256_div_ps(splat(1.0f), scale[j]);
    zlo[j] = _mm256_sub_ps(_mm256_setzero_ps(), zf[j]);
    zhi[j] = _mm256_sub_ps(splat(15.0f), zf[j]);
    acc[j] = _mm256_setzero_ps();
  }
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < N; ++j) {
      const __m256 u = _mm256_mul_ps(_mm256_broadcast_ss(w + 32 * j + i), inv[j]);
      const __m256 d = _mm256_sub_ps(u, clamp_code(u, zlo[j], zhi[j]));
      acc[j] = _mm256_add_ps(acc[j],
                             _mm256_mul_ps(_mm256_broadcast_ss(o[j].c + i), _mm256_mul_ps(d, d)));
    }
  }
  // The rest, step by step for all N groups, so that the groups' long
  // chains of dependent steps overlap; each group's arithmetic is the same
  // as when it is done alone.
  float best_score[N], scale_best[N], zero_best[N], refit[N], chosen[N];
  __m256 inv_b[N], zlo_b[N], zhi_b[N];
  // Min/max rounding's exact error does not depend on the search's.
  double mm_err[N];
  __m256i mm_codes[N][4];
  __m256 mm_diff[N][4];
  for (int j = 0; j < N; ++j)
    mm_err[j] = exact_codes(v[j], c[j], mm_scale[j], mm_zero[j], mm_codes[j], mm_diff[j]);
  for (int j = 0; j < N; ++j) {
    // The best lane: the first of those whose score is the least (scores
    // are finite, so the least one compares equal to itself), and its
    // scale, zero point and reciprocal broadcast from their lanes.
    const __m256 score = _mm256_mul_ps(acc[j], _mm256_mul_ps(scale[j], scale[j]));
    best_score[j] = hmin(score);
    const int b = __builtin_ctz(static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(score, splat(best_score[j]), _CMP_EQ_OQ))));
    const __m256i lane = splat_i(b);
    const __m256 zero_b = _mm256_permutevar8x32_ps(zf[j], lane);
    scale_best[j] = _mm256_cvtss_f32(_mm256_permutevar8x32_ps(scale[j], lane));
    zero_best[j] = _mm256_cvtss_f32(zero_b);
    inv_b[j] = _mm256_permutevar8x32_ps(inv[j], lane);
    zlo_b[j] = _mm256_sub_ps(_mm256_setzero_ps(), zero_b);
    zhi_b[j] = _mm256_sub_ps(splat(15.0f), zero_b);
  }
  for (int j = 0; j < N; ++j) {
    __m256 num[4], den[4];
    for (int k = 0; k < 4; ++k) {
      const __m256 r = clamp_code(_mm256_mul_ps(v[j][k], inv_b[j]), zlo_b[j], zhi_b[j]);
      num[k] = _mm256_mul_ps(c[j][k], _mm256_mul_ps(v[j][k], r));
      den[k] = _mm256_mul_ps(c[j][k], _mm256_mul_ps(r, r));
    }
    refit[j] = refit_scale(
        hsum(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(num[0], num[1]), num[2]), num[3])),
        hsum(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(den[0], den[1]), den[2]), den[3])),
        scale_best[j]);
  }
  // The refit scale replaces the candidate's when its estimate is lower.
  for (int j = 0; j < N; ++j) {
    chosen[j] = scale_best[j];
    if (refit[j] != 0.0f) {
      const __m256 refit_inv = splat(1.0f / refit[j]);
      __m256 e[4];
      for (int k = 0; k < 4; ++k) {
        const __m256 u = _mm256_mul_ps(v[j][k], refit_inv);
        const __m256 d = _mm256_sub_ps(u, clamp_code(u, zlo_b[j], zhi_b[j]));
        e[k] = _mm256_mul_ps(c[j][k], _mm256_mul_ps(d, d));
      }
      if (hsum(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(e[0], e[1]), e[2]), e[3])) *
              (refit[j] * refit[j]) <
          best_score[j])
        chosen[j] = refit[j];
    }
  }
  __m256i codes[N][4];
  __m256 diff[N][4];
  double err[N];
  for (int j = 0; j < N; ++j)
    err[j] = exact_codes(v[j], c[j], chosen[j], zero_best[j], codes[j], diff[j]);
  for (int j = 0; j < N; ++j) {
    float chosen_zero = zero_best[j];
    if (mm_err[j] < err[j]) {
      err[j] = mm_err[j];
      chosen[j] = mm_scale[j];
      chosen_zero = mm_zero[j];
      for (int k = 0; k < 4; ++k) codes[j][k] = mm_codes[j][k], diff[j][k] = mm_diff[j][k];
    }
    for (int k = 0; k < 4; ++k) q[4 * j + k] = pack_word(codes[j][k]);
    s[j] = static_cast<std::uint16_t>(bits_of_float(chosen[j]) >> 16);
    z[j] = static_cast<std::int32_t>(chosen_zero);
  }
  for (int j = 0; j < N; ++j) {
    const errors squares = sum_errors(v[j], c[j]);
    sums.add(plain_sum(diff[j]), squares.plain, err[j], squares.weighted, o[j].norm);
  }
}

// group_objective_of for a group the fast search takes, in vectors: its
// weights' magnitudes lie within 2^-51 to 2^50, so every scaling by a power of
// two is a plain multiply, and the sums run in sum32's order.
inline __m256 power_of_two(int k) {
  return _mm256_castsi256_ps(splat_i(static_cast<int>(static_cast<std::uint32_t>(127 + k) << 23)));
}

inline void scale_to_top(const __m256 x[4], float top, __m256 out[4], int& e) {
  e = std::ilogb(top);
  const __m256 f = power_of_two(-e);
  for (int k = 0; k < 4; ++k) out[k] = _mm256_mul_ps(x[k], f);
}

void fast_objective(const float* w, float lo, float hi, const float* importance,
                    group_objective& o) {
  if (importance != nullptr) {
    // Scaled by a power of two so that the largest is in [1, 2), a plain
    // multiply where that power is a normal float; otherwise (importance
    // all zero, or its largest subnormal or near float's top) the shared
    // scalar step.
    __m256 m[4];
    for (int k = 0; k < 4; ++k) m[k] = _mm256_loadu_ps(importance + 8 * k);
    const float top = hmax(_mm256_max_ps(_mm256_max_ps(m[0], m[1]), _mm256_max_ps(m[2], m[3])));
    const int e = top > 0.0f ? std::ilogb(top) : 0;
    if (top > 0.0f && e >= -127 && e <= 126) {
      const __m256 f = power_of_two(-e);
      for (int k = 0; k < 4; ++k) _mm256_storeu_ps(o.c + 8 * k, _mm256_mul_ps(m[k], f));
      o.norm = std::ldexp(1.0, e);
    } else {
      importance_objective(importance, o);
    }
    return;
  }
  __m256 v[4], sq[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_ps(w + 8 * k);
  const float top = std::fmax(std::fabs(lo), std::fabs(hi));
  int e;
  scale_to_top(v, top, v, e);
  for (int k = 0; k < 4; ++k) sq[k] = _mm256_mul_ps(v[k], v[k]);
  const float sigma2 =
      hsum(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(sq[0], sq[1]), sq[2]), sq[3])) *
      (1.0f / 32.0f);
  __m256 c[4];
  for (int k = 0; k < 4; ++k)
    c[k] = _mm256_mul_ps(_mm256_add_ps(splat(sigma2), sq[k]), splat(0.25f));
  o.norm = std::ldexp(4.0, 2 * e);
  for (int k = 0; k < 4; ++k) _mm256_storeu_ps(o.c + 8 * k, c[k]);
}

void bounds(const float* w, float& lo, float& hi) {
  __m256 v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_ps(w + 8 * k);
  lo = hmin(_mm256_min_ps(_mm256_min_ps(_mm256_min_ps(v[0], v[1]), v[2]), v[3]));
  hi = hmax(_mm256_max_ps(_mm256_max_ps(_mm256_max_ps(v[0], v[1]), v[2]), v[3]));
}

}  // namespace

std::size_t first_non_finite(const float* w, std::size_t n) noexcept {
  const __m256i exponent = splat_i(0x7F800000);
  auto exponents = [&](std::size_t i) {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)), exponent);
  };
  std::size_t i = 0;
  // 32 weights a step: a weight is non-finite when its exponent bits are all
  // set, and then the largest exponent of the step has them all set.
  for (; i + 32 <= n; i += 32) {
    const __m256i top = _mm256_max_epu32(_mm256_max_epu32(exponents(i), exponents(i + 8)),
                                         _mm256_max_epu32(exponents(i + 16), exponents(i + 24)));
    if (!_mm256_testz_si256(_mm256_cmpeq_epi32(top, exponent), _mm256_cmpeq_epi32(top, exponent)))
      break;
  }
  for (; i + 8 <= n; i += 8) {
    const int mask =
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(exponents(i), exponent)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return i + portable::first_non_finite(w + i, n - i);
}

void bf16_to_floats(const unsigned char* src, std::size_t n, float* dst) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  portable::bf16_to_floats(src + 2 * i, n - i, dst + i);
}

void quantize_groups(const float* w, std::size_t groups, std::uint32_t* q, std::uint16_t* s,
                     std::int32_t* z, quant_sums& sums, const float* importance,
                     std::size_t period) noexcept {
  constexpr std::size_t batch = 8;
  std::size_t g = 0;
  group_objective o[batch];
  for (; g + batch <= groups; g += batch) {
    float lo[batch], hi[batch];
    bool all_fast = true;
    for (std::size_t j = 0; j < batch; ++j) {
      const std::size_t k = g + j;
      bounds(w + 32 * k, lo[j], hi[j]);
      const bool fast = fast_eligible(lo[j], hi[j]);
      if (fast)
        fast_objective(w + 32 * k, lo[j], hi[j],
                       importance != nullptr ? importance + (32 * k) % period : nullptr, o[j]);
      else
        group_objective_of(w + 32 * k, importance, period, k, o[j]);
      all_fast = all_fast && fast;
    }
    if (all_fast) {
      quantize_fast<batch>(w + 32 * g, o, lo, hi, q + 4 * g, s + g, z + g, sums);
      continue;
    }
    for (std::size_t j = 0; j < batch; ++j) {
      const std::size_t k = g + j;
      if (fast_eligible(lo[j], hi[j]))
        quantize_fast<1>(w + 32 * k, o + j, lo + j, hi + j, q + 4 * k, s + k, z + k, sums);
      else
        portable::quantize_group_general(w + 32 * k, o[j], q + 4 * k, s + k, z + k, sums);
    }
  }
  for (; g < groups; ++g) {
    float lo, hi;
    bounds(w + 32 * g, lo, hi);
    if (fast_eligible(lo, hi))
      fast_objective(w + 32 * g, lo, hi,
                     importance != nullptr ? importance + (32 * g) % period : nullptr, o[0]);
    else
      group_objective_of(w + 32 * g, importance, period, g, o[0]);
    if (fast_eligible(lo, hi))
      quantize_fast<1>(w + 32 * g, o, &lo, &hi, q + 4 * g, s + g, z + g, sums);
    else
      portable::quantize_group_general(w + 32 * g, o[0], q + 4 * g, s + g, z + g, sums);
  }
}

}  // namespace avx2
}  // namespace gorvel_kernels
