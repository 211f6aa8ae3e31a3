// Portable forms of the hot loops: the reference that every faster form must
// match bit for bit.

#include <cmath>
#include <cstring>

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
  const std::size_t words_per_row = cols / 8;
  const std::size_t groups_per_row = cols / group_size;
  unsigned char tile[chunk_rows][chunk_cols];
  for (std::size_t cb = 0; cb < cols / chunk_cols; ++cb) {
    unsigned char* chunk = out + cb * chunk_bytes;
    for (std::size_t r = 0; r < chunk_rows; ++r) {
      for (std::size_t g = 0; g < 8; ++g) {
        std::uint16_t scale = 0;
        std::uint16_t zero = 0;
        if (r < valid_rows) {
          const std::size_t e = r * groups_per_row + 8 * cb + g;
          scale = scales[e];
          zero = bfloat16_t(zeros[e]).bits();
        }
        chunk[64 * g + 2 * r] = static_cast<unsigned char>(scale);
        chunk[64 * g + 2 * r + 1] = static_cast<unsigned char>(scale >> 8);
        chunk[512 + 64 * g + 2 * r] = static_cast<unsigned char>(zero);
        chunk[512 + 64 * g + 2 * r + 1] = static_cast<unsigned char>(zero >> 8);
      }
      for (std::size_t w = 0; w < 32; ++w) {
        const std::uint32_t word = r < valid_rows ? qweight[r * words_per_row + 32 * cb + w] : 0;
        for (std::size_t n = 0; n < 8; ++n) tile[r][8 * w + n] = (word >> (4 * n)) & 0xF;
      }
    }
    for (std::size_t h = 0; h < 2; ++h)
      for (std::size_t j = 0; j < chunk_cols; ++j)
        for (std::size_t p = 0; p < 8; ++p)
          chunk[1024 + 2048 * h + 8 * j + p] = static_cast<unsigned char>(
              tile[16 * h + 2 * p][j] | (tile[16 * h + 2 * p + 1][j] << 4));
  }
}

namespace {

// Calls emit(r, j, value) for every weight of a chunk.
template <typename Emit>
inline void decode_chunk(const unsigned char* chunk, Emit emit) {
  for (std::size_t r = 0; r < chunk_rows; ++r) {
    for (std::size_t j = 0; j < chunk_cols; ++j) {
      const std::size_t g = j / group_size;
      std::uint16_t sbits;
      std::uint16_t zbits;
      std::memcpy(&sbits, chunk + 64 * g + 2 * r, 2);
      std::memcpy(&zbits, chunk + 512 + 64 * g + 2 * r, 2);
      const unsigned char byte = chunk[1024 + 2048 * (r / 16) + 8 * j + (r % 16) / 2];
      const unsigned q = (r % 2 == 0) ? (byte & 0xFu) : (byte >> 4);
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
