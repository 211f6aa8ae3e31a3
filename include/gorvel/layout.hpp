#pragma once

// The packed 4-bit weight layout ("GORV" tensors), defined here once: the
// constants and the byte map of one chunk. Everything in the library that
// packs, decodes or sizes a packed tensor takes its numbers from this header;
// doc/format.md describes the same layout in prose, with a worked tile.
//
// A packed matrix of `rows` x `cols` 4-bit codes (`rows` padded to a multiple
// of 32, `cols` a positive multiple of 256) is a sequence of chunks, each
// covering 32 rows by 256 columns and 5120 bytes long. Chunk (rb, cb), for
// rows 32 rb to 32 rb + 31 and columns 256 cb to 256 cb + 255, is chunk number
// rb x (cols / 256) + cb: the chunks of one 32-row block follow each other
// left to right, then the next row block begins.
//
// Inside a chunk, r is the local row (0-31), j the local column (0-255) and
// g = j / 32 the local group (0-7): one bfloat16 scale and one bfloat16 zero
// point serve the 32 codes of group g of row r, which stand for the weights
// (q - zero point) x scale.
//
//   bytes    0-511   256 scales, little-endian bfloat16; element 32g + r
//   bytes  512-1023  256 zero points, the same order
//   bytes 1024-3071  codes of local rows 0-15: 8 bytes per local column j,
//                    byte 8j + p holding row 2p (bits 0-3) and row 2p + 1
//                    (bits 4-7)
//   bytes 3072-5119  codes of local rows 16-31, the same way
//
// Everything here but metadata_block is constexpr and never fails; arguments
// out of range give offsets out of range, so callers pass r < 32, j < 256,
// g < 8.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace gorvel {
namespace layout {

// --- Constants ---------------------------------------------------------------

// Rows of a matrix per chunk.
inline constexpr std::size_t rows_per_chunk = 32;
// Columns of a matrix per chunk.
inline constexpr std::size_t cols_per_chunk = 256;
// Weights (4-bit codes) per chunk.
inline constexpr std::size_t weights_per_chunk = rows_per_chunk * cols_per_chunk;
// Consecutive weights of one row that share a scale and a zero point.
inline constexpr std::size_t group_size = 32;
// Groups of one row of a chunk.
inline constexpr std::size_t groups_per_chunk_row = cols_per_chunk / group_size;
// Scales (and zero points) per chunk: one per group of each row.
inline constexpr std::size_t groups_per_chunk = rows_per_chunk * groups_per_chunk_row;
// Rows whose codes share one half of the code area ("row_parallel_size").
inline constexpr std::size_t rows_per_half = 16;

// Where the three areas of a chunk start, and how long each is.
inline constexpr std::size_t scales_offset = 0;
inline constexpr std::size_t zero_points_offset = scales_offset + 2 * groups_per_chunk;  // 512
inline constexpr std::size_t codes_offset = zero_points_offset + 2 * groups_per_chunk;   // 1024
// Bytes of one half of the code area (the codes of 16 rows).
inline constexpr std::size_t half_bytes = rows_per_half * cols_per_chunk / 2;  // 2048
// Bytes of one column's codes within a half (two rows per byte).
inline constexpr std::size_t column_bytes = rows_per_half / 2;  // 8
// Bytes per chunk: 256 scales, 256 zero points and 8192 codes of 4 bits.
inline constexpr std::size_t bytes_per_chunk = codes_offset + weights_per_chunk / 2;  // 5120

static_assert(bytes_per_chunk == 5120, "a chunk is 5120 bytes");
static_assert(bytes_per_chunk * 8 == weights_per_chunk * 5, "5 bits per weight");

// --- Byte map of one chunk ---------------------------------------------------

// The index of the scale (and zero point) of local row r, local group g among
// the chunk's 256: the 32 rows of group 0 come first, then group 1, ...
constexpr std::size_t group_element(std::size_t r, std::size_t g) { return rows_per_chunk * g + r; }

// The first of the two little-endian bytes of the scale of row r, group g.
constexpr std::size_t scale_offset(std::size_t r, std::size_t g) {
  return scales_offset + 2 * group_element(r, g);
}

// The first of the two little-endian bytes of the zero point of row r, group g.
constexpr std::size_t zero_point_offset(std::size_t r, std::size_t g) {
  return zero_points_offset + 2 * group_element(r, g);
}

// The byte that holds the code of local row r, local column j.
constexpr std::size_t code_offset(std::size_t r, std::size_t j) {
  return codes_offset + half_bytes * (r / rows_per_half) + column_bytes * j +
         (r % rows_per_half) / 2;
}

// The lowest bit of that code within its byte: 0 for even rows, 4 for odd ones.
constexpr unsigned code_shift(std::size_t r) { return r % 2 == 0 ? 0u : 4u; }

// --- Packed tensors ----------------------------------------------------------

// The number of the chunk that holds row block rb, column block cb of a
// matrix of `cols` columns; its first byte is bytes_per_chunk times that.
constexpr std::size_t chunk_index(std::size_t rb, std::size_t cb, std::size_t cols) {
  return rb * (cols / cols_per_chunk) + cb;
}

// `rows` rounded up to a whole number of row blocks (`rows` + 31 fits in
// size_t).
constexpr std::size_t padded_rows(std::size_t rows) {
  return (rows + rows_per_chunk - 1) / rows_per_chunk * rows_per_chunk;
}

// The byte size of a packed tensor of `weights` codes: 5 bits per weight,
// rounded down (whole chunks give whole bytes). The caller keeps
// `weights` x 5 within size_t.
constexpr std::size_t packed_bytes(std::size_t weights) { return weights * 5 / 8; }

// --- The model file's header -------------------------------------------------

// The "__metadata__" block of every converted model file's header: the
// constants above under the names its readers look for, with both value
// types "bf16". Never fails beyond memory allocation.
inline nlohmann::json metadata_block() {
  return {
      {"row_parallel_size", static_cast<std::int64_t>(rows_per_half)},
      {"row_chunk_size", static_cast<std::int64_t>(rows_per_chunk)},
      {"col_chunk_size", static_cast<std::int64_t>(cols_per_chunk)},
      {"group_size", static_cast<std::int64_t>(group_size)},
      {"scale_type", "bf16"},
      {"zero_point_type", "bf16"},
  };
}

}  // namespace layout
}  // namespace gorvel
