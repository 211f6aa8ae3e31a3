#pragma once

// The quantizer's hot loops: choosing a bfloat16 scale, an integer zero point
// and 4-bit codes for groups of 32 weights. Like the other kernels, each has a
// portable form and an AVX2 form that gives the same bits.

#include <cstddef>
#include <cstdint>

#include "kernels/kernels.hpp"

namespace gorvel_kernels {

// Zero points stay within +-256, where bfloat16 (the packed form's type for
// them) holds every integer exactly.
constexpr std::int32_t max_zero_point = 256;

// The index of the first weight of `n` that is an infinity or a NaN; `n`
// when every weight is finite.
std::size_t first_non_finite(isa which, const float* w, std::size_t n) noexcept;

// The floats of `n` bfloat16 values stored little-endian at `src` (their
// bits shifted up by 16), written at `dst`.
void bf16_to_floats(isa which, const unsigned char* src, std::size_t n, float* dst) noexcept;

// Running totals of a quantization: the squared error of the read-back
// values against the weights, and the squared weights.
struct quant_sums {
  double error = 0;
  double weights = 0;
};

// Quantizes `groups` consecutive groups of 32 finite weights at `w`: group i
// gets the code words q + 4i (eight codes a word, least significant nibble
// first), the bfloat16 scale bits s[i] and the zero point z[i]. Adds each
// group's squared error and squared weights to `sums`, group by group.
void quantize_groups(isa which, const float* w, std::size_t groups, std::uint32_t* q,
                     std::uint16_t* s, std::int32_t* z, quant_sums& sums) noexcept;

namespace portable {
std::size_t first_non_finite(const float* w, std::size_t n) noexcept;
void bf16_to_floats(const unsigned char* src, std::size_t n, float* dst) noexcept;
void quantize_groups(const float* w, std::size_t groups, std::uint32_t* q, std::uint16_t* s,
                     std::int32_t* z, quant_sums& sums) noexcept;

// The parts the AVX2 form shares.

// Whether a group with least weight `lo` and greatest `hi` takes the fast
// search (the common case: moderate magnitudes, a spread, a grid near zero).
bool quant_fast_eligible(float lo, float hi) noexcept;

// Quantizes one group that the fast search does not take: constant groups,
// huge or tiny magnitudes, groups far from zero. Adds to `sums` as
// quantize_groups does.
void quantize_group_general(const float* w, std::uint32_t* q, std::uint16_t* s, std::int32_t* z,
                            quant_sums& sums) noexcept;
}  // namespace portable

namespace avx2 {
std::size_t first_non_finite(const float* w, std::size_t n) noexcept;
void bf16_to_floats(const unsigned char* src, std::size_t n, float* dst) noexcept;
void quantize_groups(const float* w, std::size_t groups, std::uint32_t* q, std::uint16_t* s,
                     std::int32_t* z, quant_sums& sums) noexcept;
}  // namespace avx2

}  // namespace gorvel_kernels
