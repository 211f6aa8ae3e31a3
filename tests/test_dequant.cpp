// Dequantization of packed chunks and of the unpacked form, and how the two
// agree on a converted matrix.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "gorvel/gorvel.hpp"
#include "internal.hpp"
#include "model_builder.hpp"

using namespace test_support;
using rururivo::bfloat16_t;

namespace {

std::uint16_t bits_of(const bfloat16_t& v) { return v.bits(); }
std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// One chunk, at `chunk`, whose every weight has code q, scale bits s and zero point z.
void uniform_chunk(unsigned char* chunk_bytes, unsigned q, std::uint16_t s, int z) {
  bytes chunk(chunk_bytes, 5120);
  const std::uint16_t zb = bfloat16_t(z).bits();
  for (size_t i = 0; i < 256; ++i) {
    std::memcpy(chunk.data() + 2 * i, &s, 2);
    std::memcpy(chunk.data() + 512 + 2 * i, &zb, 2);
  }
  std::memset(chunk.data() + 1024, static_cast<int>(q | (q << 4)), 4096);
}

struct unpacked {
  buffer<unsigned int> q;
  buffer<bfloat16_t> s;
  buffer<int> z;
  explicit unpacked(const quantized& m) {
    fill(q, m.q);
    fill(s, m.s);
    fill(z, m.z);
  }
};

}  // namespace

TEST(Dequantize, WorkedValues) {
  // Scale 1.0078125 and q - z = 3.
  buffer<unsigned char> chunk(5120);
  uniform_chunk(chunk.data(), 11, 0x3F81, 8);
  buffer<float> f;
  GORV::gorv_dequantize<float>(f, chunk, 256);
  EXPECT_EQ(f[0], 3.0234375f);
  buffer<bfloat16_t> b;
  GORV::gorv_dequantize<bfloat16_t>(b, chunk, 256);
  EXPECT_EQ(b[8191].bits(), 0x4042);

  quantized m;
  m.rows = 1;
  m.cols = 32;
  m.q.assign(4, 0xBBBBBBBBu);
  m.s = {0x3F81};
  m.z = {8};
  unpacked u(m);
  buffer<float> uf;
  GORV::gorv_dequantize<float>(uf, u.q, u.s, u.z, 32);
  EXPECT_EQ(uf[31], 3.03125f);

  // Scale 0.03125 with zero point 8: codes 0, 15 and 8.
  const std::pair<unsigned, float> codes[] = {{0, -0.25f}, {15, 0.21875f}, {8, 0.0f}};
  for (const auto& [q, value] : codes) {
    buffer<unsigned char> c(5120);
    uniform_chunk(c.data(), q, 0x3D00, 8);
    buffer<float> out;
    GORV::gorv_dequantize<float>(out, c, 256);
    EXPECT_EQ(out[100], value) << q;
    m.q.assign(4, q * 0x11111111u);
    m.s = {0x3D00};
    unpacked v(m);
    buffer<bfloat16_t> ub;
    GORV::gorv_dequantize<bfloat16_t>(ub, v.q, v.s, v.z, 32);
    EXPECT_EQ(float(ub[0]), value) << q;
  }
}

TEST(Dequantize, ChunkPlacementAndSizing) {
  // 3 chunks and 100 trailing bytes at 256 columns: a 96 x 256 matrix.
  buffer<unsigned char> three(3 * 5120 + 100);
  buffer<float> out;
  GORV::gorv_dequantize<float>(out, three, 256);
  EXPECT_EQ(out.size(), 24576u);

  // At 512 columns, chunk k fills row block k / 2 and column block k % 2.
  buffer<unsigned char> four(4 * 5120);
  for (unsigned k = 0; k < 4; ++k) uniform_chunk(four.data() + 5120 * k, k + 1, 0x3F80, 0);
  buffer<bfloat16_t> b;
  GORV::gorv_dequantize<bfloat16_t>(b, four, 512);
  ASSERT_EQ(b.size(), 64u * 512);
  for (size_t r = 0; r < 64; ++r)
    for (size_t c = 0; c < 512; ++c)
      ASSERT_EQ(float(b[r * 512 + c]), float(r / 32 * 2 + c / 256 + 1)) << r << "," << c;

  // A sized output is filled in place; the unpacked form gives 32 per scale.
  buffer<float> sized(8192);
  buffer<unsigned char> one(5120);
  uniform_chunk(one.data(), 1, 0x3F80, 0);
  GORV::gorv_dequantize<float>(sized, one, 256);
  EXPECT_EQ(sized[8191], 1.0f);
  const quantized m = random_quantized(4, 64, 1);
  unpacked u(m);
  buffer<float> uf;
  GORV::gorv_dequantize<float>(uf, u.q, u.s, u.z, 64);
  EXPECT_EQ(uf.size(), 256u);
}

TEST(Dequantize, WrongOutputSizeEndsTheProcess) {
  buffer<unsigned char> one(5120);
  bytes small(100);
  EXPECT_EXIT(GORV::gorv_dequantize<bfloat16_t>(small, one, 256), testing::ExitedWithCode(1),
              "Weight size mismatch: 100 != 16384");
  const quantized m = random_quantized(1, 64, 2);
  unpacked u(m);
  buffer<float> wrong(65);
  EXPECT_EXIT(GORV::gorv_dequantize<float>(wrong, u.q, u.s, u.z, 64), testing::ExitedWithCode(1),
              "Weight size mismatch: 65 != 64");
  // 64 floats and one byte more: equal element counts, unequal bytes. The
  // sizes are then given in bytes, with the reason.
  buffer<float> ragged;
  static_cast<bytes&>(ragged).resize(257);
  ASSERT_EQ(ragged.size(), 64u);
  EXPECT_EXIT(GORV::gorv_dequantize<float>(ragged, u.q, u.s, u.z, 64), testing::ExitedWithCode(1),
              regex_literal("Weight size mismatch: 257 != 256: the output holds 257 bytes, "
                            "not a whole number of 4-byte elements; 64 elements expected\n"));
  // Nothing to produce: the empty output cannot be sized to zero.
  buffer<unsigned char> short_input(5119);
  bytes empty;
  EXPECT_THROW(GORV::gorv_dequantize<float>(empty, short_input, 256), std::runtime_error);
}

TEST(Dequantize, InconsistentInputsAreRefusedWithNothingWritten) {
  struct packed_refusal {
    const char* what;
    size_t chunks;
    int cols;
  };
  for (const auto& c :
       {packed_refusal{"positive multiple of 256", 1, 128},
        packed_refusal{"positive multiple of 256", 1, 0},
        packed_refusal{"positive multiple of 256", 2, 384},
        packed_refusal{"3 chunks, not a multiple of the 2 column blocks", 3, 512}}) {
    SCOPED_TRACE(c.what);
    buffer<unsigned char> in(c.chunks * 5120);
    buffer<float> out(c.chunks * 8192);
    std::memset(out.data(), 0xAB, out.size() * 4);
    expect_throws_with<std::invalid_argument>(
        [&] { GORV::gorv_dequantize<float>(out, in, c.cols); }, c.what);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(bits_of(out[i]), 0xABABABABu);
  }

  struct unpacked_refusal {
    const char* what;
    std::function<void(unpacked&, int&)> damage;
  };
  const std::vector<unpacked_refusal> cases = {
      {"positive multiple of 32", [](unpacked&, int& cols) { cols = 48; }},
      {"positive multiple of 32", [](unpacked&, int& cols) { cols = -32; }},
      {"qweight holds 31 words", [](unpacked& u, int&) { u.q.resize(31); }},
      {"zero_points holds 7 values", [](unpacked& u, int&) { u.z.resize(7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unpacked u(random_quantized(2, 128, 3));
    int cols = 128;
    c.damage(u, cols);
    buffer<bfloat16_t> out(256);
    std::memset(static_cast<void*>(out.data()), 0xAB, 512);
    expect_throws_with<std::invalid_argument>(
        [&] { GORV::gorv_dequantize<bfloat16_t>(out, u.q, u.s, u.z, cols); }, c.what);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].bits(), 0xABAB);
  }
}

// Packing a matrix and dequantizing it gives what the unpacked form gives, and
// the padded rows come out as zero.
TEST(Dequantize, PackedAndUnpackedAgreeOnAConvertedMatrix) {
  for (const auto& [rows, cols] : {std::pair<size_t, size_t>{40, 256}, {100, 768}, {64, 512}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    quantized m = random_quantized(rows, cols, static_cast<unsigned>(rows + cols));
    m.z[0] = -256;  // still exact in bfloat16
    m.z[1] = 256;
    unpacked source(m);
    buffer<bfloat16_t> expected;
    GORV::gorv_dequantize<bfloat16_t>(expected, source.q, source.s, source.z,
                                      static_cast<int>(cols));
    buffer<float> expected_f;
    GORV::gorv_dequantize<float>(expected_f, source.q, source.s, source.z, static_cast<int>(cols));

    unpacked work(m);
    const size_t padded = (rows + 31) / 32 * 32;
    buffer<unsigned char> packed(padded * cols * 5 / 8);
    gorvel_private_access::reorder(scratch_model(), packed, work.q, work.s, work.z,
                                   static_cast<int>(cols));
    buffer<bfloat16_t> got;
    GORV::gorv_dequantize<bfloat16_t>(got, packed, static_cast<int>(cols));
    buffer<float> got_f;
    GORV::gorv_dequantize<float>(got_f, packed, static_cast<int>(cols));
    ASSERT_EQ(got.size(), padded * cols);
    for (size_t i = 0; i < got.size(); ++i) {
      if (i < rows * cols) {
        ASSERT_EQ(got[i].bits(), expected[i].bits()) << "element " << i;
        // The packed float is the unrounded product; it rounds to the same bfloat16.
        ASSERT_EQ(bfloat16_t(got_f[i]).bits(), bits_of(expected[i])) << "element " << i;
        ASSERT_EQ(bits_of(expected_f[i]), static_cast<std::uint32_t>(expected[i].bits()) << 16);
      } else {
        ASSERT_EQ(got[i].bits(), 0) << "padded element " << i;
        ASSERT_EQ(bits_of(got_f[i]), 0u) << "padded element " << i;
      }
    }
  }
}

// The library's calls with a thread count give the bits of one thread, and
// the packed and unpacked forms of a converted matrix still agree, on
// matrices large enough to be cut among threads (the last row block padded
// in one of them).
TEST(Dequantize, ThreadCountsGiveTheBitsOfOneThread) {
  for (const auto& [rows, cols] : {std::pair<size_t, size_t>{2000, 2048}, {3000, 768}}) {
    quantized m = random_quantized(rows, cols, static_cast<unsigned>(rows + cols));
    unpacked source(m);
    buffer<bfloat16_t> unpacked_h;
    gorvel::dequantize_unpacked(unpacked_h, source.q, source.s, source.z, cols);
    buffer<float> unpacked_f;
    gorvel::dequantize_unpacked(unpacked_f, source.q, source.s, source.z, cols);
    unpacked work(m);
    buffer<unsigned char> packed((rows + 31) / 32 * 32 * cols * 5 / 8);
    gorvel_private_access::reorder(scratch_model(), packed, work.q, work.s, work.z,
                                   static_cast<int>(cols));
    bytes packed_h, packed_f;
    gorvel::dequantize_packed<bfloat16_t>(packed_h, packed, cols);
    gorvel::dequantize_packed<float>(packed_f, packed, cols);

    for (unsigned threads : {2u, 3u, 0u}) {
      SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + ", " +
                   std::to_string(threads) + " threads");
      gorvel::dequantize_matrix_options options;
      options.threads = threads;
      bytes h, f;
      gorvel::dequantize_packed<bfloat16_t>(h, packed, cols, options);
      gorvel::dequantize_packed<float>(f, packed, cols, options);
      ASSERT_EQ(h.size(), packed_h.size());
      ASSERT_EQ(f.size(), packed_f.size());
      EXPECT_EQ(std::memcmp(h.data(), packed_h.data(), h.size()), 0);
      EXPECT_EQ(std::memcmp(f.data(), packed_f.data(), f.size()), 0);
      // The valid rows of the packed bfloat16 are the unpacked bfloat16.
      EXPECT_EQ(std::memcmp(h.data(), unpacked_h.data(), rows * cols * 2), 0);

      buffer<bfloat16_t> uh;
      gorvel::dequantize_unpacked(uh, source.q, source.s, source.z, cols, options);
      buffer<float> uf(rows * cols);  // sized by the caller this time
      gorvel::dequantize_unpacked(uf, source.q, source.s, source.z, cols, options);
      EXPECT_EQ(std::memcmp(uh.data(), unpacked_h.data(), rows * cols * 2), 0);
      EXPECT_EQ(std::memcmp(uf.data(), unpacked_f.data(), rows * cols * 4), 0);
    }
  }
}
