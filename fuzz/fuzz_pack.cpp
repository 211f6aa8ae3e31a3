// Packing and dequantization with fuzzed sizes, columns and values.
//
// A consistent matrix (rows, cols, codes, scales and zero points drawn from
// the input) is dequantized in its unpacked form, packed by _gorv_reorder and
// dequantized again from the chunks. The target asserts that the forms agree:
// bfloat16 outputs element for element on the real rows when every zero point
// is an integer of magnitude up to 256, padding rows decode to +0, the float
// outputs round to the bfloat16 ones, and the portable and AVX2 kernels give
// the same bits as the library's calls. Inconsistent arguments must be
// refused with std::invalid_argument before anything is written.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz_kernels.hpp"
#include "fuzz_support.hpp"
#include "gorvel/gorvel.hpp"
#include "internal.hpp"
#include "kernels/kernels.hpp"

using rururivo::bfloat16_t;
namespace kernels = gorvel_kernels;

namespace {

// The private helpers, reached through the tests' access hook; they use no
// member state, so any open model will do.
GORV& scratch_model() {
  static GORV* g = [] {
    const std::string dir = fuzz_support::fresh_subdir("empty-model");
    fuzz_support::write_file(dir + "/model.safetensors", fuzz_support::container_image("{}", ""));
    return new GORV(dir);
  }();
  return *g;
}

struct peer {
  static void reorder(bytes& out, buffer<unsigned int>& q, buffer<bfloat16_t>& s, buffer<int>& z,
                      int cols) {
    gorvel_private_access::reorder(scratch_model(), out, q, s, z, cols);
  }
  static void to_bf16(bytes& data) { gorvel_private_access::to_bf16(scratch_model(), data); }
};

constexpr std::size_t kRows = 32;
constexpr std::size_t kCols = 256;
constexpr std::size_t kChunk = 5120;

// Bytes drawn from the input, repeated when the input runs short.
class byte_pool {
 public:
  explicit byte_pool(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint8_t next() { return bytes_.empty() ? 0 : bytes_[at_++ % bytes_.size()]; }
  std::uint16_t next16() { return static_cast<std::uint16_t>(next() | next() << 8); }
  std::uint32_t next32() {
    return static_cast<std::uint32_t>(next16()) | std::uint32_t{next16()} << 16;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::uint32_t float_bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}
std::uint16_t round_bits(float v) { return bfloat16_t(v).bits(); }
std::uint32_t widened_bits(std::uint16_t b) { return std::uint32_t{b} << 16; }

using fuzz_support::isas;

template <typename T>
const T* as(const bytes& b) {
  return reinterpret_cast<const T*>(b.data());
}

// A consistent matrix: its two dequantized forms and every kernel agree.
void consistent(FuzzedDataProvider& fdp, bool small_zero_points) {
  const std::size_t cols = kCols * fdp.ConsumeIntegralInRange<std::size_t>(1, 4);
  const std::size_t rows = fdp.ConsumeIntegralInRange<std::size_t>(1, 66);
  const bool finite_scales = fdp.ConsumeBool();
  byte_pool pool(fdp.ConsumeRemainingBytes<std::uint8_t>());

  const std::size_t groups = rows * cols / 32;
  const std::size_t words = rows * cols / 8;
  buffer<unsigned int> q(words);
  buffer<bfloat16_t> s(groups);
  buffer<int> z(groups);
  for (std::size_t i = 0; i < groups; ++i) {
    std::uint16_t bits = pool.next16();
    if (finite_scales) bits &= 0xBFFF;  // exponent below the top: finite, any sign
    s[i] = bfloat16_t::from_bits(bits);
    z[i] = small_zero_points ? static_cast<int>(pool.next16() % 513) - 256
                             : static_cast<int>(pool.next32());
  }
  for (std::size_t i = 0; i < words; ++i) q[i] = pool.next32();

  // Unpacked form, both output types; the float form is the bfloat16 widened.
  buffer<bfloat16_t> ub;
  buffer<float> uf;
  GORV::gorv_dequantize<bfloat16_t>(ub, q, s, z, static_cast<int>(cols));
  GORV::gorv_dequantize<float>(uf, q, s, z, static_cast<int>(cols));
  FUZZ_REQUIRE(ub.size() == rows * cols && uf.size() == rows * cols);
  for (std::size_t i = 0; i < rows * cols; ++i)
    FUZZ_REQUIRE(float_bits(uf[i]) == widened_bits(ub[i].bits()));
  for (const auto isa : isas()) {
    std::vector<std::uint16_t> kb(rows * cols);
    std::vector<float> kf(rows * cols);
    const auto* sb = reinterpret_cast<const std::uint16_t*>(s.data());
    kernels::dequant_unpacked_bf16(isa, q.data(), sb, z.data(), groups, kb.data());
    kernels::dequant_unpacked_f32(isa, q.data(), sb, z.data(), groups, kf.data());
    FUZZ_REQUIRE(std::memcmp(kb.data(), ub.data(), kb.size() * 2) == 0);
    FUZZ_REQUIRE(std::memcmp(kf.data(), uf.data(), kf.size() * 4) == 0);
  }

  // Packing: _gorv_reorder pads copies of the inputs and packs them; each
  // kernel packs the unpadded inputs block by block, told how many rows are
  // real. All must give the same bytes.
  const std::size_t padded = (rows + kRows - 1) / kRows * kRows;
  const std::size_t packed_size = padded * cols * 5 / 8;
  bytes packed(packed_size);
  buffer<unsigned int> qc(words);
  buffer<bfloat16_t> sc(groups);
  buffer<int> zc(groups);
  qc.copy_from(q);
  sc.copy_from(s);
  zc.copy_from(z);
  peer::reorder(packed, qc, sc, zc, static_cast<int>(cols));
  FUZZ_REQUIRE(qc.size() == padded * cols / 8 && sc.size() == padded * cols / 32 &&
               zc.size() == padded * cols / 32);
  FUZZ_REQUIRE(std::memcmp(qc.data(), q.data(), words * 4) == 0);
  FUZZ_REQUIRE(std::memcmp(sc.data(), s.data(), groups * 2) == 0);
  FUZZ_REQUIRE(std::memcmp(zc.data(), z.data(), groups * 4) == 0);
  for (std::size_t i = words; i < qc.size(); ++i) FUZZ_REQUIRE(qc[i] == 0);
  for (std::size_t i = groups; i < sc.size(); ++i) FUZZ_REQUIRE(sc[i].bits() == 0 && zc[i] == 0);

  const std::size_t block_bytes = cols / kCols * kChunk;
  for (const auto isa : isas()) {
    std::vector<unsigned char> block(block_bytes);
    for (std::size_t row0 = 0; row0 < padded; row0 += kRows) {
      const std::size_t valid = std::min(kRows, rows - std::min(rows, row0));
      kernels::pack_row_block(isa, block.data(), q.data() + row0 * cols / 8,
                              reinterpret_cast<const std::uint16_t*>(s.data()) + row0 * cols / 32,
                              z.data() + row0 * cols / 32, cols, valid);
      FUZZ_REQUIRE(
          std::memcmp(block.data(), packed.data() + row0 / kRows * block_bytes, block_bytes) == 0);
    }
  }

  // Packed form, both output types.
  bytes pb;
  bytes pf;
  GORV::gorv_dequantize<bfloat16_t>(pb, packed, static_cast<int>(cols));
  GORV::gorv_dequantize<float>(pf, packed, static_cast<int>(cols));
  FUZZ_REQUIRE(pb.size() == padded * cols * 2 && pf.size() == padded * cols * 4);
  const auto* pbv = as<std::uint16_t>(pb);
  const auto* pfv = as<float>(pf);
  for (std::size_t r = 0; r < padded; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t i = r * cols + c;
      FUZZ_REQUIRE(round_bits(pfv[i]) == pbv[i]);
      if (r >= rows)
        FUZZ_REQUIRE(float_bits(pfv[i]) == 0 && pbv[i] == 0);
      else if (small_zero_points)
        FUZZ_REQUIRE(pbv[i] == ub[i].bits());
    }
  }
  fuzz_support::require_chunks_match(packed.data(), packed_size / kChunk, cols, pbv, pfv);
}

// Arguments of any sizes and any cols: refused with std::invalid_argument
// before anything is written, or handled.
void inconsistent(FuzzedDataProvider& fdp) {
  auto draw_cols = [&] {
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return static_cast<int>(kCols) * fdp.ConsumeIntegralInRange(-1, 5);
      case 1:
        return 32 * fdp.ConsumeIntegralInRange(-1, 40);
      default:
        return fdp.ConsumeIntegral<int>();
    }
  };
  const int cols = draw_cols();
  const std::size_t nq = fdp.ConsumeIntegralInRange<std::size_t>(0, 8192);
  const std::size_t ns = fdp.ConsumeIntegralInRange<std::size_t>(0, 1024);
  const std::size_t nz = fdp.ConsumeBool() ? ns : fdp.ConsumeIntegralInRange<std::size_t>(0, 1024);
  const std::size_t npacked = fdp.ConsumeIntegralInRange<std::size_t>(0, 6 * kChunk);
  const int dequant_cols = fdp.ConsumeBool() ? cols : draw_cols();
  byte_pool pool(fdp.ConsumeRemainingBytes<std::uint8_t>());

  buffer<unsigned int> q;
  buffer<bfloat16_t> s;
  buffer<int> z;
  bytes packed;
  if (nq) q.resize(nq);
  if (ns) s.resize(ns);
  if (nz) z.resize(nz);
  if (npacked) packed.resize(npacked);
  for (std::size_t i = 0; i < nq; ++i) q[i] = pool.next32();
  for (std::size_t i = 0; i < ns; ++i) s[i] = bfloat16_t::from_bits(pool.next16());
  for (std::size_t i = 0; i < nz; ++i) z[i] = static_cast<int>(pool.next32());
  for (std::size_t i = 0; i < npacked; ++i) packed.data()[i] = pool.next();

  // Unpacked dequantization of whatever sizes were drawn.
  {
    buffer<bfloat16_t> ub;
    buffer<float> uf;
    bool refused = false;
    try {
      GORV::gorv_dequantize<bfloat16_t>(ub, q, s, z, dequant_cols);
    } catch (const std::invalid_argument&) {
      refused = true;
    } catch (const std::runtime_error&) {
      FUZZ_REQUIRE(ns == 0);  // an output of zero size cannot be allocated
      refused = true;
    }
    if (refused) {
      FUZZ_REQUIRE(ub.size() == 0);
    } else {
      FUZZ_REQUIRE(ub.size() == ns * 32);
      GORV::gorv_dequantize<float>(uf, q, s, z, dequant_cols);  // the same arguments pass again
      for (std::size_t i = 0; i < ub.size(); ++i)
        FUZZ_REQUIRE(float_bits(uf[i]) == widened_bits(ub[i].bits()));
    }
  }

  // Packed dequantization of the drawn bytes.
  {
    bytes pb;
    bytes pf;
    bool refused = false;
    try {
      GORV::gorv_dequantize<bfloat16_t>(pb, packed, dequant_cols);
    } catch (const std::invalid_argument&) {
      refused = true;
    } catch (const std::runtime_error&) {
      FUZZ_REQUIRE(npacked < kChunk);  // an output of zero size cannot be allocated
      refused = true;
    }
    if (refused) {
      FUZZ_REQUIRE(pb.size() == 0);
    } else {
      FUZZ_REQUIRE(pb.size() == npacked / kChunk * kRows * kCols * 2);
      GORV::gorv_dequantize<float>(pf, packed, dequant_cols);
      const auto* pbv = as<std::uint16_t>(pb);
      const auto* pfv = as<float>(pf);
      for (std::size_t i = 0; i < pb.size() / 2; ++i) FUZZ_REQUIRE(round_bits(pfv[i]) == pbv[i]);
    }
  }

  // Reordering: refused before any byte of the output or the inputs changes,
  // or the output had exactly the packed size.
  std::vector<unsigned char> before(packed.data(), packed.data() + npacked);
  std::vector<unsigned int> q_before(q.data(), q.data() + nq);
  try {
    peer::reorder(packed, q, s, z, cols);
    FUZZ_REQUIRE(cols > 0 && cols % 256 == 0);
    const std::size_t per_row = static_cast<std::size_t>(cols) / 32;
    const std::size_t rows = ns / per_row;
    FUZZ_REQUIRE(rows * per_row == ns);
    const std::size_t padded = (rows + kRows - 1) / kRows * kRows;
    FUZZ_REQUIRE(npacked == padded * static_cast<std::size_t>(cols) * 5 / 8);
  } catch (const std::invalid_argument&) {
    FUZZ_REQUIRE(packed.size() == npacked && q.size() == nq && s.size() == ns && z.size() == nz);
    FUZZ_REQUIRE(npacked == 0 || std::memcmp(before.data(), packed.data(), npacked) == 0);
    FUZZ_REQUIRE(nq == 0 || std::memcmp(q_before.data(), q.data(), nq * 4) == 0);
  }
}

// Float to bfloat16: in place through _to_bf16 and through each kernel, as
// bfloat16_t rounds a float.
void rounding(FuzzedDataProvider& fdp) {
  const std::size_t n = fdp.ConsumeIntegralInRange<std::size_t>(1, 600);
  byte_pool pool(fdp.ConsumeRemainingBytes<std::uint8_t>());
  std::vector<float> values(n);
  for (auto& v : values) {
    const std::uint32_t bits = pool.next32();
    std::memcpy(&v, &bits, 4);
  }
  bytes data(n * 4);
  std::memcpy(data.data(), values.data(), n * 4);
  peer::to_bf16(data);
  FUZZ_REQUIRE(data.size() == n * 2);
  const auto* rounded = as<std::uint16_t>(data);
  for (std::size_t i = 0; i < n; ++i) FUZZ_REQUIRE(rounded[i] == round_bits(values[i]));
  for (const auto isa : isas()) {
    std::vector<std::uint16_t> out(n);
    kernels::to_bf16(isa, values.data(), out.data(), n);
    FUZZ_REQUIRE(std::memcmp(out.data(), rounded, n * 2) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  switch (fdp.ConsumeIntegralInRange(0, 4)) {
    case 0:
    case 1:
      consistent(fdp, true);
      break;
    case 2:
      consistent(fdp, false);
      break;
    case 3:
      inconsistent(fdp);
      break;
    default:
      rounding(fdp);
      break;
  }
  return 0;
}
