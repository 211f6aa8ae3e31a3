#include "gorvel/quantize.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kernels/kernels.hpp"
#include "kernels/quantize.hpp"

namespace gorvel {

namespace {

namespace kernels = gorvel_kernels;

std::string float_text(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
  return text;
}

// Sizes an output buffer as the library's operations do: an empty one is
// resized, a sized one must hold `count` elements. Only checks when `apply`
// is false.
template <typename T>
void size_output(buffer<T>& out, std::size_t count, const char* what, bool apply) {
  if (out.size() == 0 && out.bdata() == nullptr) {
    if (apply) out.resize(count);
    return;
  }
  if (out.size() != count || out.bytes::size() != count * sizeof(T))
    throw std::invalid_argument(std::string("quantize_matrix: ") + what + " holds " +
                                std::to_string(out.size()) + " elements, not the " +
                                std::to_string(count) + " that the matrix needs");
}

}  // namespace

quantization_error quantize_matrix(const float* weights, std::size_t rows, std::size_t cols,
                                   buffer<unsigned int>& codes,
                                   buffer<rururivo::bfloat16_t>& scales, buffer<int>& zero_points,
                                   const std::string& tensor_name) {
  if (cols == 0 || cols % kernels::group_size != 0)
    throw std::invalid_argument("quantize_matrix: cols must be a positive multiple of 32, not " +
                                std::to_string(cols) + " (" + tensor_name + ")");
  if (rows == 0)
    throw std::invalid_argument("quantize_matrix: rows must be positive (" + tensor_name + ")");
  if (rows > SIZE_MAX / 4 / cols)
    throw std::invalid_argument("quantize_matrix: " + std::to_string(rows) + " x " +
                                std::to_string(cols) + " weights overflow the sizes (" +
                                tensor_name + ")");
  if (weights == nullptr)
    throw std::invalid_argument("quantize_matrix: no weights given (" + tensor_name + ")");
  const std::size_t n = rows * cols;
  const std::size_t groups = n / kernels::group_size;
  size_output(codes, n / 8, "codes", false);
  size_output(scales, groups, "scales", false);
  size_output(zero_points, groups, "zero_points", false);

  const kernels::isa isa = kernels::best_isa();
  const std::size_t bad = kernels::first_non_finite(isa, weights, n);
  if (bad != n)
    throw std::invalid_argument("Non-finite weight in " + tensor_name + " at row " +
                                std::to_string(bad / cols) + ", column " +
                                std::to_string(bad % cols) + ": " + float_text(weights[bad]));

  size_output(codes, n / 8, "codes", true);
  size_output(scales, groups, "scales", true);
  size_output(zero_points, groups, "zero_points", true);
  kernels::quant_sums sums;
  kernels::quantize_groups(isa, weights, groups, codes.data(),
                           reinterpret_cast<std::uint16_t*>(scales.data()), zero_points.data(),
                           sums);
  quantization_error result;
  result.squared_error = sums.error;
  result.squared_weights = sums.weights;
  result.weights = n;
  return result;
}

}  // namespace gorvel
