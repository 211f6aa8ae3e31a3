#pragma once

// Quantizing float weights to the library's unpacked 4-bit form: for each
// group of 32 consecutive columns of a row, one bfloat16 scale s, one integer
// zero point z and 32 codes q in 0..15, read back as
// bfloat16(float(s) * float(q - z)), exactly as the unpacked
// GORV::gorv_dequantize computes it.

#include <cmath>
#include <cstddef>
#include <string>

#include "gorvel/bfloat16.hpp"
#include "gorvel/buffer.hpp"
#include "gorvel/export.hpp"

namespace gorvel {

// How close the read-back weights of a quantization are to the weights.
struct quantization_error {
  double squared_error = 0;    // sum of (read-back - weight)^2
  double squared_weights = 0;  // sum of weight^2
  std::size_t weights = 0;     // how many weights the sums cover

  // RMS of read-back minus weights over RMS of the weights; 0 when every
  // weight is zero (such weights read back exactly).
  double relative_rms() const noexcept {
    return squared_weights > 0 ? std::sqrt(squared_error / squared_weights) : 0.0;
  }

  quantization_error& operator+=(const quantization_error& other) noexcept {
    squared_error += other.squared_error;
    squared_weights += other.squared_weights;
    weights += other.weights;
    return *this;
  }
};

// Quantizes the row-major float matrix `weights` (`rows` x `cols`, cols a
// positive multiple of 32) into the unpacked form that GORV::gorv_dequantize
// and the converter take:
//   codes        rows x cols / 8 words, eight codes a word, least significant
//                nibble first (word k of a row holds columns 8k to 8k + 7);
//   scales       rows x cols / 32 bfloat16 scales, one per group of 32;
//   zero_points  rows x cols / 32 zero points, one per group.
// An empty output buffer is resized; a sized one must already hold exactly
// that many elements (a view of caller memory is written in place).
//
// Per group, the scale and zero point are chosen to make the squared error of
// the read-back values small: eight candidates (the spread max - min divided
// by 14.5, 15, 15.5 and 16, rounded to bfloat16 before anything else uses
// them, each with the two zero points around the one that centres the grid
// on the group) are ranked by their error, and the best one's scale is refit
// by least squares for its codes, rounded to bfloat16 and kept when its exact
// error is lower. The codes are then optimal for the stored scale and zero
// point: each weight gets the code whose read-back value is nearest to it,
// the lower code when two are equally near. Zero points lie in [-256, 256],
// where bfloat16 (the packed form's zero point type) holds every integer
// exactly, so packing loses nothing.
//
// Defined results:
//   - an all-zero group: scale 0, zero point 0, codes 0 (reads back as zeros);
//   - a constant group of value c != 0: scale bfloat16(|c|) (the largest
//     finite bfloat16 when |c| rounds past it), zero point 0 and codes 1 when
//     c > 0, zero point 1 and codes 0 when c < 0; it reads back as
//     bfloat16(c), the nearest value the layout can give. When |c| is below
//     the smallest normal bfloat16 the scale is 0 and the group reads back as
//     zeros;
//   - a group with one large outlier: the spread covers the outlier, which is
//     read back within half a step; the other weights share the remaining
//     steps;
//   - groups whose weights exceed 2^100 in magnitude, whose spread is below
//     2^-100, or whose centre lies more than three spreads from zero take a
//     slower search with the same rules (scales kept between the smallest
//     normal bfloat16 and the largest finite one / 300, so no read-back
//     value overflows; weights beyond that reach are clipped to it).
//
// Failure style: throws std::invalid_argument before anything is written when
// cols is not a positive multiple of 32, rows is 0, the sizes overflow, a
// sized output buffer has the wrong size, or a weight is an infinity or a
// NaN; that message names `tensor_name`, the row and the column of the first
// such weight. Allocation failures throw std::runtime_error as buffer does.
GORVEL_API quantization_error quantize_matrix(const float* weights, std::size_t rows,
                                              std::size_t cols, buffer<unsigned int>& codes,
                                              buffer<rururivo::bfloat16_t>& scales,
                                              buffer<int>& zero_points,
                                              const std::string& tensor_name = "weights");

}  // namespace gorvel
