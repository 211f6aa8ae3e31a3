// AVX2 forms of the hot loops, and at the end AVX-512 forms of the packed
// decoders. This file alone is compiled with -mavx2 (the AVX-512 functions
// each carry their own target); its functions run only after the dispatcher
// has seen the instruction set on the processor.
//
// Each function gives the same bits as its portable form for every input: the
// float arithmetic is the same single-precision operations in the same order
// (no fused multiply-add), and bfloat16 rounding is done with integer
// operations on the float's bits. The decoders check their scales and zero
// points first: where no value can come out subnormal, they round with the
// short rule for normal numbers, and otherwise with the full one.
//
// The packed bfloat16 decoder computes each group's 16 possible values once
// and looks its codes up with byte shuffles; the float decoder computes every
// weight, which costs no more than a lookup would. Whole matrices whose output
// is larger than the last-level cache, packed or unpacked, are written with
// streaming stores when the dispatcher says so, fenced before the call
// returns.

#include <immintrin.h>

#include <climits>
#include <cstring>

#include "kernels/kernels.hpp"

namespace gorvel_kernels {
namespace avx2 {
namespace {

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline __m256i splat(int v) { return _mm256_set1_epi32(v); }

// --- bfloat16 rounding -------------------------------------------------------
//
// Both forms take eight float bit patterns and leave the bfloat16 result in
// the upper 16 bits of each lane; the lower 16 bits are left over.

// Round to nearest, ties to even: b + 0x7FFF + ((b >> 16) & 1). Right for
// normal numbers, zeros and infinities (a carry into infinity included).
inline __m256i round_upper_short(__m256i b) {
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(b, 16), splat(1));
  return _mm256_add_epi32(_mm256_add_epi32(b, splat(0x7FFF)), odd);
}

// Every float: a NaN keeps its upper half with the quiet bit set, and a
// subnormal becomes a zero of its sign.
inline __m256i round_upper_full(__m256i b) {
  const __m256i magnitude = _mm256_and_si256(b, splat(0x7FFFFFFF));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, splat(0x7F800000));
  const __m256i tiny = _mm256_cmpgt_epi32(splat(0x00800000), magnitude);
  __m256i r = round_upper_short(b);
  r = _mm256_blendv_epi8(r, _mm256_or_si256(b, splat(0x00400000)), nan);
  return _mm256_blendv_epi8(r, _mm256_and_si256(b, splat(INT_MIN)), tiny);
}

template <bool Full>
inline __m256i round_upper(__m256i b) {
  return Full ? round_upper_full(b) : round_upper_short(b);
}

// Sixteen bfloat16 results in order from the rounded upper halves of two
// vectors, `even` holding elements 0, 2, ..., 14 and `odd` elements 1, 3, ..., 15.
inline __m256i interleave_upper(__m256i even, __m256i odd) {
  return _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA);
}

// The same from two vectors holding elements 0-7 and 8-15.
inline __m256i concat_upper(__m256i lo, __m256i hi) {
  const __m256i packed = _mm256_packus_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

// --- Transposes --------------------------------------------------------------

// Transposes, within each 128-bit lane, the 8 x 8 matrix of 16-bit elements
// whose row i is lane-half of a[i]: afterwards a[c] holds column c.
inline void transpose_8x8_epi16(__m256i a[8]) {
  __m256i t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
  }
  // u[4h + c] holds columns 2c and 2c + 1 of rows 4h to 4h + 3.
  __m256i u[8];
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm256_unpacklo_epi32(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 1] = _mm256_unpackhi_epi32(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 2] = _mm256_unpacklo_epi32(t[4 * h + 1], t[4 * h + 3]);
    u[4 * h + 3] = _mm256_unpackhi_epi32(t[4 * h + 1], t[4 * h + 3]);
  }
  for (int c = 0; c < 4; ++c) {
    a[2 * c] = _mm256_unpacklo_epi64(u[c], u[4 + c]);
    a[2 * c + 1] = _mm256_unpackhi_epi64(u[c], u[4 + c]);
  }
}

// Transposes the 8 x 8 matrix of 32-bit elements whose row i is a[i]:
// afterwards a[c] holds column c.
inline void transpose_8x8_epi32(__m256i a[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(a[2 * i], a[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(a[2 * i], a[2 * i + 1]);
  }
  // u[4h + c]: elements c and 4 + c of rows 4h to 4h + 3.
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm256_unpacklo_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 1] = _mm256_unpackhi_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 2] = _mm256_unpacklo_epi64(t[4 * h + 1], t[4 * h + 3]);
    u[4 * h + 3] = _mm256_unpackhi_epi64(t[4 * h + 1], t[4 * h + 3]);
  }
  for (int c = 0; c < 4; ++c) {
    a[c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x20);
    a[4 + c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x31);
  }
}

// --- Packing -----------------------------------------------------------------

// The rows of one chunk's inputs: row r of each at base + r * stride.
struct chunk_rows_in {
  const std::uint32_t* q;
  const std::uint16_t* s;
  const std::int32_t* z;
  std::size_t q_stride, s_stride, z_stride;
  const std::uint32_t* q_row(int r) const { return q + static_cast<std::size_t>(r) * q_stride; }
  const std::uint16_t* s_row(int r) const { return s + static_cast<std::size_t>(r) * s_stride; }
  const std::int32_t* z_row(int r) const { return z + static_cast<std::size_t>(r) * z_stride; }
};

// Scales at bytes 64g + 2r and zero points at 512 + 64g + 2r.
inline void pack_scales_and_zeros(unsigned char* chunk, const chunk_rows_in& in) {
  for (int r0 = 0; r0 < 32; r0 += 16) {
    // Lane 0 of a[i] is row r0 + i, lane 1 row r0 + 8 + i; after the transpose
    // a[g] is group g of rows r0 to r0 + 15, which are 32 consecutive bytes.
    __m256i a[8];
    for (int i = 0; i < 8; ++i)
      a[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in.s_row(r0 + 8 + i)),
                                 reinterpret_cast<const __m128i*>(in.s_row(r0 + i)));
    transpose_8x8_epi16(a);
    for (int g = 0; g < 8; ++g) store(chunk + 64 * g + 2 * r0, a[g]);

    // Zero points through float, with the short rounding (an int always gives
    // zero or a normal float). Element g of a[i] holds group g of rows r0 + 2i
    // (lower half) and r0 + 2i + 1 (upper half).
    for (int i = 0; i < 8; ++i) {
      const __m256i even = _mm256_castps_si256(_mm256_cvtepi32_ps(load(in.z_row(r0 + 2 * i))));
      const __m256i odd = _mm256_castps_si256(_mm256_cvtepi32_ps(load(in.z_row(r0 + 2 * i + 1))));
      a[i] = interleave_upper(round_upper_short(even), round_upper_short(odd));
    }
    transpose_8x8_epi32(a);
    for (int g = 0; g < 8; ++g) store(chunk + 512 + 64 * g + 2 * r0, a[g]);
  }
}

// Transposes, in each lane, the 8 x 16 bytes of x[0..7] (row p of the matrix
// in x[p]) and stores it as 256 bytes at dst: for each column c of the lanes,
// the 8 bytes of lane 0, then the 8 bytes of lane 1.
inline void transpose_8x16_and_store(const __m256i x[8], unsigned char* dst) {
  // t1[2i], t1[2i + 1]: columns 0-7 and 8-15 of rows 2i and 2i + 1.
  __m256i t1[8];
  for (int i = 0; i < 4; ++i) {
    t1[2 * i] = _mm256_unpacklo_epi8(x[2 * i], x[2 * i + 1]);
    t1[2 * i + 1] = _mm256_unpackhi_epi8(x[2 * i], x[2 * i + 1]);
  }
  // t2[4i + k]: columns 4k to 4k + 3 of rows 4i to 4i + 3.
  __m256i t2[8];
  for (int i = 0; i < 2; ++i) {
    t2[4 * i + 0] = _mm256_unpacklo_epi16(t1[4 * i], t1[4 * i + 2]);
    t2[4 * i + 1] = _mm256_unpackhi_epi16(t1[4 * i], t1[4 * i + 2]);
    t2[4 * i + 2] = _mm256_unpacklo_epi16(t1[4 * i + 1], t1[4 * i + 3]);
    t2[4 * i + 3] = _mm256_unpackhi_epi16(t1[4 * i + 1], t1[4 * i + 3]);
  }
  // Columns 4k, 4k + 1 and 4k + 2, 4k + 3 of all eight rows, each lane's
  // part of a column next to the other lane's after the permute.
  for (int k = 0; k < 4; ++k) {
    const __m256i lo = _mm256_unpacklo_epi32(t2[k], t2[4 + k]);
    const __m256i hi = _mm256_unpackhi_epi32(t2[k], t2[4 + k]);
    store(dst + 64 * k, _mm256_permute4x64_epi64(lo, 0xD8));
    store(dst + 64 * k + 32, _mm256_permute4x64_epi64(hi, 0xD8));
  }
}

// Codes of rows 16h to 16h + 15, 64 columns (8 words per row) at a time. Byte
// k of a row holds columns 2k and 2k + 1 of the block in its low and high
// nibbles. For the pair p of rows (2p, 2p + 1), one exchange of nibbles gives
// e, whose byte k is column 2k (row 2p in the low nibble, row 2p + 1 in the
// high one), and o, the same for column 2k + 1. Lane 0 of x[p] then holds the
// even columns of the first 32 and lane 1 the odd ones; y[p] the same for the
// last 32. Transposing their 8 x 16 bytes per lane gives each column's 8 bytes.
inline void pack_codes(unsigned char* chunk, const chunk_rows_in& in) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  for (int h = 0; h < 2; ++h) {
    for (int wb = 0; wb < 4; ++wb) {
      __m256i x[8], y[8];
      for (int p = 0; p < 8; ++p) {
        const __m256i a = load(in.q_row(16 * h + 2 * p) + 8 * wb);
        const __m256i c = load(in.q_row(16 * h + 2 * p + 1) + 8 * wb);
        const __m256i t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(a, 4), c), low);
        const __m256i e = _mm256_xor_si256(a, _mm256_slli_epi16(t, 4));
        const __m256i o = _mm256_xor_si256(c, t);
        x[p] = _mm256_permute2x128_si256(e, o, 0x20);
        y[p] = _mm256_permute2x128_si256(e, o, 0x31);
      }
      unsigned char* dst = chunk + 1024 + 2048 * h + 512 * wb;
      transpose_8x16_and_store(x, dst);
      transpose_8x16_and_store(y, dst + 256);
    }
  }
}

// --- Decoding a chunk ----------------------------------------------------------

// The widened scales and zero points of a chunk, element 32g + r, and its code
// words rearranged for the row loops.
struct alignas(32) chunk_tables {
  float s[256];
  float z[256];
  // words[h][sel][j]: the eight codes of rows 16h + 8sel to 16h + 8sel + 7 in
  // column j, row 16h + 8sel + i in bits 4i to 4i + 3.
  std::uint32_t words[2][2][256];
};

// The 256 bfloat16 values at `bits` widened to floats.
inline void widen(const unsigned char* bits, float* out) {
  for (int i = 0; i < 32; ++i)
    store(out + 8 * i, _mm256_slli_epi32(_mm256_cvtepu16_epi32(load128(bits + 16 * i)), 16));
}

inline void widen_scales_and_zeros(const unsigned char* chunk, chunk_tables& t) {
  widen(chunk + gorvel::layout::scales_offset, t.s);
  widen(chunk + gorvel::layout::zero_points_offset, t.z);
}

// words[h][sel] in column order. Column j of half h is 8 bytes at
// 1024 + 2048h + 8j: the word of rows 0-7 of the half, then that of rows 8-15.
inline void split_words_in_order(const unsigned char* chunk, chunk_tables& t) {
  for (int h = 0; h < 2; ++h) {
    const unsigned char* half = chunk + 1024 + 2048 * h;
    for (int j = 0; j < 256; j += 8) {
      const __m256 x0 = _mm256_castsi256_ps(load(half + 8 * j));
      const __m256 x1 = _mm256_castsi256_ps(load(half + 8 * j + 32));
      // Lane 0 holds columns j, j + 1, j + 4, j + 5 and lane 1 the others.
      const __m256 lo = _mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 hi = _mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1));
      store(t.words[h][0] + j, _mm256_permute4x64_epi64(_mm256_castps_si256(lo), 0xD8));
      store(t.words[h][1] + j, _mm256_permute4x64_epi64(_mm256_castps_si256(hi), 0xD8));
    }
  }
}

// (float(q) - z) * s for eight codes q given as floats. With `NanZero`, a NaN
// difference (from a NaN zero point) is kept as the result, as the portable
// form keeps it, whatever the scale.
template <bool NanZero>
inline __m256 decode_codes(__m256 q, __m256 z, __m256 s) {
  const __m256 d = _mm256_sub_ps(q, z);
  const __m256 v = _mm256_mul_ps(d, s);
  return NanZero ? _mm256_blendv_ps(v, d, _mm256_cmp_ps(d, d, _CMP_UNORD_Q)) : v;
}

// The same for the eight codes at `shift` of `words`.
template <bool NanZero>
inline __m256 decode8(__m256i words, __m128i shift, __m256 z, __m256 s) {
  const __m256i q = _mm256_and_si256(_mm256_srl_epi32(words, shift), splat(0xF));
  return decode_codes<NanZero>(_mm256_cvtepi32_ps(q), z, s);
}

// Whether any zero point of the chunk is a NaN.
inline bool chunk_has_nan_zero(const unsigned char* chunk) {
  __m256i nan = _mm256_setzero_si256();
  for (int i = 0; i < 16; ++i) {
    const __m256i m = _mm256_and_si256(load(chunk + 512 + 32 * i), _mm256_set1_epi16(0x7FFF));
    nan = _mm256_or_si256(nan, _mm256_cmpgt_epi16(m, _mm256_set1_epi16(0x7F80)));
  }
  return !_mm256_testz_si256(nan, nan);
}

// Whether the short rounding is exact for every value of the chunk and no
// zero point is a NaN. The NaNs that a product gives are quiet and have a zero
// lower half (the scales and zero points are widened bfloat16), so only a
// non-zero subnormal value needs the full rounding. None arises when every
// scale is zero or at least 2^-90 in magnitude and every zero point is zero
// or from 2^-20 up to infinity in magnitude: then float(q) - z is zero, at
// least 2^-27 or infinite in magnitude, and a product that is not zero or NaN
// is at least 2^-117 in magnitude.
inline bool chunk_rounds_short(const unsigned char* chunk) {
  const __m256i magnitude_bits = _mm256_set1_epi16(0x7FFF);
  const __m256i zero = _mm256_setzero_si256();
  // Magnitude patterns just below 2^-90, just below 2^-20, and the first NaN.
  const __m256i below_scales = _mm256_set1_epi16(((127 - 90) << 7) - 1);
  const __m256i below_zeros = _mm256_set1_epi16(((127 - 20) << 7) - 1);
  const __m256i nan = _mm256_set1_epi16(0x7F81);
  __m256i ok = _mm256_set1_epi32(-1);
  for (int i = 0; i < 16; ++i) {
    const __m256i s = _mm256_and_si256(load(chunk + 32 * i), magnitude_bits);
    const __m256i z = _mm256_and_si256(load(chunk + 512 + 32 * i), magnitude_bits);
    const __m256i s_ok =
        _mm256_or_si256(_mm256_cmpgt_epi16(s, below_scales), _mm256_cmpeq_epi16(s, zero));
    const __m256i z_ok = _mm256_or_si256(
        _mm256_and_si256(_mm256_cmpgt_epi16(z, below_zeros), _mm256_cmpgt_epi16(nan, z)),
        _mm256_cmpeq_epi16(z, zero));
    ok = _mm256_and_si256(ok, _mm256_and_si256(s_ok, z_ok));
  }
  return _mm256_movemask_epi8(ok) == -1;
}

// Rows of a chunk's output written past the caches or through them.
template <bool Streamed>
inline void put(float* p, __m256 v) {
  if (Streamed)
    _mm256_stream_ps(p, v);
  else
    _mm256_storeu_ps(p, v);
}

template <bool Streamed>
inline void put(std::uint16_t* p, __m256i v) {
  if (Streamed)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
  else
    store(p, v);
}

// Whether a chunk's output goes past the caches. Its 32 rows lie ld apart, and
// with rows of 4 KiB or more the matrix is large: a plain store would first
// read every output line from memory, for scattered rows at that, and the
// output could not stay in the caches for long anyway. Streaming stores need
// 32-byte alignment, which a matrix with a 256-multiple of columns in an
// aligned buffer has.
template <typename T>
inline bool streams(const T* out, std::size_t ld) {
  return ld * sizeof(T) >= 4096 &&
         (reinterpret_cast<std::uintptr_t>(out) | ld * sizeof(T)) % 32 == 0;
}

// Asks for a share of the next chunk's cache lines while row r of this one is
// written: callers decode the chunks of a tensor in storage order, and the
// 32 rows' worth of stores leave the hardware prefetcher behind. A prefetch
// is only a hint: it never faults and reads nothing the caller sees, so it is
// harmless past the end of the tensor.
inline void prefetch_next_chunk(const unsigned char* chunk, std::size_t r) {
  constexpr std::size_t lines = gorvel::layout::bytes_per_chunk / 64;  // 80
  for (std::size_t i = 3 * r; i < 3 * r + 3 && i < lines; ++i)
    _mm_prefetch(reinterpret_cast<const char*>(chunk + gorvel::layout::bytes_per_chunk + 64 * i),
                 _MM_HINT_T0);
}

template <bool NanZero, bool Streamed>
void decode_chunk_f32(const unsigned char* chunk, float* out, std::size_t ld) {
  chunk_tables t;
  widen_scales_and_zeros(chunk, t);
  split_words_in_order(chunk, t);
  for (int r = 0; r < 32; ++r) {
    const std::uint32_t* words = t.words[r / 16][(r % 16) / 8];
    const __m128i shift = _mm_cvtsi32_si128(4 * (r % 8));
    float* row = out + static_cast<std::size_t>(r) * ld;
    prefetch_next_chunk(chunk, static_cast<std::size_t>(r));
    for (int g = 0; g < 8; ++g) {
      const __m256 s = _mm256_broadcast_ss(t.s + 32 * g + r);
      const __m256 z = _mm256_broadcast_ss(t.z + 32 * g + r);
      for (int j = 32 * g; j < 32 * g + 32; j += 8)
        put<Streamed>(row + j, decode8<NanZero>(load(words + j), shift, z, s));
    }
  }
}

// The bfloat16 decoder works through tables: the 16 values a group of one
// row can take, one per code, computed and rounded once, then looked up for
// its 32 codes with byte shuffles in place of 32 multiplies and roundings.
// Each table entry is computed exactly as the portable form computes every
// weight, so the results are the same bits.

// The table of the group whose widened scale and zero point are s and z:
// entry q is (float(q) - z) * s rounded to bfloat16. `Full` takes the full
// rounding and keeps a NaN difference, for chunks that fail chunk_rounds_short.
// A table from its rounded entries 0-7 (r0) and 8-15 (r1), each bfloat16
// result in the upper half of its element: the low bytes in lane 0, the high
// bytes in lane 1.
inline __m256i make_table(__m256i r0, __m256i r1) {
  // Per lane, the rounded values' low bytes (byte 2 of each element) and high
  // bytes (byte 3): entries 0-3 of r0's lane to bytes 0-3 and 8-11, those of
  // r1's lane to bytes 4-7 and 12-15. Lane 0 then holds the low and high bytes
  // of entries 0-3 and 8-11, lane 1 those of entries 4-7 and 12-15.
  const __m256i pick0 =
      _mm256_setr_epi8(2, 6, 10, 14, -1, -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1, 2, 6, 10, 14, -1,
                       -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1);
  const __m256i pick1 =
      _mm256_setr_epi8(-1, -1, -1, -1, 2, 6, 10, 14, -1, -1, -1, -1, 3, 7, 11, 15, -1, -1, -1, -1,
                       2, 6, 10, 14, -1, -1, -1, -1, 3, 7, 11, 15);
  const __m256i both =
      _mm256_or_si256(_mm256_shuffle_epi8(r0, pick0), _mm256_shuffle_epi8(r1, pick1));
  // Low bytes of entries 0-3, 4-7, 8-11, 12-15, then the high bytes.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  return _mm256_permutevar8x32_epi32(both, order);
}

template <bool Full>
inline __m256i build_table(const float* s, const float* z) {
  const __m256 scale = _mm256_broadcast_ss(s);
  const __m256 zero = _mm256_broadcast_ss(z);
  const __m256 v0 = decode_codes<Full>(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), zero, scale);
  const __m256 v1 = decode_codes<Full>(_mm256_setr_ps(8, 9, 10, 11, 12, 13, 14, 15), zero, scale);
  return make_table(round_upper<Full>(_mm256_castps_si256(v0)),
                    round_upper<Full>(_mm256_castps_si256(v1)));
}

// The codes of one group's 32 columns, for the 16 rows of one half of a
// chunk. Byte k of c[p] holds rows 2p (bits 0-3) and 2p + 1 (bits 4-7) of
// column order[k], with the columns in the order 0-7, 16-23 | 8-15, 24-31, so
// that the unpacking of the looked-up bytes puts the values in order.
inline void group_codes(const unsigned char* columns, __m256i c[8]) {
  // Sixteen bytes at columns + 16m are the codes of columns 2m and 2m + 1.
  auto pair = [columns](int m) { return reinterpret_cast<const __m128i*>(columns + 16 * m); };
  for (int i = 0; i < 4; ++i) {
    c[i] = _mm256_loadu2_m128i(pair(i + 4), pair(i));
    c[i + 4] = _mm256_loadu2_m128i(pair(i + 12), pair(i + 8));
  }
  // Within each lane, the 8 bytes of each of the two columns interleaved, so
  // that 16-bit element p holds row pair p of both; then the transpose.
  const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,
                                              0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  for (int i = 0; i < 8; ++i) c[i] = _mm256_shuffle_epi8(c[i], interleave);
  transpose_8x8_epi16(c);
}

// Looks the 32 codes of `codes` (one per byte, in group_codes's column order)
// up in `t` and writes the 32 values in order at out.
template <bool Streamed>
inline void apply_table(__m256i t, __m256i codes, std::uint16_t* out) {
  const __m256i low = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t, t, 0x00), codes);
  const __m256i high = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t, t, 0x11), codes);
  put<Streamed>(out, _mm256_unpacklo_epi8(low, high));
  put<Streamed>(out + 16, _mm256_unpackhi_epi8(low, high));
}

// The codes are rearranged first; then each row's eight tables are built just
// before its 512 bytes are written, so that the computing and the stores
// stay interleaved and the row goes out in one run (rows written a group at a
// time, 32 rows apart, stream much more slowly).
template <bool Full, bool Streamed>
void decode_chunk_bf16(const unsigned char* chunk, std::uint16_t* out, std::size_t ld) {
  using namespace gorvel::layout;
  alignas(32) float s[groups_per_chunk];
  alignas(32) float z[groups_per_chunk];
  widen(chunk + scales_offset, s);
  widen(chunk + zero_points_offset, z);
  // codes[h][g][p]: row pair p of half h, group g.
  __m256i codes[2][groups_per_chunk_row][8];
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t g = 0; g < groups_per_chunk_row; ++g)
      group_codes(chunk + code_offset(rows_per_half * h, layout::group_size * g), codes[h][g]);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  for (std::size_t r = 0; r < rows_per_chunk; ++r) {
    std::uint16_t* row = out + r * ld;
    prefetch_next_chunk(chunk, r);
    const std::size_t h = r / rows_per_half;
    const std::size_t p = (r % rows_per_half) / 2;
    for (std::size_t g = 0; g < groups_per_chunk_row; ++g) {
      const __m256i table = build_table<Full>(s + group_element(r, g), z + group_element(r, g));
      __m256i c = codes[h][g][p];
      if (r % 2 != 0) c = _mm256_srli_epi16(c, 4);
      apply_table<Streamed>(table, _mm256_and_si256(c, nibble), row + layout::group_size * g);
    }
  }
}

// --- Decoding the unpacked form ------------------------------------------------

// A zero point from which q - z cannot overflow an int for q from 0 to 15.
constexpr std::int32_t lowest_safe_zero = 15 - INT_MAX;

// Whether the short rounding is exact for s * float(d) with any integer d:
// the scale is not subnormal. Then the product is zero, normal, infinite or a
// NaN that is quiet and has a zero lower half, which the short rounding
// leaves as the full one would.
inline bool scale_rounds_short(std::uint16_t s) { return (s & 0x7F80u) != 0 || (s & 0x7Fu) == 0; }

// Bit i set when group i of eight takes the short rounding and has a safe
// zero point.
inline int groups_rounding_short(const std::uint16_t* s, const std::int32_t* z) {
  const __m256i bits = _mm256_cvtepu16_epi32(load128(s));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i subnormal =
      _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(bits, splat(0x7F)), zero),
                          _mm256_cmpeq_epi32(_mm256_and_si256(bits, splat(0x7F80)), zero));
  const __m256i safe = _mm256_cmpgt_epi32(load(z), splat(lowest_safe_zero - 1));
  return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(subnormal, safe)));
}

// The 32 values of one group, rounded, in the upper halves of four vectors:
// out[0] and out[1] hold columns 0-15 (even, odd), out[2] and out[3] columns
// 16-31. Needs a safe zero point.
template <bool Full>
inline void unpacked_group(const std::uint32_t* q, std::uint16_t s, std::int32_t z,
                           __m256i out[4]) {
  const __m256i even_shift = _mm256_setr_epi32(0, 8, 16, 24, 0, 8, 16, 24);
  const __m256i odd_shift = _mm256_setr_epi32(4, 12, 20, 28, 4, 12, 20, 28);
  const __m256i pick = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const __m256 scale =
      _mm256_castsi256_ps(splat(static_cast<int>(static_cast<std::uint32_t>(s) << 16)));
  const __m256i zero = splat(z);
  for (int half = 0; half < 2; ++half) {
    // Words 2half and 2half + 1, each in four lanes.
    const __m256i w = _mm256_permutevar8x32_epi32(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 2 * half))),
        pick);
    const __m256i qe = _mm256_and_si256(_mm256_srlv_epi32(w, even_shift), splat(0xF));
    const __m256i qo = _mm256_and_si256(_mm256_srlv_epi32(w, odd_shift), splat(0xF));
    const __m256 ve = _mm256_mul_ps(scale, _mm256_cvtepi32_ps(_mm256_sub_epi32(qe, zero)));
    const __m256 vo = _mm256_mul_ps(scale, _mm256_cvtepi32_ps(_mm256_sub_epi32(qo, zero)));
    out[2 * half] = round_upper<Full>(_mm256_castps_si256(ve));
    out[2 * half + 1] = round_upper<Full>(_mm256_castps_si256(vo));
  }
}

// The bfloat16 form through a table, as the packed decoder does it: entry q
// is float(s) * float(q - z) rounded, computed as unpacked_group computes
// each weight. Needs a safe zero point.
template <bool Full, bool Streamed>
inline void unpacked_group_bf16(const std::uint32_t* q, std::uint16_t s, std::int32_t z,
                                std::uint16_t* out) {
  const __m256 scale =
      _mm256_castsi256_ps(splat(static_cast<int>(static_cast<std::uint32_t>(s) << 16)));
  const __m256i zero = splat(z);
  const __m256 v0 = _mm256_mul_ps(
      scale, _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), zero)));
  const __m256 v1 = _mm256_mul_ps(
      scale,
      _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15), zero)));
  const __m256i t = make_table(round_upper<Full>(_mm256_castps_si256(v0)),
                               round_upper<Full>(_mm256_castps_si256(v1)));
  // Byte k of the four words holds column 2k in its low nibble and column
  // 2k + 1 in its high one: lane 0 takes the even columns, lane 1 the odd.
  const __m256i bytes = _mm256_broadcastsi128_si256(load128(q));
  const __m256i codes = _mm256_and_si256(
      _mm256_srlv_epi32(bytes, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4)), _mm256_set1_epi8(0x0F));
  const __m256i low = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t, t, 0x00), codes);
  const __m256i high = _mm256_shuffle_epi8(_mm256_permute2x128_si256(t, t, 0x11), codes);
  // a: even columns 0-14 | odd columns 1-15; b: the same for columns 16-31.
  // Each in order: the quarters as even 0-3, odd 0-3 | even 4-7, odd 4-7,
  // then the even and odd values interleaved within each lane.
  const __m256i merge = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1,
                                         8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i a = _mm256_unpacklo_epi8(low, high);
  const __m256i b = _mm256_unpackhi_epi8(low, high);
  put<Streamed>(out, _mm256_shuffle_epi8(_mm256_permute4x64_epi64(a, 0xD8), merge));
  put<Streamed>(out + 16, _mm256_shuffle_epi8(_mm256_permute4x64_epi64(b, 0xD8), merge));
}

template <bool Full, bool Streamed>
inline void unpacked_group_f32(const std::uint32_t* q, std::uint16_t s, std::int32_t z,
                               float* out) {
  __m256i v[4];
  unpacked_group<Full>(q, s, z, v);
  // Even and odd columns back into order, each value's upper half widened.
  const __m256i upper = splat(static_cast<int>(0xFFFF0000u));
  for (int half = 0; half < 2; ++half) {
    const __m256i e = _mm256_and_si256(v[2 * half], upper);
    const __m256i o = _mm256_and_si256(v[2 * half + 1], upper);
    const __m256i a = _mm256_unpacklo_epi32(e, o);  // columns 0-3 | 8-11
    const __m256i b = _mm256_unpackhi_epi32(e, o);  // columns 4-7 | 12-15
    put<Streamed>(out + 16 * half, _mm256_castsi256_ps(_mm256_permute2x128_si256(a, b, 0x20)));
    put<Streamed>(out + 16 * half + 8, _mm256_castsi256_ps(_mm256_permute2x128_si256(a, b, 0x31)));
  }
}

// Calls fast(i) for groups that take the short rounding with a safe zero
// point, full(i) for the other groups with a safe zero point and slow(i) for
// the rest.
template <typename Fast, typename Full, typename Slow>
inline void for_each_group(const std::uint16_t* s, const std::int32_t* z, std::size_t groups,
                           Fast fast, Full full, Slow slow) {
  std::size_t i = 0;
  for (; i + 8 <= groups; i += 8) {
    const int mask = groups_rounding_short(s + i, z + i);
    if (mask == 0xFF) {
      for (std::size_t k = 0; k < 8; ++k) fast(i + k);
      continue;
    }
    for (std::size_t k = 0; k < 8; ++k) {
      if ((mask >> k) & 1)
        fast(i + k);
      else if (z[i + k] >= lowest_safe_zero)
        full(i + k);
      else
        slow(i + k);
    }
  }
  for (; i < groups; ++i) {
    if (z[i] < lowest_safe_zero)
      slow(i);
    else if (scale_rounds_short(s[i]))
      fast(i);
    else
      full(i);
  }
}

// One chunk, with the decoder its scales and zero points call for; streamed
// stores are left unfenced for the caller to fence once.
template <bool Streamed, typename T = float>
void decode_f32(const unsigned char* chunk, T* out, std::size_t ld) {
  if (chunk_has_nan_zero(chunk))
    decode_chunk_f32<true, Streamed>(chunk, out, ld);
  else
    decode_chunk_f32<false, Streamed>(chunk, out, ld);
}

template <bool Streamed, typename T = std::uint16_t>
void decode_bf16(const unsigned char* chunk, T* out, std::size_t ld) {
  if (chunk_rounds_short(chunk))
    decode_chunk_bf16<false, Streamed>(chunk, out, ld);
  else
    decode_chunk_bf16<true, Streamed>(chunk, out, ld);
}

// Calls decode(chunk, dst, cols) for the chunks of a packed matrix in storage
// order, dst being where each chunk's first row starts in the row-major output.
template <typename T, typename Decode>
void for_each_chunk(const unsigned char* packed, std::size_t chunks, std::size_t cols, T* out,
                    Decode decode) {
  using namespace gorvel::layout;
  const std::size_t blocks = cols / cols_per_chunk;
  for (std::size_t k = 0; k < chunks; ++k)
    decode(packed + k * bytes_per_chunk,
           out + k / blocks * rows_per_chunk * cols + k % blocks * cols_per_chunk, cols);
}

}  // namespace

void to_bf16(const float* src, std::uint16_t* dst, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i lo = round_upper_full(load(src + i));
    const __m256i hi = round_upper_full(load(src + i + 8));
    store(dst + i, concat_upper(lo, hi));
  }
  if (i < n) portable::to_bf16(src + i, dst + i, n - i);
}

void pack_row_block(unsigned char* out, const std::uint32_t* qweight, const std::uint16_t* scales,
                    const std::int32_t* zeros, std::size_t cols, std::size_t valid_rows) noexcept {
  const std::size_t words_per_row = cols / 8;
  const std::size_t groups_per_row = cols / layout::group_size;
  const std::size_t chunks = cols / layout::cols_per_chunk;
  if (valid_rows >= layout::rows_per_chunk) {
    for (std::size_t cb = 0; cb < chunks; ++cb) {
      const chunk_rows_in in{qweight + 32 * cb, scales + 8 * cb, zeros + 8 * cb,
                             words_per_row,     groups_per_row,  groups_per_row};
      if (cb + 2 < chunks) {
        // Every row's lines of the chunk after next: 32 rows are too many
        // streams for the hardware prefetcher to follow in time.
        for (int r = 0; r < 32; ++r) {
          const char* q = reinterpret_cast<const char*>(in.q_row(r) + 64);
          _mm_prefetch(q, _MM_HINT_T0);
          _mm_prefetch(q + 64, _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(in.s_row(r) + 16), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(in.z_row(r) + 16), _MM_HINT_T0);
        }
      }
      unsigned char* chunk = out + cb * layout::bytes_per_chunk;
      pack_scales_and_zeros(chunk, in);
      pack_codes(chunk, in);
    }
    return;
  }
  // A block with padding rows goes through a copy of each chunk's rows in
  // which the padding rows are zero, so that they are never read.
  alignas(32) std::uint32_t q[32][32] = {};
  alignas(32) std::uint16_t s[32][8] = {};
  alignas(32) std::int32_t z[32][8] = {};
  const chunk_rows_in in{&q[0][0], &s[0][0], &z[0][0], 32, 8, 8};
  for (std::size_t cb = 0; cb < chunks; ++cb) {
    for (std::size_t r = 0; r < valid_rows; ++r) {
      std::memcpy(q[r], qweight + r * words_per_row + 32 * cb, sizeof q[r]);
      std::memcpy(s[r], scales + r * groups_per_row + 8 * cb, sizeof s[r]);
      std::memcpy(z[r], zeros + r * groups_per_row + 8 * cb, sizeof z[r]);
    }
    unsigned char* chunk = out + cb * layout::bytes_per_chunk;
    pack_scales_and_zeros(chunk, in);
    pack_codes(chunk, in);
  }
}

void dequant_chunk_f32(const unsigned char* chunk, float* out, std::size_t ld) noexcept {
  if (streams(out, ld)) {
    decode_f32<true>(chunk, out, ld);
    _mm_sfence();
  } else {
    decode_f32<false>(chunk, out, ld);
  }
}

void dequant_chunk_bf16(const unsigned char* chunk, std::uint16_t* out, std::size_t ld) noexcept {
  if (streams(out, ld)) {
    decode_bf16<true>(chunk, out, ld);
    _mm_sfence();
  } else {
    decode_bf16<false>(chunk, out, ld);
  }
}

void dequant_packed_f32(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                        float* out, bool streamed) noexcept {
  if (streamed) {
    for_each_chunk(packed, chunks, cols, out, decode_f32<true, float>);
    _mm_sfence();
  } else {
    for_each_chunk(packed, chunks, cols, out, decode_f32<false, float>);
  }
}

void dequant_packed_bf16(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                         std::uint16_t* out, bool streamed) noexcept {
  if (streamed) {
    for_each_chunk(packed, chunks, cols, out, decode_bf16<true, std::uint16_t>);
    _mm_sfence();
  } else {
    for_each_chunk(packed, chunks, cols, out, decode_bf16<false, std::uint16_t>);
  }
}

namespace {

template <bool Streamed>
void unpacked_f32(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                  std::size_t groups, float* out) {
  for_each_group(
      s, z, groups,
      [&](std::size_t i) {
        unpacked_group_f32<false, Streamed>(q + 4 * i, s[i], z[i], out + 32 * i);
      },
      [&](std::size_t i) {
        unpacked_group_f32<true, Streamed>(q + 4 * i, s[i], z[i], out + 32 * i);
      },
      [&](std::size_t i) {
        portable::dequant_unpacked_f32(q + 4 * i, s + i, z + i, 1, out + 32 * i);
      });
}

template <bool Streamed>
void unpacked_bf16(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                   std::size_t groups, std::uint16_t* out) {
  for_each_group(
      s, z, groups,
      [&](std::size_t i) {
        unpacked_group_bf16<false, Streamed>(q + 4 * i, s[i], z[i], out + 32 * i);
      },
      [&](std::size_t i) {
        unpacked_group_bf16<true, Streamed>(q + 4 * i, s[i], z[i], out + 32 * i);
      },
      [&](std::size_t i) {
        portable::dequant_unpacked_bf16(q + 4 * i, s + i, z + i, 1, out + 32 * i);
      });
}

}  // namespace

void dequant_unpacked_bf16(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                           std::size_t groups, std::uint16_t* out, bool streamed) noexcept {
  if (streamed) {
    unpacked_bf16<true>(q, s, z, groups, out);
    _mm_sfence();
  } else {
    unpacked_bf16<false>(q, s, z, groups, out);
  }
}

void dequant_unpacked_f32(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                          std::size_t groups, float* out, bool streamed) noexcept {
  if (streamed) {
    unpacked_f32<true>(q, s, z, groups, out);
    _mm_sfence();
  } else {
    unpacked_f32<false>(q, s, z, groups, out);
  }
}

}  // namespace avx2
}  // namespace gorvel_kernels

// --- AVX-512 forms -------------------------------------------------------------
//
// The packed bfloat16 decoder again, for processors with AVX-512 (F, BW and
// VL): each group's 16 values are computed in one vector and its 32 codes
// looked up with one word permute, in place of the AVX2 form's two vectors
// and byte shuffles. The arithmetic and the rounding are the same
// operations, so the bits are the same. These functions are compiled for
// AVX-512 one by one and run only after the dispatcher has seen it.

#define GORVEL_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

// GCC 12's AVX-512 intrinsics start some results from an undefined vector,
// which its -Wuninitialized and -Wmaybe-uninitialized take for a read of one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace gorvel_kernels {
namespace avx512 {
namespace {

GORVEL_AVX512 inline __m512i splat512(int v) { return _mm512_set1_epi32(v); }

GORVEL_AVX512 inline __m512i round_upper_short(__m512i b) {
  const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(b, 16), splat512(1));
  return _mm512_add_epi32(_mm512_add_epi32(b, splat512(0x7FFF)), odd);
}

GORVEL_AVX512 inline __m512i round_upper_full(__m512i b) {
  const __m512i magnitude = _mm512_and_si512(b, splat512(0x7FFFFFFF));
  const __mmask16 nan = _mm512_cmpgt_epi32_mask(magnitude, splat512(0x7F800000));
  const __mmask16 tiny = _mm512_cmpgt_epi32_mask(splat512(0x00800000), magnitude);
  __m512i r = round_upper_short(b);
  r = _mm512_mask_mov_epi32(r, nan, _mm512_or_si512(b, splat512(0x00400000)));
  return _mm512_mask_mov_epi32(r, tiny, _mm512_and_si512(b, splat512(INT_MIN)));
}

// The 16 values of the group whose widened scale and zero point are at s
// and z, each rounded to bfloat16 in the upper half of element q: word
// 2q + 1 holds the value of code q. As the AVX2 form's table.
template <bool Full>
GORVEL_AVX512 inline __m512i group_values(const float* s, const float* z) {
  const __m512 codes = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512 d = _mm512_sub_ps(codes, _mm512_set1_ps(*z));
  __m512 v = _mm512_mul_ps(d, _mm512_set1_ps(*s));
  if (Full) {
    v = _mm512_mask_mov_ps(v, _mm512_cmp_ps_mask(d, d, _CMP_UNORD_Q), d);
    return round_upper_full(_mm512_castps_si512(v));
  }
  return round_upper_short(_mm512_castps_si512(v));
}

// The float decoder, as the AVX2 form with sixteen columns at a time.
template <bool Streamed>
GORVEL_AVX512 inline void put(float* p, __m512 v) {
  if (Streamed)
    _mm512_stream_ps(p, v);
  else
    _mm512_storeu_ps(p, v);
}

template <bool NanZero, bool Streamed>
GORVEL_AVX512 void decode_chunk_f32(const unsigned char* chunk, float* out, std::size_t ld) {
  avx2::chunk_tables t;
  avx2::widen_scales_and_zeros(chunk, t);
  avx2::split_words_in_order(chunk, t);
  const __m512i nibble = splat512(0xF);
  for (int r = 0; r < 32; ++r) {
    const std::uint32_t* words = t.words[r / 16][(r % 16) / 8];
    const __m128i shift = _mm_cvtsi32_si128(4 * (r % 8));
    float* row = out + static_cast<std::size_t>(r) * ld;
    avx2::prefetch_next_chunk(chunk, static_cast<std::size_t>(r));
    for (int g = 0; g < 8; ++g) {
      const __m512 s = _mm512_set1_ps(t.s[32 * g + r]);
      const __m512 z = _mm512_set1_ps(t.z[32 * g + r]);
      for (int j = 32 * g; j < 32 * g + 32; j += 16) {
        const __m512i q =
            _mm512_and_si512(_mm512_srl_epi32(_mm512_loadu_si512(words + j), shift), nibble);
        const __m512 d = _mm512_sub_ps(_mm512_cvtepi32_ps(q), z);
        __m512 v = _mm512_mul_ps(d, s);
        if (NanZero) v = _mm512_mask_mov_ps(v, _mm512_cmp_ps_mask(d, d, _CMP_UNORD_Q), d);
        put<Streamed>(row + j, v);
      }
    }
  }
}

template <bool Streamed>
GORVEL_AVX512 void decode_f32(const unsigned char* chunk, float* out, std::size_t ld) {
  if (avx2::chunk_has_nan_zero(chunk))
    decode_chunk_f32<true, Streamed>(chunk, out, ld);
  else
    decode_chunk_f32<false, Streamed>(chunk, out, ld);
}

template <bool Streamed>
GORVEL_AVX512 inline void put(std::uint16_t* p, __m512i v) {
  if (Streamed)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
  else
    _mm512_storeu_si512(p, v);
}

// The codes are rearranged as the AVX2 form does, then put in column order;
// each row's codes become word indices into its groups' values.
template <bool Full, bool Streamed>
GORVEL_AVX512 void decode_chunk_bf16(const unsigned char* chunk, std::uint16_t* out,
                                     std::size_t ld) {
  using namespace gorvel::layout;
  alignas(64) float s[groups_per_chunk];
  alignas(64) float z[groups_per_chunk];
  avx2::widen(chunk + scales_offset, s);
  avx2::widen(chunk + zero_points_offset, z);
  // codes[h][p][g]: the 32 bytes of row pair p of half h in group g, in
  // column order, the even row in the low nibbles.
  __m256i codes[2][8][groups_per_chunk_row];
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t g = 0; g < groups_per_chunk_row; ++g) {
      __m256i c[8];
      avx2::group_codes(chunk + code_offset(rows_per_half * h, layout::group_size * g), c);
      // From the columns 0-7, 16-23, 8-15, 24-31 to 0-31.
      for (std::size_t p = 0; p < 8; ++p) codes[h][p][g] = _mm256_permute4x64_epi64(c[p], 0xD8);
    }
  }
  // Index 2q + 1 from a code q in bits 1-4 of a word.
  const __m512i field = _mm512_set1_epi16(0x1E);
  const __m512i one = _mm512_set1_epi16(1);
  for (std::size_t r = 0; r < rows_per_chunk; ++r) {
    std::uint16_t* row = out + r * ld;
    avx2::prefetch_next_chunk(chunk, r);
    const std::size_t h = r / rows_per_half;
    const std::size_t p = (r % rows_per_half) / 2;
    for (std::size_t g = 0; g < groups_per_chunk_row; ++g) {
      const __m512i values = group_values<Full>(s + group_element(r, g), z + group_element(r, g));
      const __m512i bytes = _mm512_cvtepu8_epi16(codes[h][p][g]);
      const __m512i shifted =
          r % 2 == 0 ? _mm512_slli_epi16(bytes, 1) : _mm512_srli_epi16(bytes, 3);
      // (shifted & field) | one
      const __m512i index = _mm512_ternarylogic_epi32(shifted, field, one, 0xEA);
      put<Streamed>(row + layout::group_size * g, _mm512_permutexvar_epi16(index, values));
    }
  }
}

template <bool Streamed>
GORVEL_AVX512 void decode_bf16(const unsigned char* chunk, std::uint16_t* out, std::size_t ld) {
  if (avx2::chunk_rounds_short(chunk))
    decode_chunk_bf16<false, Streamed>(chunk, out, ld);
  else
    decode_chunk_bf16<true, Streamed>(chunk, out, ld);
}

// Whether a chunk's rows, ld apart, take streaming stores: as the AVX2 form
// decides, with the 64-byte alignment that these stores need.
template <typename T>
inline bool streams(const T* out, std::size_t ld) {
  return ld * sizeof(T) >= 4096 &&
         (reinterpret_cast<std::uintptr_t>(out) | ld * sizeof(T)) % 64 == 0;
}

// The AVX2 form's for_each_chunk, compiled for AVX-512 so that the decoders
// it calls are inlined into it.
template <typename T, typename Decode>
GORVEL_AVX512 void decode_matrix(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                                 T* out, Decode decode) {
  using namespace gorvel::layout;
  const std::size_t blocks = cols / cols_per_chunk;
  for (std::size_t k = 0; k < chunks; ++k)
    decode(packed + k * bytes_per_chunk,
           out + k / blocks * rows_per_chunk * cols + k % blocks * cols_per_chunk, cols);
}

}  // namespace

GORVEL_AVX512 void dequant_chunk_f32(const unsigned char* chunk, float* out,
                                     std::size_t ld) noexcept {
  if (streams(out, ld)) {
    decode_f32<true>(chunk, out, ld);
    _mm_sfence();
  } else {
    decode_f32<false>(chunk, out, ld);
  }
}

GORVEL_AVX512 void dequant_chunk_bf16(const unsigned char* chunk, std::uint16_t* out,
                                      std::size_t ld) noexcept {
  if (streams(out, ld)) {
    decode_bf16<true>(chunk, out, ld);
    _mm_sfence();
  } else {
    decode_bf16<false>(chunk, out, ld);
  }
}

GORVEL_AVX512 void dequant_packed_f32(const unsigned char* packed, std::size_t chunks,
                                      std::size_t cols, float* out, bool streamed) noexcept {
  if (streamed) {
    decode_matrix(packed, chunks, cols, out, decode_f32<true>);
    _mm_sfence();
  } else {
    decode_matrix(packed, chunks, cols, out, decode_f32<false>);
  }
}

GORVEL_AVX512 void dequant_packed_bf16(const unsigned char* packed, std::size_t chunks,
                                       std::size_t cols, std::uint16_t* out,
                                       bool streamed) noexcept {
  if (streamed) {
    decode_matrix(packed, chunks, cols, out, decode_bf16<true>);
    _mm_sfence();
  } else {
    decode_matrix(packed, chunks, cols, out, decode_bf16<false>);
  }
}

}  // namespace avx512
}  // namespace gorvel_kernels

#pragma GCC diagnostic pop
