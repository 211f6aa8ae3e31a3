// The kernels: hand-computed values for every instruction set, and every
// faster form against the portable one, bit for bit, on inputs that reach each
// rounding case and each path through the code.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gorvel/bfloat16.hpp"
#include "kernels/kernels.hpp"

namespace kernels = gorvel_kernels;
using kernels::isa;
using rururivo::bfloat16_t;

namespace {

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float float_of(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

float widen(std::uint16_t bits) { return float(bfloat16_t::from_bits(bits)); }

std::string name_of(const testing::TestParamInfo<isa>& info) {
  return kernels::isa_name(info.param);
}

// Hand-computed facts, checked for every instruction set.
class KernelValues : public testing::TestWithParam<isa> {
 protected:
  void SetUp() override {
    if (!kernels::isa_supported(GetParam())) GTEST_SKIP() << "not supported here";
  }
};

// Agreement with the portable form, for every other instruction set.
class MatchesPortable : public testing::TestWithParam<isa> {
 protected:
  void SetUp() override {
    if (!kernels::isa_supported(GetParam())) GTEST_SKIP() << "not supported here";
  }
};

INSTANTIATE_TEST_SUITE_P(, KernelValues, testing::Values(isa::portable, isa::avx2, isa::avx512),
                         name_of);
INSTANTIATE_TEST_SUITE_P(, MatchesPortable, testing::Values(isa::avx2, isa::avx512), name_of);

// --- Inputs ------------------------------------------------------------------

// Float patterns at the edges of every rounding case.
const std::vector<std::uint32_t> special_floats = {
    0x00000000, 0x80000000, 0x00000001, 0x007FFFFF, 0x807FFFFF, 0x00800000, 0x00807FFF,
    0x00808000, 0x0080FFFF, 0x3F800000, 0x3F808000, 0x3F818000, 0x3F808001, 0x3F80FFFF,
    0x7F7F7FFF, 0x7F7F8000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000,
    0x7F800001, 0x7F80FFFF, 0xFF812345, 0x7FBFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xBF7FFFFF};

// bfloat16 scales and zero points at the edges of the decoders' paths: signed
// zeros, subnormals, the smallest normal, the thresholds below which a chunk
// takes the full rounding, the largest finite values, infinities and NaNs
// (quiet, signalling, with a payload, negative).
const std::vector<std::uint16_t> special_scales = {0x0000, 0x8000, 0x0001, 0x807F, 0x0080, 0x127F,
                                                   0x1280, 0x3C00, 0x3F81, 0x7F7F, 0xFF7F, 0x7F80,
                                                   0xFF80, 0x7FC0, 0x7F81, 0xFFFF};
const std::vector<std::uint16_t> special_zero_points = {
    0x0000, 0x8000, 0x0001, 0x3F00, 0x357F, 0x3580, 0xB580, 0x4100,
    0x4170, 0x4F00, 0xCF00, 0x7F7F, 0xFF7F, 0x7F80, 0xFF80, 0x7FC1};

// Integer zero points that round, overflow a difference, or sit at the edge
// of the range in which q - z fits in an int.
const std::vector<std::int32_t> extreme_zero_points = {
    INT_MIN, INT_MIN + 1, INT_MIN + 14, INT_MIN + 15, INT_MIN + 16, INT_MAX, INT_MAX - 1, 257, -257,
    259,     65535,       -65535,       16842753,     -16842753,    0,       8,           15,  16,
    -1};

struct block {
  std::size_t cols;
  std::vector<std::uint32_t> q;  // 32 rows of cols / 8 words
  std::vector<std::uint16_t> s;  // 32 rows of cols / 32
  std::vector<std::int32_t> z;
};

// A block of random codes and scale bits whose zero points mix the extremes
// with small ones.
block random_block(std::size_t cols, std::mt19937& rng) {
  block b{cols, std::vector<std::uint32_t>(32 * cols / 8), std::vector<std::uint16_t>(cols),
          std::vector<std::int32_t>(cols)};
  for (auto& w : b.q) w = static_cast<std::uint32_t>(rng());
  for (auto& s : b.s) s = static_cast<std::uint16_t>(rng());
  for (std::size_t i = 0; i < b.z.size(); ++i) {
    const std::uint32_t pick = rng() % 4;
    b.z[i] = pick == 0   ? extreme_zero_points[rng() % extreme_zero_points.size()]
             : pick == 1 ? static_cast<std::int32_t>(rng())
                         : static_cast<std::int32_t>(rng() % 16);
  }
  return b;
}

std::vector<unsigned char> pack(isa which, const block& b, std::size_t valid_rows) {
  std::vector<unsigned char> out(b.cols / 256 * 5120, 0xA5);
  kernels::pack_row_block(which, out.data(), b.q.data(), b.s.data(), b.z.data(), b.cols,
                          valid_rows);
  return out;
}

// The code of local row r, column j of a chunk, read through the byte map.
unsigned code_at(const unsigned char* chunk, std::size_t r, std::size_t j) {
  const unsigned char byte = chunk[1024 + 2048 * (r / 16) + 8 * j + (r % 16) / 2];
  return r % 2 == 0 ? byte & 0xFu : byte >> 4;
}

std::uint16_t u16_at(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// A chunk whose scale and zero point for each element come from `element`
// and whose codes are random.
template <typename Element>
std::vector<unsigned char> make_chunk(std::mt19937& rng, Element element) {
  std::vector<unsigned char> c(5120);
  for (std::size_t e = 0; e < 256; ++e) {
    std::uint16_t s, z;
    element(e, s, z);
    put_u16(&c[2 * e], s);
    put_u16(&c[512 + 2 * e], z);
  }
  for (std::size_t i = 1024; i < c.size(); ++i) c[i] = static_cast<unsigned char>(rng());
  return c;
}

// Chunks that between them reach both rounding paths of every decoder: random
// bytes, every pair of special scale and zero point, ordinary quantized data,
// ordinary data with one hostile element, and data that stays on the short
// rounding path while reaching overflow and the smallest results it allows.
std::vector<std::vector<unsigned char>> test_chunks(std::mt19937& rng) {
  std::vector<std::vector<unsigned char>> chunks;
  for (int i = 0; i < 8; ++i) {
    std::vector<unsigned char> c(5120);
    for (auto& byte : c) byte = static_cast<unsigned char>(rng());
    chunks.push_back(c);
  }
  chunks.push_back(make_chunk(rng, [](std::size_t e, std::uint16_t& s, std::uint16_t& z) {
    s = special_scales[e % 16];
    z = special_zero_points[e / 16];
  }));
  auto ordinary = [&rng](std::size_t, std::uint16_t& s, std::uint16_t& z) {
    s = static_cast<std::uint16_t>(0x3A00 + rng() % 0x0400);  // about 2^-11 to 2^-3
    z = bfloat16_t(static_cast<int>(rng() % 16)).bits();
  };
  chunks.push_back(make_chunk(rng, ordinary));
  // One element each that gives subnormal values (the smallest normal scale
  // with zero point 0.5; scale 1 with a subnormal zero point; scale 2^-90 with
  // zero point 2^-40), or NaNs.
  const std::uint16_t hostile[][2] = {
      {0x0080, 0x3F00}, {0x3F80, 0x0001}, {0x1280, 0x2B80}, {0x7FC0, 0x3F00}, {0x3F80, 0xFFC1}};
  for (const auto& pair : hostile) {
    chunks.push_back(make_chunk(rng, [&](std::size_t e, std::uint16_t& s, std::uint16_t& z) {
      ordinary(e, s, z);
      if (e == 77) {
        s = pair[0];
        z = pair[1];
      }
    }));
  }
  const std::vector<std::uint16_t> edge_scales = {0x1280, 0x9280, 0x7F7F, 0xFF7F, 0x0000, 0x8000};
  const std::vector<std::uint16_t> edge_zeros = {0x3580, 0xB580, 0x4F00, 0xFF7F, 0x0000, 0x8000};
  chunks.push_back(make_chunk(rng, [&](std::size_t e, std::uint16_t& s, std::uint16_t& z) {
    s = edge_scales[e % edge_scales.size()];
    z = edge_zeros[(e / edge_scales.size()) % edge_zeros.size()];
  }));
  // Products that fall halfway between two bfloat16 values: scales 1 + 2^-7
  // and 1 + 3 x 2^-7 of either sign times small integers.
  const std::uint16_t tie_scales[] = {0x3F81, 0x3F83, 0xBF81, 0x4001};
  chunks.push_back(make_chunk(rng, [&](std::size_t e, std::uint16_t& s, std::uint16_t& z) {
    s = tie_scales[e % 4];
    z = bfloat16_t(static_cast<int>(e / 4 % 16)).bits();
  }));
  return chunks;
}

// --- The layout header ---------------------------------------------------------

// gorvel/layout.hpp against positions worked out by hand from the byte map.
TEST(Layout, ByteMapPositions) {
  namespace layout = gorvel::layout;
  EXPECT_EQ(layout::bytes_per_chunk, 5120u);
  EXPECT_EQ(layout::weights_per_chunk, 8192u);
  EXPECT_EQ(layout::packed_bytes(8192), 5120u);
  EXPECT_EQ(layout::packed_bytes(12), 7u);
  EXPECT_EQ(layout::padded_rows(40), 64u);
  EXPECT_EQ(layout::padded_rows(4096), 4096u);
  EXPECT_EQ(layout::chunk_index(1, 0, 512), 2u);
  const struct {
    std::size_t r, j, byte;
    unsigned shift;
  } codes[] = {{0, 0, 1024, 0},  {1, 0, 1024, 4},    {2, 0, 1025, 0}, {15, 0, 1031, 4},
               {16, 0, 3072, 0}, {31, 255, 5119, 4}, {5, 37, 1322, 4}};
  for (const auto& c : codes) {
    EXPECT_EQ(layout::code_offset(c.r, c.j), c.byte) << "row " << c.r << ", column " << c.j;
    EXPECT_EQ(layout::code_shift(c.r), c.shift) << "row " << c.r;
  }
  EXPECT_EQ(layout::scale_offset(5, 1), 74u);
  EXPECT_EQ(layout::zero_point_offset(5, 1), 586u);
  EXPECT_EQ(layout::scale_offset(31, 7), 510u);
  EXPECT_EQ(layout::zero_point_offset(0, 0), 512u);
}

// --- Hand-computed values ----------------------------------------------------

TEST_P(KernelValues, ToBf16RoundingCases) {
  const struct {
    std::uint32_t in;
    std::uint16_t out;
  } cases[] = {
      {0x3F800000, 0x3F80}, {0x40490FDB, 0x4049}, {0x3F808000, 0x3F80}, {0x3F818000, 0x3F82},
      {0x3F808001, 0x3F81}, {0x7F7F7FFF, 0x7F7F}, {0x7F7F8000, 0x7F80}, {0x7F7FFFFF, 0x7F80},
      {0xFF7FFFFF, 0xFF80}, {0x7F800000, 0x7F80}, {0xFF800000, 0xFF80}, {0x7FC00000, 0x7FC0},
      {0x7F800001, 0x7FC0}, {0xFF812345, 0xFFC1}, {0x00000000, 0x0000}, {0x80000000, 0x8000},
      {0x00000001, 0x0000}, {0x007FFFFF, 0x0000}, {0x807FFFFF, 0x8000}, {0x00800000, 0x0080},
      {0x00807FFF, 0x0080}, {0x00808000, 0x0080}, {0x0080FFFF, 0x0081},
  };
  // Three copies, so that each case meets the vector body and the tail.
  std::vector<float> in;
  for (int copy = 0; copy < 3; ++copy)
    for (const auto& c : cases) in.push_back(float_of(c.in));
  std::vector<std::uint16_t> out(in.size());
  kernels::to_bf16(GetParam(), in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto& c = cases[i % (sizeof cases / sizeof cases[0])];
    EXPECT_EQ(out[i], c.out) << std::hex << "input 0x" << c.in << " at " << std::dec << i;
  }
}

TEST_P(KernelValues, PackByteMap) {
  block b{256, std::vector<std::uint32_t>(32 * 32), std::vector<std::uint16_t>(256, 0x3D00),
          std::vector<std::int32_t>(256, 8)};
  b.q[0] = 0x76543210;           // row 0, columns 0-7
  b.q[5 * 32 + 4] = 0xAu << 20;  // row 5, column 37
  b.s[5 * 8 + 1] = 0x1234;       // row 5, group 1
  // Zero points of row 9, and the bfloat16 bits each must become.
  const std::int32_t ints[8] = {0, -1, 257, 259, 65535, 16842753, INT_MAX, INT_MIN};
  const std::uint16_t expected[8] = {0x0000, 0xBF80, 0x4380, 0x4382,
                                     0x4780, 0x4B80, 0x4F00, 0xCF00};
  for (int g = 0; g < 8; ++g) b.z[9 * 8 + g] = ints[g];

  const std::vector<unsigned char> c = pack(GetParam(), b, 32);
  for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(c[1024 + 8 * j] & 0xF, j) << "column " << j;
  EXPECT_EQ(c[512], 0x00);  // zero point 8 of row 0, group 0
  EXPECT_EQ(c[513], 0x41);
  EXPECT_EQ(u16_at(&c[74]), 0x1234);  // scale of row 5, group 1
  EXPECT_EQ(c[1322] >> 4, 0xA);       // code of row 5, column 37
  for (int g = 0; g < 8; ++g)
    EXPECT_EQ(u16_at(&c[512 + 64 * g + 2 * 9]), expected[g]) << "zero point " << ints[g];
}

TEST_P(KernelValues, DequantizationWorkedValues) {
  // Scale 1.0078125 (0x3F81), zero point 8 and code 11: q - z = 3.
  std::vector<unsigned char> chunk(5120);
  for (std::size_t e = 0; e < 256; ++e) {
    put_u16(&chunk[2 * e], 0x3F81);
    put_u16(&chunk[512 + 2 * e], 0x4100);
  }
  std::memset(&chunk[1024], 0xBB, 4096);
  std::vector<float> f(8192);
  std::vector<std::uint16_t> h(8192);
  kernels::dequant_chunk_f32(GetParam(), chunk.data(), f.data(), 256);
  kernels::dequant_chunk_bf16(GetParam(), chunk.data(), h.data(), 256);
  EXPECT_EQ(bits_of(f[8191]), bits_of(3.0234375f));
  EXPECT_EQ(h[8191], 0x4042);  // 3.03125: the tie goes to even

  // Scale 0.03125 (0x3D00), zero point 8: codes 0, 15, 8 and 11 in one word.
  const std::uint32_t q[4] = {0xB8F0, 0, 0, 0};
  const std::uint16_t s[1] = {0x3D00};
  const std::int32_t z[1] = {8};
  std::vector<float> uf(32);
  kernels::dequant_unpacked_f32(GetParam(), q, s, z, 1, uf.data());
  EXPECT_EQ(bits_of(uf[0]), bits_of(-0.25f));
  EXPECT_EQ(bits_of(uf[1]), bits_of(0.21875f));
  EXPECT_EQ(bits_of(uf[2]), bits_of(0.0f));
  const std::uint16_t s2[1] = {0x3F81};
  kernels::dequant_unpacked_f32(GetParam(), q, s2, z, 1, uf.data());
  EXPECT_EQ(bits_of(uf[3]), bits_of(3.03125f));
}

// Packing then decoding returns (q - z) * s computed straight from the inputs,
// with padding rows decoding to zero however the rows past them are filled.
TEST_P(KernelValues, PackThenDecodeGivesTheInputs) {
  std::mt19937 rng(7);
  for (std::size_t valid : {32u, 17u, 1u}) {
    const block b = random_block(512, rng);
    const std::vector<unsigned char> packed = pack(GetParam(), b, valid);
    std::vector<float> out(32 * 512);
    for (std::size_t cb = 0; cb < 2; ++cb)
      kernels::dequant_chunk_f32(GetParam(), &packed[cb * 5120], &out[cb * 256], 512);
    for (std::size_t r = 0; r < 32; ++r) {
      for (std::size_t c = 0; c < 512; ++c) {
        float want = 0.0f;
        if (r < valid) {
          const unsigned q = (b.q[r * 64 + c / 8] >> (4 * (c % 8))) & 0xFu;
          const std::size_t e = r * 16 + c / 32;
          want = (static_cast<float>(q) - float(bfloat16_t(b.z[e]))) * widen(b.s[e]);
        }
        ASSERT_EQ(bits_of(out[r * 512 + c]), bits_of(want))
            << "valid rows " << valid << ", row " << r << ", column " << c;
      }
    }
  }
}

// A whole packed matrix: chunk k lands at row block k / (cols / 256), column
// block k % (cols / 256). Chunk k holds code k everywhere, scale 1 and zero
// point 0, so every output element names its chunk.
TEST_P(KernelValues, PackedMatrixPlacesEachChunk) {
  const std::size_t cols = 768, chunks = 6;
  std::vector<unsigned char> packed(chunks * 5120);
  for (std::size_t k = 0; k < chunks; ++k) {
    unsigned char* c = &packed[k * 5120];
    for (std::size_t e = 0; e < 256; ++e) put_u16(c + 2 * e, 0x3F80);
    std::memset(c + 1024, static_cast<int>(k | k << 4), 4096);
  }
  std::vector<float> f(chunks * 8192);
  std::vector<std::uint16_t> h(chunks * 8192);
  kernels::dequant_packed_f32(GetParam(), packed.data(), chunks, cols, f.data());
  kernels::dequant_packed_bf16(GetParam(), packed.data(), chunks, cols, h.data());
  for (std::size_t row = 0; row < 64; ++row) {
    for (std::size_t col = 0; col < cols; ++col) {
      const float want = static_cast<float>(row / 32 * 3 + col / 256);
      ASSERT_EQ(f[row * cols + col], want) << "row " << row << ", column " << col;
      ASSERT_EQ(h[row * cols + col], bfloat16_t(want).bits())
          << "row " << row << ", column " << col;
    }
  }
}

// The float form of the unpacked decoder is its bfloat16 form widened.
TEST_P(KernelValues, UnpackedFloatIsTheBf16Widened) {
  std::mt19937 rng(11);
  const block b = random_block(2048, rng);  // 2048 groups' worth of scales
  const std::size_t groups = b.s.size();
  std::vector<float> f(32 * groups);
  std::vector<std::uint16_t> h(32 * groups);
  kernels::dequant_unpacked_f32(GetParam(), b.q.data(), b.s.data(), b.z.data(), groups, f.data());
  kernels::dequant_unpacked_bf16(GetParam(), b.q.data(), b.s.data(), b.z.data(), groups, h.data());
  for (std::size_t i = 0; i < f.size(); ++i)
    ASSERT_EQ(bits_of(f[i]), static_cast<std::uint32_t>(h[i]) << 16) << "element " << i;
}

// --- Agreement with the portable form ------------------------------------------

TEST_P(MatchesPortable, ToBf16EveryUpperHalf) {
  // Every upper half with the lower halves that decide rounding.
  const std::uint32_t lows[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0x8001, 0xFFFF};
  std::vector<float> in;
  for (std::uint32_t hi = 0; hi < 0x10000; ++hi)
    for (std::uint32_t lo : lows) in.push_back(float_of(hi << 16 | lo));
  std::vector<std::uint16_t> mine(in.size()), ref(in.size());
  kernels::to_bf16(GetParam(), in.data(), mine.data(), in.size());
  kernels::to_bf16(isa::portable, in.data(), ref.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(mine[i], ref[i]) << std::hex << "input 0x" << bits_of(in[i]);
}

TEST_P(MatchesPortable, ToBf16LengthsAndOffsets) {
  std::vector<float> in;
  std::mt19937 rng(3);
  for (int i = 0; i < 80; ++i)
    in.push_back(float_of(i % 2 ? special_floats[rng() % special_floats.size()]
                                : static_cast<std::uint32_t>(rng())));
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t n = 0; n <= 40; ++n) {
      // One extra element past the end must be left alone.
      std::vector<std::uint16_t> mine(n + 1, 0xDEAD), ref(n + 1, 0xDEAD);
      kernels::to_bf16(GetParam(), in.data() + offset, mine.data(), n);
      kernels::to_bf16(isa::portable, in.data() + offset, ref.data(), n);
      ASSERT_EQ(mine, ref) << "offset " << offset << ", length " << n;
    }
  }
}

TEST_P(MatchesPortable, PackEveryValidRowCount) {
  std::mt19937 rng(5);
  for (std::size_t cols : {256u, 768u}) {
    for (std::size_t valid = 1; valid <= 32; ++valid) {
      // Rows from `valid` on hold garbage that must not reach the output.
      const block b = random_block(cols, rng);
      const std::vector<unsigned char> mine = pack(GetParam(), b, valid);
      ASSERT_EQ(mine, pack(isa::portable, b, valid)) << "cols " << cols << ", valid " << valid;
      for (std::size_t cb = 0; cb < cols / 256; ++cb) {
        const unsigned char* c = &mine[cb * 5120];
        for (std::size_t r = valid; r < 32; ++r) {
          for (std::size_t g = 0; g < 8; ++g) {
            ASSERT_EQ(u16_at(c + 64 * g + 2 * r), 0) << "scale of padding row " << r;
            ASSERT_EQ(u16_at(c + 512 + 64 * g + 2 * r), 0) << "zero point of padding row " << r;
          }
          for (std::size_t j = 0; j < 256; ++j)
            ASSERT_EQ(code_at(c, r, j), 0u) << "code of padding row " << r;
        }
      }
    }
  }
}

// The decoded chunk at `offset` elements past a 64-byte boundary of a buffer
// of 32 rows `ld` apart, filled with a canary that the gaps must keep.
template <typename T, typename Decode>
std::vector<T> decoded(std::size_t ld, std::size_t offset, T canary, Decode decode) {
  std::vector<T> buffer(32 * ld + 64, canary);
  const std::size_t skip = (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;
  decode(buffer.data() + skip / sizeof(T) + offset, ld);
  return std::vector<T>(buffer.begin() + static_cast<std::ptrdiff_t>(skip / sizeof(T)),
                        buffer.begin() + static_cast<std::ptrdiff_t>(skip / sizeof(T) + 32 * ld));
}

TEST_P(MatchesPortable, DequantizeChunks) {
  std::mt19937 rng(9);
  // Rows 300 apart, and rows 2064 apart (wide enough for the output to be
  // written past the caches) on an aligned start and one element off it.
  const struct { std::size_t ld, offset; } layouts[] = {{300, 0}, {2064, 0}, {2064, 1}};
  const auto chunks = test_chunks(rng);
  for (const auto& layout : layouts) {
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      const unsigned char* chunk = chunks[k].data();
      auto f32 = [&](isa which) {
        return decoded<float>(
            layout.ld, layout.offset, float_of(0x7FA5A5A5),
            [&](float* out, std::size_t ld) { kernels::dequant_chunk_f32(which, chunk, out, ld); });
      };
      auto bf16 = [&](isa which) {
        return decoded<std::uint16_t>(layout.ld, layout.offset, 0xA5A5,
                                      [&](std::uint16_t* out, std::size_t ld) {
                                        kernels::dequant_chunk_bf16(which, chunk, out, ld);
                                      });
      };
      const std::vector<float> mine_f = f32(GetParam()), ref_f = f32(isa::portable);
      const std::vector<std::uint16_t> mine_h = bf16(GetParam()), ref_h = bf16(isa::portable);
      for (std::size_t i = 0; i < mine_f.size(); ++i) {
        ASSERT_EQ(bits_of(mine_f[i]), bits_of(ref_f[i]))
            << "float, ld " << layout.ld << "+" << layout.offset << ", chunk " << k << ", row "
            << i / layout.ld << ", column " << i % layout.ld;
        ASSERT_EQ(mine_h[i], ref_h[i])
            << "bfloat16, ld " << layout.ld << "+" << layout.offset << ", chunk " << k << ", row "
            << i / layout.ld << ", column " << i % layout.ld;
      }
    }
  }
}

// Whole matrices of the test chunks, narrow (rows of 256) and wide (rows of
// 2048), on an aligned start and one element off it, against the portable
// decoder chunk by chunk.
TEST_P(MatchesPortable, DequantizePackedMatrices) {
  std::mt19937 rng(17);
  auto chunks = test_chunks(rng);
  while (chunks.size() % 8 != 0) {  // whole row blocks of the wide matrix
    chunks.emplace_back(5120);
    for (auto& byte : chunks.back()) byte = static_cast<unsigned char>(rng());
  }
  std::vector<unsigned char> packed;
  for (const auto& c : chunks) packed.insert(packed.end(), c.begin(), c.end());
  const std::size_t n = chunks.size();
  for (std::size_t cols : {256u, 2048u}) {
    const std::size_t blocks = cols / 256;
    for (std::size_t offset : {0u, 1u}) {
      auto f32 = [&](bool whole) {
        return decoded<float>(
            n / blocks * cols, offset, float_of(0x7FA5A5A5), [&](float* out, std::size_t) {
              if (whole) {
                kernels::dequant_packed_f32(GetParam(), packed.data(), n, cols, out);
                return;
              }
              for (std::size_t k = 0; k < n; ++k)
                kernels::dequant_chunk_f32(isa::portable, chunks[k].data(),
                                           out + k / blocks * 32 * cols + k % blocks * 256, cols);
            });
      };
      auto bf16 = [&](bool whole) {
        return decoded<std::uint16_t>(
            n / blocks * cols, offset, 0xA5A5, [&](std::uint16_t* out, std::size_t) {
              if (whole) {
                kernels::dequant_packed_bf16(GetParam(), packed.data(), n, cols, out);
                return;
              }
              for (std::size_t k = 0; k < n; ++k)
                kernels::dequant_chunk_bf16(isa::portable, chunks[k].data(),
                                            out + k / blocks * 32 * cols + k % blocks * 256, cols);
            });
      };
      const std::vector<float> mine_f = f32(true), ref_f = f32(false);
      const std::vector<std::uint16_t> mine_h = bf16(true), ref_h = bf16(false);
      for (std::size_t i = 0; i < mine_f.size(); ++i) {
        const std::size_t row = i / cols, col = i % cols;
        const std::size_t k = row / 32 * blocks + col / 256;
        ASSERT_EQ(bits_of(mine_f[i]), bits_of(ref_f[i]))
            << "float, cols " << cols << "+" << offset << ", chunk " << k << ", row " << row
            << ", column " << col;
        ASSERT_EQ(mine_h[i], ref_h[i]) << "bfloat16, cols " << cols << "+" << offset << ", chunk "
                                       << k << ", row " << row << ", column " << col;
      }
    }
  }
}

TEST_P(MatchesPortable, DequantizeUnpacked) {
  std::mt19937 rng(13);
  std::vector<std::uint16_t> s;
  std::vector<std::int32_t> z;
  auto add = [&](std::uint16_t scale, std::int32_t zero) {
    s.push_back(scale);
    z.push_back(zero);
  };
  for (int i = 0; i < 80; ++i)  // ordinary data
    add(static_cast<std::uint16_t>(0x3A00 + rng() % 0x0400), static_cast<std::int32_t>(rng() % 16));
  for (int i = 0; i < 80; ++i)  // normal scales with extreme zero points
    add(static_cast<std::uint16_t>((rng() % 254 + 1) << 7 | (rng() & 0x807F)),
        extreme_zero_points[i % extreme_zero_points.size()]);
  for (std::uint16_t scale : special_scales)  // 16 x 19 groups, blocks of eight of mixed kinds
    for (std::int32_t zero : extreme_zero_points) add(scale, zero);
  for (int i = 0; i < 40; ++i)
    add(static_cast<std::uint16_t>(rng()), static_cast<std::int32_t>(rng()));
  // A tail of five: subnormal scales with small zero points, overflowing
  // differences, a NaN scale.
  add(0x0001, 0);
  add(0x807F, 8);
  add(0x3F80, INT_MIN);
  add(0x7FC0, 3);
  add(0x3C00, INT_MIN + 14);
  const std::size_t groups = s.size();
  ASSERT_EQ(groups % 8, 5u);
  std::vector<std::uint32_t> q(4 * groups);
  for (auto& w : q) w = static_cast<std::uint32_t>(rng());
  std::vector<std::uint16_t> mine_h(32 * groups), ref_h(32 * groups);
  kernels::dequant_unpacked_bf16(GetParam(), q.data(), s.data(), z.data(), groups, mine_h.data());
  kernels::dequant_unpacked_bf16(isa::portable, q.data(), s.data(), z.data(), groups, ref_h.data());
  std::vector<float> mine_f(32 * groups), ref_f(32 * groups);
  kernels::dequant_unpacked_f32(GetParam(), q.data(), s.data(), z.data(), groups, mine_f.data());
  kernels::dequant_unpacked_f32(isa::portable, q.data(), s.data(), z.data(), groups, ref_f.data());
  for (std::size_t i = 0; i < mine_h.size(); ++i) {
    const std::size_t g = i / 32;
    ASSERT_EQ(mine_h[i], ref_h[i]) << "group " << g << " scale " << s[g] << " zero " << z[g];
    ASSERT_EQ(bits_of(mine_f[i]), bits_of(ref_f[i])) << "group " << g;
  }
}

// Whole matrices just below and at the streaming threshold (written through
// the caches, then with streaming stores), in narrow and wide rows, packed and
// unpacked, to float and to bfloat16: the results stay those of the portable
// form, and nothing is written past the output.
TEST_P(MatchesPortable, DequantizeAroundTheStreamingThreshold) {
  std::mt19937 rng(19);
  const std::vector<std::vector<unsigned char>> tiles = test_chunks(rng);
  const std::size_t threshold = kernels::streaming_threshold();
  ASSERT_GE(threshold, std::size_t{8} << 20);
  ASSERT_LE(threshold, std::size_t{32} << 20);
  // An output of `bytes` bytes, at a 64-byte aligned start, with a canary.
  auto aligned = [](std::vector<unsigned char>& storage, std::size_t bytes) {
    storage.assign(bytes + 128, 0xA5);
    const std::size_t skip = (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64;
    return storage.data() + skip;
  };
  auto check = [&](const char* what, std::size_t bytes, auto decode) {
    SCOPED_TRACE(std::string(what) + ", " + std::to_string(bytes) + " bytes");
    std::vector<unsigned char> a, b;
    unsigned char* mine = aligned(a, bytes);
    unsigned char* ref = aligned(b, bytes);
    decode(GetParam(), mine);
    decode(isa::portable, ref);
    ASSERT_EQ(std::memcmp(mine, ref, bytes), 0);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(mine[bytes + i], 0xA5) << "past the end " << i;
  };
  for (std::size_t size : {4u, 2u}) {
    // Chunk counts whose output is one row block below the threshold and at
    // it (rounded up to whole row blocks of 4096 columns).
    const std::size_t per_chunk = 8192 * size;
    const std::size_t at = (threshold + 16 * per_chunk - 1) / (16 * per_chunk) * 16;
    for (std::size_t chunks : {at - 16, at}) {
      std::vector<unsigned char> packed(chunks * 5120);
      for (std::size_t k = 0; k < chunks; ++k)
        std::memcpy(&packed[5120 * k], tiles[k % tiles.size()].data(), 5120);
      for (std::size_t cols : {256u, 4096u}) {
        check(size == 4 ? "packed float" : "packed bfloat16", chunks * per_chunk,
              [&](isa which, unsigned char* out) {
                if (size == 4)
                  kernels::dequant_packed_f32(which, packed.data(), chunks, cols,
                                              reinterpret_cast<float*>(out));
                else
                  kernels::dequant_packed_bf16(which, packed.data(), chunks, cols,
                                               reinterpret_cast<std::uint16_t*>(out));
              });
      }
      const std::size_t groups = chunks * 256;
      const block blk = random_block(groups, rng);  // 4 words, a scale and a zero point a group
      check(size == 4 ? "unpacked float" : "unpacked bfloat16", groups * 32 * size,
            [&](isa which, unsigned char* out) {
              if (size == 4)
                kernels::dequant_unpacked_f32(which, blk.q.data(), blk.s.data(), blk.z.data(),
                                              groups, reinterpret_cast<float*>(out));
              else
                kernels::dequant_unpacked_bf16(which, blk.q.data(), blk.s.data(), blk.z.data(),
                                               groups, reinterpret_cast<std::uint16_t*>(out));
            });
    }
  }
}

}  // namespace

namespace {

// Whole matrices decoded by several threads give, in every instruction set,
// the bits the portable form gives on one, with nothing written past the
// output: packed matrices of uneven row-block counts, narrow and wide, one of
// them past the streaming threshold; unpacked ones whose last row is short.
TEST_P(KernelValues, ThreadCountsGiveTheBitsOfOneThread) {
  std::mt19937 rng(23);
  const std::vector<std::vector<unsigned char>> tiles = test_chunks(rng);
  auto aligned = [](std::vector<unsigned char>& storage, std::size_t bytes) {
    storage.assign(bytes + 128, 0xA5);
    const std::size_t skip = (64 - reinterpret_cast<std::uintptr_t>(storage.data()) % 64) % 64;
    return storage.data() + skip;
  };
  auto check = [&](const std::string& what, std::size_t bytes, auto decode) {
    std::vector<unsigned char> b;
    unsigned char* ref = aligned(b, bytes);
    decode(isa::portable, 1u, ref);
    for (unsigned threads : {2u, 3u, 0u, 1000u}) {
      SCOPED_TRACE(what + ", " + std::to_string(bytes) + " bytes, " + std::to_string(threads) +
                   " threads");
      std::vector<unsigned char> a;
      unsigned char* mine = aligned(a, bytes);
      decode(GetParam(), threads, mine);
      ASSERT_EQ(std::memcmp(mine, ref, bytes), 0);
      for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(mine[bytes + i], 0xA5) << "past the end " << i;
    }
  };
  struct packed_shape {
    std::size_t row_blocks, cols;
  };
  for (const packed_shape& m : {packed_shape{37, 4096}, packed_shape{1200, 256}}) {
    const std::size_t chunks = m.row_blocks * m.cols / 256;
    std::vector<unsigned char> packed(chunks * 5120);
    for (std::size_t k = 0; k < chunks; ++k)
      std::memcpy(&packed[5120 * k], tiles[(k * 7) % tiles.size()].data(), 5120);
    const std::string shape = std::to_string(m.row_blocks * 32) + "x" + std::to_string(m.cols);
    check("packed float " + shape, chunks * 8192 * 4,
          [&](isa which, unsigned threads, unsigned char* out) {
            kernels::dequant_packed_f32(which, packed.data(), chunks, m.cols,
                                        reinterpret_cast<float*>(out), threads);
          });
    check("packed bfloat16 " + shape, chunks * 8192 * 2,
          [&](isa which, unsigned threads, unsigned char* out) {
            kernels::dequant_packed_bf16(which, packed.data(), chunks, m.cols,
                                         reinterpret_cast<std::uint16_t*>(out), threads);
          });
  }
  const std::size_t row_groups = 128, groups = 1000 * row_groups + 77;
  const block blk = random_block(groups, rng);
  check("unpacked float", groups * 32 * 4, [&](isa which, unsigned threads, unsigned char* out) {
    kernels::dequant_unpacked_f32(which, blk.q.data(), blk.s.data(), blk.z.data(), groups,
                                  reinterpret_cast<float*>(out), threads, row_groups);
  });
  check("unpacked bfloat16", groups * 32 * 2, [&](isa which, unsigned threads, unsigned char* out) {
    kernels::dequant_unpacked_bf16(which, blk.q.data(), blk.s.data(), blk.z.data(), groups,
                                   reinterpret_cast<std::uint16_t*>(out), threads, row_groups);
  });
}

}  // namespace
