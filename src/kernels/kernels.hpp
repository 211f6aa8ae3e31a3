#pragma once

// The library's hot loops, each in a portable form and, where the processor
// has it, an AVX2 form that gives the same bits; the packed decoders also
// have an AVX-512 form. Callers pass the instruction set to use:
// `best_isa()` picks the fastest one that every kernel has a form for and
// this processor supports, `best_decoding_isa()` the same for the decoders,
// AVX-512 included. A kernel without an AVX-512 form takes isa::avx512 as
// isa::avx2.

#include <cstddef>
#include <cstdint>

#include "gorvel/layout.hpp"

namespace gorvel_kernels {

enum class isa { portable, avx2, avx512 };

// avx512: AVX-512 F, BW and VL, besides AVX2.
bool isa_supported(isa which) noexcept;
isa best_isa() noexcept;
isa best_decoding_isa() noexcept;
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
// output of streaming_threshold() bytes or more, 32-byte aligned (64 for
// isa::avx512), is written with streaming stores, fenced at the end.
//
// With `threads` other than 1 (0: as many as the machine has) the matrix is
// cut into runs of whole row blocks (32 rows), decoded by up to that many
// threads, the caller's among them, and no more than one per
// min_bytes_per_thread of output; the choice of streaming stores is made
// once, on the whole output. A thread the system cannot start leaves its
// share to the others. Every thread is joined before the call returns, and
// the values are the same bits whatever the count.
constexpr std::size_t min_bytes_per_thread = std::size_t{2} << 20;

void dequant_packed_f32(isa which, const unsigned char* packed, std::size_t chunks,
                        std::size_t cols, float* out, unsigned threads = 1) noexcept;
void dequant_packed_bf16(isa which, const unsigned char* packed, std::size_t chunks,
                         std::size_t cols, std::uint16_t* out, unsigned threads = 1) noexcept;

// Decodes `groups` consecutive groups of the unpacked form: group i has the
// four code words q + 4i, scale s[i] and zero point z[i], and yields 32 values
// at out + 32i: float(s) * float(q - z) rounded to bfloat16 (the float form is
// that bfloat16 widened). Large outputs are streamed as for the packed form,
// and `threads` works as there, on runs of whole rows of `row_groups` groups
// (the last row may be short).
void dequant_unpacked_f32(isa which, const std::uint32_t* q, const std::uint16_t* s,
                          const std::int32_t* z, std::size_t groups, float* out,
                          unsigned threads = 1, std::size_t row_groups = 1) noexcept;
void dequant_unpacked_bf16(isa which, const std::uint32_t* q, const std::uint16_t* s,
                           const std::int32_t* z, std::size_t groups, std::uint16_t* out,
                           unsigned threads = 1, std::size_t row_groups = 1) noexcept;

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
// The whole-matrix forms write with streaming stores, fenced at the end,
// when `streamed` says so (the output then 32-byte aligned).
void dequant_packed_f32(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                        float* out, bool streamed) noexcept;
void dequant_packed_bf16(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                         std::uint16_t* out, bool streamed) noexcept;
void dequant_unpacked_f32(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                          std::size_t groups, float* out, bool streamed) noexcept;
void dequant_unpacked_bf16(const std::uint32_t* q, const std::uint16_t* s, const std::int32_t* z,
                           std::size_t groups, std::uint16_t* out, bool streamed) noexcept;
}  // namespace avx2

namespace avx512 {
void dequant_chunk_f32(const unsigned char* chunk, float* out, std::size_t ld) noexcept;
void dequant_chunk_bf16(const unsigned char* chunk, std::uint16_t* out, std::size_t ld) noexcept;
// `streamed` needs a 64-byte aligned output.
void dequant_packed_f32(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                        float* out, bool streamed) noexcept;
void dequant_packed_bf16(const unsigned char* packed, std::size_t chunks, std::size_t cols,
                         std::uint16_t* out, bool streamed) noexcept;
}  // namespace avx512

}  // namespace gorvel_kernels
