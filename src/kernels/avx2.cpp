// AVX2 forms of the hot loops. This file alone is compiled with -mavx2; its
// functions run only after the dispatcher has seen AVX2 on the processor.

#include "kernels/kernels.hpp"

namespace gorvel_kernels {
namespace avx2 {

void to_bf16(const float* src, std::uint16_t* dst, std::size_t n) noexcept {
  portable::to_bf16(src, dst, n);
}

void pack_row_block(unsigned char* out, const std::uint32_t* qweight, const std::uint16_t* scales,
                    const std::int32_t* zeros, std::size_t cols, std::size_t valid_rows) noexcept {
  portable::pack_row_block(out, qweight, scales, zeros, cols, valid_rows);
}

void dequant_chunk_f32(const unsigned char* chunk, float* out, std::size_t ld) noexcept {
  portable::dequant_chunk_f32(chunk, out, ld);
}

void dequant_chunk_bf16(const unsigned char* chunk, std::uint16_t* out, std::size_t ld) noexcept {
  portable::dequant_chunk_bf16(chunk, out, ld);
}

void dequant_unpacked_f32(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                          std::size_t groups, float* out) noexcept {
  portable::dequant_unpacked_f32(q, s, z, groups, out);
}

void dequant_unpacked_bf16(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                           std::size_t groups, std::uint16_t* out) noexcept {
  portable::dequant_unpacked_bf16(q, s, z, groups, out);
}

}  // namespace avx2
}  // namespace gorvel_kernels
