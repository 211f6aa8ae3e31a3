#include "chunk_codes.hpp"

#include <cstring>
#include <initializer_list>

namespace gorvel_tool {

namespace {

// Transposes an 8 x 8 matrix of bytes held as eight 64-bit rows: byte n of
// row p becomes byte p of row n.
inline void transpose_bytes(std::uint64_t g[8]) {
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t a = g[i], b = g[i + 4];
    g[i] = (a & 0x00000000FFFFFFFFull) | (b << 32);
    g[i + 4] = (a >> 32) | (b & 0xFFFFFFFF00000000ull);
  }
  for (const int i : {0, 1, 4, 5}) {
    const std::uint64_t a = g[i], b = g[i + 2];
    g[i] = (a & 0x0000FFFF0000FFFFull) | ((b & 0x0000FFFF0000FFFFull) << 16);
    g[i + 2] = ((a >> 16) & 0x0000FFFF0000FFFFull) | (b & 0xFFFF0000FFFF0000ull);
  }
  for (const int i : {0, 2, 4, 6}) {
    const std::uint64_t a = g[i], b = g[i + 1];
    g[i] = (a & 0x00FF00FF00FF00FFull) | ((b & 0x00FF00FF00FF00FFull) << 8);
    g[i + 1] = ((a >> 8) & 0x00FF00FF00FF00FFull) | (b & 0xFF00FF00FF00FF00ull);
  }
}

// The word of eight codes held in the low nibbles of the bytes of `x`, byte
// n giving code n.
inline std::uint32_t low_nibbles(std::uint64_t x) {
  x &= 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

void tile_words(const unsigned char* chunk, std::uint32_t* words) noexcept {
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t w = 0; w < 32; ++w) {
      // Columns 8 w to 8 w + 7: eight bytes each, byte p for rows 2 p, 2 p + 1.
      std::uint64_t g[8];
      std::memcpy(g, chunk + 1024 + 2048 * h + 64 * w, sizeof g);
      transpose_bytes(g);
      for (std::size_t p = 0; p < 8; ++p) {
        const std::size_t r = 16 * h + 2 * p;
        words[32 * r + w] = low_nibbles(g[p]);
        words[32 * (r + 1) + w] = low_nibbles(g[p] >> 4);
      }
    }
  }
}

}  // namespace gorvel_tool
