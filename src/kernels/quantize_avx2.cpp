// AVX2 form of the quantizer. The eight candidates of the fast search sit in
// the eight lanes of a vector; the refit and the exact codes work on eight
// weights a vector. Every step rounds as the portable form's step does, and
// every reduction runs in the portable form's order, so the bits agree.

#include <immintrin.h>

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

// Exact codes and squared error for scale s and zero point zf, as the
// portable form's exact_codes computes them.
float exact_codes(const __m256 v[4], float s, float zf, __m256i codes[4]) {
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
  __m256 e[4];
  for (int k = 0; k < 4; ++k) {
    const __m256i qa =
        _mm256_cvttps_epi32(_mm256_add_ps(clamp_code(_mm256_mul_ps(v[k], inv), lo, hi), zv));
    const __m256i up =
        _mm256_castps_si256(_mm256_cmp_ps(v[k], lookup(above_lo, above_hi, qa), _CMP_GT_OQ));
    const __m256i down =
        _mm256_castps_si256(_mm256_cmp_ps(v[k], lookup(below_lo, below_hi, qa), _CMP_LE_OQ));
    codes[k] = _mm256_add_epi32(_mm256_sub_epi32(qa, up), down);
    const __m256 d = _mm256_sub_ps(v[k], lookup(g_lo, g_hi, codes[k]));
    e[k] = _mm256_mul_ps(d, d);
  }
  return hsum(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(e[0], e[1]), e[2]), e[3]));
}

void quantize_group(const float* w, std::uint32_t* q, std::uint16_t* s, std::int32_t* z,
                    quant_sums& sums) {
  __m256 v[4];
  for (int k = 0; k < 4; ++k) v[k] = _mm256_loadu_ps(w + 8 * k);
  const float lo = hmin(_mm256_min_ps(_mm256_min_ps(_mm256_min_ps(v[0], v[1]), v[2]), v[3]));
  const float hi = hmax(_mm256_max_ps(_mm256_max_ps(_mm256_max_ps(v[0], v[1]), v[2]), v[3]));
  if (!portable::quant_fast_eligible(lo, hi)) {
    portable::quantize_group_general(w, q, s, z, sums);
    return;
  }

  const float range = hi - lo;
  const float mid = lo * 0.5f + hi * 0.5f;
  const __m256 scale = round_bf16(_mm256_div_ps(splat(range), _mm256_loadu_ps(candidate_divisor)));
  const __m256 zf =
      _mm256_add_ps(_mm256_floor_ps(_mm256_sub_ps(splat(7.5f), _mm256_div_ps(splat(mid), scale))),
                    _mm256_loadu_ps(candidate_zero_step));
  const __m256 inv = _mm256_div_ps(splat(1.0f), scale);
  const __m256 zlo = _mm256_sub_ps(_mm256_setzero_ps(), zf);
  const __m256 zhi = _mm256_sub_ps(splat(15.0f), zf);
  __m256 acc = _mm256_setzero_ps();
  for (int i = 0; i < 32; ++i) {
    const __m256 u = _mm256_mul_ps(_mm256_broadcast_ss(w + i), inv);
    const __m256 d = _mm256_sub_ps(u, clamp_code(u, zlo, zhi));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  alignas(32) float score[8], scales[8], zeros[8], invs[8];
  _mm256_store_ps(score, _mm256_mul_ps(acc, _mm256_mul_ps(scale, scale)));
  _mm256_store_ps(scales, scale);
  _mm256_store_ps(zeros, zf);
  _mm256_store_ps(invs, inv);
  const int b = best_lane(score);

  const __m256 inv_b = splat(invs[b]);
  const __m256 zlo_b = splat(0.0f - zeros[b]);
  const __m256 zhi_b = splat(15.0f - zeros[b]);
  __m256 num[4], den[4], sq[4];
  for (int k = 0; k < 4; ++k) {
    const __m256 r = clamp_code(_mm256_mul_ps(v[k], inv_b), zlo_b, zhi_b);
    num[k] = _mm256_mul_ps(v[k], r);
    den[k] = _mm256_mul_ps(r, r);
    sq[k] = _mm256_mul_ps(v[k], v[k]);
  }
  const float refit = refit_scale(
      hsum(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(num[0], num[1]), num[2]), num[3])),
      hsum(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(den[0], den[1]), den[2]), den[3])), scales[b]);

  __m256i codes[4];
  float err = exact_codes(v, scales[b], zeros[b], codes);
  float chosen = scales[b];
  if (refit != 0.0f) {
    __m256i refit_codes[4];
    const float refit_err = exact_codes(v, refit, zeros[b], refit_codes);
    if (refit_err < err) {
      err = refit_err;
      chosen = refit;
      for (int k = 0; k < 4; ++k) codes[k] = refit_codes[k];
    }
  }
  for (int k = 0; k < 4; ++k) q[k] = pack_word(codes[k]);
  *s = static_cast<std::uint16_t>(bits_of_float(chosen) >> 16);
  *z = static_cast<std::int32_t>(zeros[b]);
  sums.error += static_cast<double>(err);
  sums.weights += static_cast<double>(
      hsum(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(sq[0], sq[1]), sq[2]), sq[3])));
}

}  // namespace

std::size_t first_non_finite(const float* w, std::size_t n) noexcept {
  const __m256i exponent = splat_i(0x7F800000);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
    const int mask = _mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(bits, exponent), exponent)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  return i + portable::first_non_finite(w + i, n - i);
}

void quantize_groups(const float* w, std::size_t groups, std::uint32_t* q, std::uint16_t* s,
                     std::int32_t* z, quant_sums& sums) noexcept {
  for (std::size_t g = 0; g < groups; ++g)
    quantize_group(w + 32 * g, q + 4 * g, s + g, z + g, sums);
}

}  // namespace avx2
}  // namespace gorvel_kernels
