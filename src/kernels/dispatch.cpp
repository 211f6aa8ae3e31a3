// Chooses between the portable and AVX2 forms of each kernel at run time, so
// the shipped library runs on any x86-64 processor.

#include "kernels/kernels.hpp"

#include <unistd.h>

#include <algorithm>

namespace gorvel_kernels {

bool isa_supported(isa which) noexcept {
  switch (which) {
    case isa::portable:
      return true;
    case isa::avx2:
#if defined(__x86_64__) || defined(__i386__)
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
  }
  return false;
}

isa best_isa() noexcept { return isa_supported(isa::avx2) ? isa::avx2 : isa::portable; }

const char* isa_name(isa which) noexcept { return which == isa::avx2 ? "avx2" : "portable"; }

std::size_t streaming_threshold() noexcept {
  constexpr std::size_t least = std::size_t{8} << 20;
  constexpr std::size_t most = std::size_t{32} << 20;
  const long reported = ::sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (reported <= 0) return most;
  return std::clamp(static_cast<std::size_t>(reported), least, most);
}

#define GORVEL_DISPATCH(call) \
  do {                        \
    if (which == isa::avx2) { \
      avx2::call;             \
    } else {                  \
      portable::call;         \
    }                         \
  } while (0)

void to_bf16(isa which, const float* src, std::uint16_t* dst, std::size_t n) noexcept {
  GORVEL_DISPATCH(to_bf16(src, dst, n));
}

void pack_row_block(isa which, unsigned char* out, const std::uint32_t* qweight,
                    const std::uint16_t* scales, const std::int32_t* zeros, std::size_t cols,
                    std::size_t valid_rows) noexcept {
  GORVEL_DISPATCH(pack_row_block(out, qweight, scales, zeros, cols, valid_rows));
}

void dequant_chunk_f32(isa which, const unsigned char* chunk, float* out, std::size_t ld) noexcept {
  GORVEL_DISPATCH(dequant_chunk_f32(chunk, out, ld));
}

void dequant_chunk_bf16(isa which, const unsigned char* chunk, std::uint16_t* out,
                        std::size_t ld) noexcept {
  GORVEL_DISPATCH(dequant_chunk_bf16(chunk, out, ld));
}

void dequant_packed_f32(isa which, const unsigned char* packed, std::size_t chunks,
                        std::size_t cols, float* out) noexcept {
  GORVEL_DISPATCH(dequant_packed_f32(packed, chunks, cols, out));
}

void dequant_packed_bf16(isa which, const unsigned char* packed, std::size_t chunks,
                         std::size_t cols, std::uint16_t* out) noexcept {
  GORVEL_DISPATCH(dequant_packed_bf16(packed, chunks, cols, out));
}

void dequant_unpacked_f32(isa which, const std::uint32_t* q, const std::uint16_t* s,
                          const std::int32_t* z, std::size_t groups, float* out) noexcept {
  GORVEL_DISPATCH(dequant_unpacked_f32(q, s, z, groups, out));
}

void dequant_unpacked_bf16(isa which, const std::uint32_t* q, const std::uint16_t* s,
                           const std::int32_t* z, std::size_t groups, std::uint16_t* out) noexcept {
  GORVEL_DISPATCH(dequant_unpacked_bf16(q, s, z, groups, out));
}

}  // namespace gorvel_kernels
