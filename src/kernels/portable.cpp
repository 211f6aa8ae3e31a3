// Portable forms of the hot loops: the reference that every faster form must
// match bit for bit.

#include <cmath>

#include "gorvel/bfloat16.hpp"
#include "kernels/kernels.hpp"

namespace gorvel_kernels {
namespace portable {
namespace {

using rururivo::bfloat16_t;

inline float widen(std::uint16_t bits) { return float(bfloat16_t::from_bits(bits)); }
inline std::uint16_t round(float v) { return bfloat16_t(v).bits(); }

}  // namespace

void to_bf16(const float* src, std::uint16_t* dst, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) dst[i] = round(src[i]);
}

void pack_row_block(unsigned char* out, const std::uint32_t* qweight, const std::uint16_t* scales,
                    const std::int32_t* zeros, std::size_t cols, std::size_t valid_rows) noexcept {
  using namespace gorvel::layout;
  const std::size_t words_per_row = cols / 8;
  const std::size_t groups_per_row = cols / layout::group_size;
  unsigned char tile[rows_per_chunk][cols_per_chunk];
  for (std::size_t cb = 0; cb < cols / cols_per_chunk; ++cb) {
    unsigned char* chunk = out + cb * bytes_per_chunk;
    for (std::size_t r = 0; r < rows_per_chunk; ++r) {
      for (std::size_t g = 0; g < groups_per_chunk_row; ++g) {
        std::uint16_t scale = 0;
        std::uint16_t zero = 0;
        if (r < valid_rows) {
          const std::size_t e = r * groups_per_row + groups_per_chunk_row * cb + g;
          scale = scales[e];
          zero = bfloat16_t(zeros[e]).bits();
        }
        chunk[scale_offset(r, g)] = static_cast<unsigned char>(scale);
        chunk[scale_offset(r, g) + 1] = static_cast<unsigned char>(scale >> 8);
        chunk[zero_point_offset(r, g)] = static_cast<unsigned char>(zero);
        chunk[zero_point_offset(r, g) + 1] = static_cast<unsigned char>(zero >> 8);
      }
      for (std::size_t w = 0; w < cols_per_chunk / 8; ++w) {
        const std::uint32_t word =
            r < valid_rows ? qweight[r * words_per_row + cols_per_chunk / 8 * cb + w] : 0;
        for (std::size_t n = 0; n < 8; ++n) tile[r][8 * w + n] = (word >> (4 * n)) & 0xF;
      }
    }
    // Two rows per byte: the even row in the bits code_shift gives it, the odd
    // row above it.
    for (std::size_t r = 0; r < rows_per_chunk; r += 2)
      for (std::size_t j = 0; j < cols_per_chunk; ++j)
        chunk[code_offset(r, j)] = static_cast<unsigned char>(tile[r][j] << code_shift(r) |
                                                              tile[r + 1][j] << code_shift(r + 1));
  }
}

namespace {

// Calls emit(r, j, value) for every weight of a chunk.
template <typename Emit>
inline void decode_chunk(const unsigned char* chunk, Emit emit) {
  using namespace gorvel::layout;
  for (std::size_t r = 0; r < rows_per_chunk; ++r) {
    for (std::size_t j = 0; j < cols_per_chunk; ++j) {
      const std::size_t g = j / layout::group_size;
      const std::uint16_t sbits = static_cast<std::uint16_t>(chunk[scale_offset(r, g)] |
                                                             chunk[scale_offset(r, g) + 1] << 8);
      const std::uint16_t zbits = static_cast<std::uint16_t>(
          chunk[zero_point_offset(r, g)] | chunk[zero_point_offset(r, g) + 1] << 8);
      const unsigned q = (chunk[code_offset(r, j)] >> code_shift(r)) & 0xFu;
      // A NaN zero point gives its own NaN (quieted by the subtraction): when
      // the scale is a NaN as well, which of the two a product returns would
      // otherwise be up to the compiler's choice of operand order.
      const float d = float(q) - widen(zbits);
      emit(r, j, std::isnan(d) ? d : d * widen(sbits));
    }
  }
}

}  // namespace

void dequant_chunk_f32(const unsigned char* chunk, float* out, std::size_t ld) noexcept {
  decode_chunk(chunk, [&](std::size_t r, std::size_t j, float v) { out[r * ld + j] = v; });
}

void dequant_chunk_bf16(const unsigned char* chunk, std::uint16_t* out, std::size_t ld) noexcept {
  decode_chunk(chunk, [&](std::size_t r, std::size_t j, float v) { out[r * ld + j] = round(v); });
}

void dequant_packed_f32(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                        float* out) noexcept {
  using namespace gorvel::layout;
  const std::size_t blocks = cols / cols_per_chunk;
  for (std::size_t k = 0; k < chunks; ++k)
    dequant_chunk_f32(packed + k * bytes_per_chunk,
                      out + k / blocks * rows_per_chunk * cols + k % blocks * cols_per_chunk, cols);
}

void dequant_packed_bf16(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                         std::uint16_t* out) noexcept {
  using namespace gorvel::layout;
  const std::size_t blocks = cols / cols_per_chunk;
  for (std::size_t k = 0; k < chunks; ++k)
    dequant_chunk_bf16(packed + k * bytes_per_chunk,
                       out + k / blocks * rows_per_chunk * cols + k % blocks * cols_per_chunk,
                       cols);
}

void dequant_unpacked_bf16(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                           std::size_t groups, std::uint16_t* out) noexcept {
  for (std::size_t i = 0; i < groups; ++i) {
    const float scale = widen(s[i]);
    for (std::size_t w = 0; w < 4; ++w) {
      const std::uint32_t word = q[4 * i + w];
      for (std::size_t n = 0; n < 8; ++n) {
        const int code = static_cast<int>((word >> (4 * n)) & 0xFu);
        // The difference is taken in 64 bits so that no zero point overflows it;
        // every int difference converts to the same float either way.
        const auto diff = static_cast<std::int64_t>(code) - z[i];
        out[32 * i + 8 * w + n] = round(scale * static_cast<float>(diff));
      }
    }
  }
}

void dequant_unpacked_f32(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                          std::size_t groups, float* out) noexcept {
  std::uint16_t tmp[32];
  for (std::size_t i = 0; i < groups; ++i) {
    dequant_unpacked_bf16(q + 4 * i, s + i, z + i, 1, tmp);
    for (std::size_t k = 0; k < 32; ++k) out[32 * i + k] = widen(tmp[k]);
  }
}

}  // namespace portable
}  // namespace gorvel_kernels
