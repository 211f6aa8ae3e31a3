#pragma once

// The quantizer's hot loops: choosing a bfloat16 scale, an integer zero point
// and 4-bit codes for groups of 32 weights. Like the other kernels, each has a
// portable form and an AVX2 form that gives the same bits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "gorvel/quantize.hpp"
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
// values against the weights and the squared weights, plainly and weighted
// as the search's objective weights them.
struct quant_sums {
  double error = 0;
  double weights = 0;
  double weighted_error = 0;
  double weighted_weights = 0;

  // One group's sums; the weighted ones in the group's own measure, brought
  // to the common one by `norm`.
  void add(double plain_error, double squares, double group_weighted_error, double weighted_squares,
           double norm) noexcept {
    error += plain_error;
    weights += squares;
    weighted_error += norm * group_weighted_error;
    weighted_weights += norm * weighted_squares;
  }
};

// Quantizes `groups` consecutive groups of 32 finite weights at `w`: group i
// gets the code words q + 4i (eight codes a word, least significant nibble
// first), the bfloat16 scale bits s[i] and the zero point z[i]. Adds each
// group's sums to `sums`, group by group.
//
// The objective: without `importance`, each weight's squared error counts by
// its salience (sigma^2 + w^2, sigma^2 the group's mean square); with it, by
// its column's importance: `importance` holds `period` finite values >= 0
// (period a positive multiple of 32, the row length), `w` starts at a row's
// first column, and group i takes importance + (32i mod period).
void quantize_groups(isa which, const float* w, std::size_t groups, std::uint32_t* q,
                     std::uint16_t* s, std::int32_t* z, quant_sums& sums,
                     const float* importance = nullptr, std::size_t period = 0) noexcept;

// The public sums of `sums` (the weight count left to the caller).
inline gorvel::quantization_error error_of(const quant_sums& sums) noexcept {
  gorvel::quantization_error e;
  e.squared_error = sums.error;
  e.squared_weights = sums.weights;
  e.weighted_squared_error = sums.weighted_error;
  e.weighted_squared_weights = sums.weighted_weights;
  return e;
}

// Empty when `importance` is null or holds `cols` finite values >= 0;
// otherwise the message naming `tensor_name` and the first bad column.
std::string bad_importance_message(const float* importance, std::size_t cols,
                                   const std::string& tensor_name);

namespace quant_detail {
struct group_objective;
}

namespace portable {
std::size_t first_non_finite(const float* w, std::size_t n) noexcept;
void bf16_to_floats(const unsigned char* src, std::size_t n, float* dst) noexcept;
void quantize_groups(const float* w, std::size_t groups, std::uint32_t* q, std::uint16_t* s,
                     std::int32_t* z, quant_sums& sums, const float* importance,
                     std::size_t period) noexcept;

// The parts the AVX2 form shares.

// Whether a group with least weight `lo` and greatest `hi` takes the fast
// search (the common case: moderate magnitudes, a spread, a grid near zero).
bool quant_fast_eligible(float lo, float hi) noexcept;

// Quantizes one group that the fast search does not take: constant groups,
// huge or tiny magnitudes, groups far from zero. Adds to `sums` as
// quantize_groups does.
void quantize_group_general(const float* w, const quant_detail::group_objective& o,
                            std::uint32_t* q, std::uint16_t* s, std::int32_t* z,
                            quant_sums& sums) noexcept;
}  // namespace portable

namespace avx2 {
std::size_t first_non_finite(const float* w, std::size_t n) noexcept;
void bf16_to_floats(const unsigned char* src, std::size_t n, float* dst) noexcept;
void quantize_groups(const float* w, std::size_t groups, std::uint32_t* q, std::uint16_t* s,
                     std::int32_t* z, quant_sums& sums, const float* importance,
                     std::size_t period) noexcept;
}  // namespace avx2

}  // namespace gorvel_kernels
