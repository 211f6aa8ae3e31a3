#pragma once

// The library's hot loops, each in a portable form and, where the processor
// has it, an AVX2 form that gives the same bits. Callers pass the instruction
// set to use; `best_isa()` picks the fastest one this processor supports.

#include <cstddef>
#include <cstdint>

#include "gorvel/layout.hpp"

namespace gorvel_kernels {

enum class isa { portable, avx2 };

bool isa_supported(isa which) noexcept;
isa best_isa() noexcept;
const char* isa_name(isa which) noexcept;

namespace layout = gorvel::layout;

// bfloat16 bits of `n` floats, rounded as bfloat16_t(float) rounds.
void to_bf16(isa which, const float* src, std::uint16_t* dst, std::size_t n) noexcept;

// Packs one block of 32 rows of a matrix with `cols` columns (a positive
// multiple of 256) into cols / 256 chunks of 5120 bytes at `out`. Row r below
// `valid_rows` is read from qweight + r * cols / 8, scales + r * cols / 32 and
// zeros + r * cols / 32; rows from `valid_rows` on are padding (scale 0, zero
// point 0, codes 0) and are not read.
void pack_row_block(isa which, unsigned char* out, const std::uint32_t* qweight,
                    const std::uint16_t* scales, const std::int32_t* zeros, std::size_t cols,
                    std::size_t valid_rows) noexcept;

// Decodes one 5120-byte chunk into 32 rows of 256 values at `out`, row r at
// out + r * ld: (float(q) - z) * s, as float or rounded to bfloat16 bits.
// Wide rows are written with streaming stores, fenced before each call
// returns; a whole matrix goes faster through dequant_packed_*, which fences
// once.
void dequant_chunk_f32(isa which, const unsigned char* chunk, float* out, std::size_t ld) noexcept;
void dequant_chunk_bf16(isa which, const unsigned char* chunk, std::uint16_t* out,
                        std::size_t ld) noexcept;

// The output size, in bytes, from which a whole matrix's decoders write
// with streaming stores: the last-level cache's size as the processor
// reports it, kept within 8 to 32 MiB (virtual machines report sizes far
// from what one core can use; 32 MiB when nothing is reported). Below it the
// output is written through the caches, where the caller finds it next.
std::size_t streaming_threshold() noexcept;

// Decodes the `chunks` chunks of a packed matrix of `cols` columns (a
// positive multiple of 256, `chunks` a multiple of cols / 256) into the
// row-major matrix at `out`, as dequant_chunk_* would chunk by chunk. An
// output of streaming_threshold() bytes or more, 32-byte aligned, is written
// with streaming stores, fenced once at the end.
void dequant_packed_f32(isa which, const unsigned char* packed, std::size_t chunks,
                        std::size_t cols, float* out) noexcept;
void dequant_packed_bf16(isa which, const unsigned char* packed, std::size_t chunks,
                         std::size_t cols, std::uint16_t* out) noexcept;

// Decodes `groups` consecutive groups of the unpacked form: group i has the
// four code words q + 4i, scale s[i] and zero point z[i], and yields 32 values
// at out + 32i: float(s) * float(q - z) rounded to bfloat16 (the float form is
// that bfloat16 widened). Large outputs are streamed as for the packed form.
void dequant_unpacked_f32(isa which, const std::uint32_t* q, const std::uint16_t* s,
                          const std::int32_t* z, std::size_t groups, float* out) noexcept;
void dequant_unpacked_bf16(isa which, const std::uint32_t* q, const std::uint16_t* s,
                           const std::int32_t* z, std::size_t groups, std::uint16_t* out) noexcept;

namespace portable {
void to_bf16(const float* src, std::uint16_t* dst, std::size_t n) noexcept;
void pack_row_block(unsigned char* out, const std::uint32_t* qweight, const std::uint16_t* scales,
                    const std::int32_t* zeros, std::size_t cols, std::size_t valid_rows) noexcept;
void dequant_chunk_f32(const unsigned char* chunk, float* out, std::size_t ld) noexcept;
void dequant_chunk_bf16(const unsigned char* chunk, std::uint16_t* out, std::size_t ld) noexcept;
void dequant_packed_f32(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                        float* out) noexcept;
void dequant_packed_bf16(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                         std::uint16_t* out) noexcept;
void dequant_unpacked_f32(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                          std::size_t groups, float* out) noexcept;
void dequant_unpacked_bf16(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                           std::size_t groups, std::uint16_t* out) noexcept;
}  // namespace portable

namespace avx2 {
void to_bf16(const float* src, std::uint16_t* dst, std::size_t n) noexcept;
void pack_row_block(unsigned char* out, const std::uint32_t* qweight, const std::uint16_t* scales,
                    const std::int32_t* zeros, std::size_t cols, std::size_t valid_rows) noexcept;
void dequant_chunk_f32(const unsigned char* chunk, float* out, std::size_t ld) noexcept;
void dequant_chunk_bf16(const unsigned char* chunk, std::uint16_t* out, std::size_t ld) noexcept;
void dequant_packed_f32(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                        float* out) noexcept;
void dequant_packed_bf16(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                         std::uint16_t* out) noexcept;
void dequant_unpacked_f32(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                          std::size_t groups, float* out) noexcept;
void dequant_unpacked_bf16(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                           std::size_t groups, std::uint16_t* out) noexcept;
}  // namespace avx2

}  // namespace gorvel_kernels
