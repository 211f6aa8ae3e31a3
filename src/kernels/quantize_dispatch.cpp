// Chooses between the portable and AVX2 forms of the quantizer's kernels.

#include "kernels/quantize.hpp"

namespace gorvel_kernels {

std::size_t first_non_finite(isa which, const float* w, std::size_t n) noexcept {
  return which == isa::avx2 ? avx2::first_non_finite(w, n) : portable::first_non_finite(w, n);
}

void bf16_to_floats(isa which, const unsigned char* src, std::size_t n, float* dst) noexcept {
  if (which == isa::avx2)
    avx2::bf16_to_floats(src, n, dst);
  else
    portable::bf16_to_floats(src, n, dst);
}

void quantize_groups(isa which, const float* w, std::size_t groups, std::uint32_t* q,
                     std::uint16_t* s, std::int32_t* z, quant_sums& sums) noexcept {
  if (which == isa::avx2)
    avx2::quantize_groups(w, groups, q, s, z, sums);
  else
    portable::quantize_groups(w, groups, q, s, z, sums);
}

}  // namespace gorvel_kernels
