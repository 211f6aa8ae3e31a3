#pragma once

// Checks the packing and dequantization targets share: every instruction set
// this processor has, and packed chunks decoded one at a time against the
// whole-matrix outputs of the library.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "kernels/kernels.hpp"

namespace fuzz_support {

namespace kernels = gorvel_kernels;

inline std::vector<kernels::isa> isas() {
  std::vector<kernels::isa> all = {kernels::isa::portable};
  if (kernels::isa_supported(kernels::isa::avx2)) all.push_back(kernels::isa::avx2);
  if (kernels::isa_supported(kernels::isa::avx512)) all.push_back(kernels::isa::avx512);
  return all;
}

// Each of the `chunks` 5120-byte chunks at `packed`, decoded by every
// instruction set's chunk kernels, equals its 32 x 256 tile of the row-major
// outputs `bf16` and `f32` of `cols` columns.
inline void require_chunks_match(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                                 const std::uint16_t* bf16, const float* f32) {
  constexpr std::size_t rows = 32, width = 256, chunk_bytes = 5120;
  for (const auto isa : isas()) {
    std::vector<std::uint16_t> tb(rows * width);
    std::vector<float> tf(rows * width);
    for (std::size_t k = 0; k < chunks; ++k) {
      const unsigned char* chunk = packed + k * chunk_bytes;
      kernels::dequant_chunk_bf16(isa, chunk, tb.data(), width);
      kernels::dequant_chunk_f32(isa, chunk, tf.data(), width);
      const std::size_t row0 = k / (cols / width) * rows;
      const std::size_t col0 = k % (cols / width) * width;
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t at = (row0 + r) * cols + col0;
        FUZZ_REQUIRE(std::memcmp(tb.data() + r * width, bf16 + at, width * 2) == 0);
        FUZZ_REQUIRE(std::memcmp(tf.data() + r * width, f32 + at, width * 4) == 0);
      }
    }
  }
}

}  // namespace fuzz_support
