#pragma once

// Reading a packed chunk back into the source's terms, for gorvel verify:
// this is written from the chunk's byte map, apart from the converter's
// packing code, so that a fault in one shows against the other.
//
// A chunk of 5120 bytes holds a tile of 32 rows x 256 columns: bytes 0-511
// the bfloat16 scales (group g of row r at 64 g + 2 r), bytes 512-1023 the
// zero points as bfloat16 in the same places, then two halves of 2048 bytes
// of codes: in half h, byte 8 j + p holds column j of row 16 h + 2 p in its
// low nibble and of row 16 h + 2 p + 1 in its high nibble.

#include <cstddef>
#include <cstdint>

namespace gorvel_tool {

constexpr std::size_t tile_rows = 32;
constexpr std::size_t tile_cols = 256;
constexpr std::size_t tile_bytes = 5120;
constexpr std::size_t tile_groups = 8;  // groups of 32 columns per tile row
constexpr std::size_t group_cols = 32;

// The 32-bit code words of the tile's 32 rows, as the source stores them
// (column 8 w + n in bits 4 n to 4 n + 3 of word w): words[32 r + w].
void tile_words(const unsigned char* chunk, std::uint32_t* words) noexcept;

// The scale (or zero point) bits of group g of row r: at 64 g + 2 r, or
// 512 + 64 g + 2 r.
inline std::uint16_t tile_scale(const unsigned char* chunk, std::size_t r, std::size_t g) {
  const unsigned char* p = chunk + 64 * g + 2 * r;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint16_t tile_zero(const unsigned char* chunk, std::size_t r, std::size_t g) {
  return tile_scale(chunk + 512, r, g);
}

// A bit at the bottom of each of the eight 4-bit codes in which two words
// differ.
inline std::uint32_t code_mask(std::uint32_t a, std::uint32_t b) {
  std::uint32_t x = a ^ b;
  return (x | (x >> 1) | (x >> 2) | (x >> 3)) & 0x11111111u;
}

// How many of the eight 4-bit codes of two words differ.
inline int differing_codes(std::uint32_t a, std::uint32_t b) {
  // The multiplication adds the eight bits up into the top four bits (no
  // partial sum reaches 16, so nothing carries).
  return static_cast<int>((code_mask(a, b) * 0x11111111u) >> 28);
}

// The position (0-7) of the first code in which two different words differ.
inline int first_differing_code(std::uint32_t a, std::uint32_t b) {
  return __builtin_ctz(code_mask(a, b)) / 4;
}

}  // namespace gorvel_tool
