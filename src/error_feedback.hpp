#pragma once

// Quantization with error feedback across the columns of each row: each
// weight's rounding error is carried into the row's later columns as the
// inputs' second moment says, so that the layer's output error, not each
// weight's, is made small.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/quantize.hpp"

namespace gorvel_detail {

// The upper triangular factor U (row-major, cols x cols, U^T U the inverse)
// of the second moment `m` (cols x cols, row-major) with a tenth of its mean
// diagonal added to the diagonal; a column whose diagonal is 0 gets 1 there.
// Empty when every diagonal value is 0 (the inputs are all zero: nothing to
// feed). Throws gorvel::error (invalid_argument, naming `tensor_name`) when a
// value is an infinity or a NaN, the matrix is not symmetric, or it is not
// positive semi-definite (its factorization fails).
std::vector<double> feedback_factor(const float* m, std::size_t cols,
                                    const std::string& tensor_name);

// The diagonal of the second moment `m` (cols x cols): the importance of
// each column that the feedback's group search weighs by.
std::vector<float> second_moment_diagonal(const float* m, std::size_t cols);

// Quantizes `rows` rows of `cols` finite weights with error feedback through
// `factor` (from feedback_factor; empty: no feedback). Each group's scale and
// zero point are chosen, when its first column is reached, by the search of
// quantize_groups on the row's current values with `importance` (cols values,
// the second moment's diagonal); each weight then takes the code nearest to
// its current value, and its error, divided by U[j][j], is taken from column
// k > j times U[j][k]. Adds to `sums` the plain error against the original
// weights and the error weighted by `importance`.
void quantize_rows_with_feedback(const float* w, std::size_t rows, std::size_t cols,
                                 const std::vector<double>& factor, const float* importance,
                                 std::uint32_t* q, std::uint16_t* s, std::int32_t* z,
                                 gorvel_kernels::quant_sums& sums);

}  // namespace gorvel_detail
