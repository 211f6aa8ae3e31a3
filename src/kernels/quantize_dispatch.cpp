// Chooses between the portable and AVX2 forms of the quantizer's kernels.

#include "kernels/quantize.hpp"

#include <cmath>
#include <cstdio>

namespace gorvel_kernels {

// The portable form looks only at the exponent bits, and returns n when no value is infinite or
// NaN, so compare the result with n before using it as an index.
std::size_t first_non_finite(isa which, const float* w, std::size_t n) noexcept {
  return which == isa::avx2 ? avx2::first_non_finite(w, n) : portable::first_non_finite(w, n);
}

void bf16_to_floats(isa which, const unsigned char* src, std::size_t n, float* dst) noexcept {
  if (which == isa::avx2)
    avx2::bf16_to_floats(src, n, dst);
  else
    portable::bf16_to_floats(src, n, dst);
}

std::string bad_importance_message(const float* importance, std::size_t cols,
                                   const std::string& tensor_name) {
  // Null means no importance was given, which is valid: the empty string stands for no problem.
  if (importance == nullptr) return {};
  for (std::size_t j = 0; j < cols; ++j) {
    // NaN and infinity fail the first test; -0.0 passes both, since it compares equal to 0.
    if (std::isfinite(importance[j]) && importance[j] >= 0.0f) continue;
    char value[32];
    // The longest %g results, such as -3.40282e+38 with 12 characters, fit well within 32 bytes.
    std::snprintf(value, sizeof value, "%g", static_cast<double>(importance[j]));
    return "Bad importance for " + tensor_name + " at column " + std::to_string(j) + ": " + value +
           " (want a finite value >= 0)";
  }
  return {};
}

void quantize_groups(isa which, const float* w, std::size_t groups, std::uint32_t* q,
                     std::uint16_t* s, std::int32_t* z, quant_sums& sums, const float* importance,
                     std::size_t period) noexcept {
  if (which == isa::avx2)
    avx2::quantize_groups(w, groups, q, s, z, sums, importance, period);
  else
    portable::quantize_groups(w, groups, q, s, z, sums, importance, period);
}

}  // namespace gorvel_kernels
