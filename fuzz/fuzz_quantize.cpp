// The matrix quantizer: the input is a matrix of weights.
//
// Byte 0 chooses how the rest becomes weights (its low two bits: F32, BF16
// or F16 bit patterns, or signed bytes times a power of two taken from byte
// 2, which reaches tiny, huge and exactly gridded groups) and, with bit 2,
// that the first `cols` bytes after the header bytes are each column's
// importance (byte / 16, zeros included), which replaces the salience;
// byte 1 the column count (32 to 128). The matrix has as many whole rows as
// the bytes fill. quantize_matrix must refuse a non-finite weight naming its
// row and column, and otherwise give every group what fuzz_quantize.hpp
// checks, report the sums of its read-back, and store the same bits as the
// portable kernel.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_quantize.hpp"
#include "fuzz_support.hpp"
#include "gorvel/error.hpp"
#include "gorvel/quantize.hpp"
#include "kernels/quantize.hpp"

namespace {

namespace kernels = gorvel_kernels;

std::vector<float> weights_of(const std::uint8_t* data, std::size_t size, std::size_t cols) {
  const int mode = size > 0 ? data[0] & 3 : 0;
  const int exponent = size > 2 ? static_cast<int>(data[2]) - 140 : 0;
  const std::size_t skip = mode == 3 ? 3 : 2;
  if (size <= skip) return {};
  data += skip;
  size -= skip;
  const std::size_t width = mode == 0 ? 4 : mode == 3 ? 1 : 2;
  std::size_t n = size / width / cols * cols;
  n = std::min<std::size_t>(n, 64 * cols);
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* b = data + i * width;
    if (mode == 0) {
      std::memcpy(&w[i], b, 4);
    } else if (mode == 1) {
      const std::uint32_t bits = static_cast<std::uint32_t>(b[0] | b[1] << 8) << 16;
      std::memcpy(&w[i], &bits, 4);
    } else if (mode == 2) {
      w[i] = fuzz_quantize::half_to_float(static_cast<std::uint16_t>(b[0] | b[1] << 8));
    } else {
      w[i] = std::ldexp(static_cast<float>(static_cast<std::int8_t>(b[0])), exponent);
    }
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t cols = size > 1 ? 32 * (1 + data[1] % 4) : 32;
  const bool weighted_by_importance = size > 0 && (data[0] & 4) != 0;
  std::vector<float> importance;
  std::vector<std::uint8_t> input(data, data + size);
  if (weighted_by_importance) {
    if (size < 3 + cols) return 0;
    for (std::size_t j = 0; j < cols; ++j)
      importance.push_back(static_cast<float>(data[3 + j]) / 16.0f);
    input.erase(input.begin() + 3, input.begin() + 3 + static_cast<std::ptrdiff_t>(cols));
  }
  const std::vector<float> w = weights_of(input.data(), input.size(), cols);
  if (w.empty()) return 0;
  const std::size_t rows = w.size() / cols, groups = w.size() / 32;

  std::size_t bad = 0;
  while (bad < w.size() && std::isfinite(w[bad])) ++bad;
  buffer<unsigned int> q;
  buffer<rururivo::bfloat16_t> s;
  buffer<int> z;
  gorvel::quantize_matrix_options options;
  options.importance = weighted_by_importance ? importance.data() : nullptr;
  gorvel::quantization_error reported;
  try {
    reported = gorvel::quantize_matrix(w.data(), rows, cols, q, s, z, options, "fuzz");
  } catch (const gorvel::error& e) {
    FUZZ_REQUIRE(bad < w.size() && e.kind() == gorvel::errc::invalid_argument);
    const std::string want = "Non-finite weight in fuzz at row " + std::to_string(bad / cols) +
                             ", column " + std::to_string(bad % cols) + ": ";
    FUZZ_REQUIRE(std::string(e.what()).compare(0, want.size(), want) == 0);
    return 0;
  }
  FUZZ_REQUIRE(bad == w.size());
  FUZZ_REQUIRE(q.size() == w.size() / 8 && s.size() == groups && z.size() == groups);
  FUZZ_REQUIRE(reported.weights == w.size());

  fuzz_quantize::group_error total;
  double squares = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const float* wg = w.data() + 32 * g;
    // Each weight counts by its salience, or by its column's importance
    // when given; a group whose columns are all 0 is compared by the plain
    // error and counts for nothing in the weighted sums.
    double c[32];
    fuzz_quantize::salience(wg, c);
    bool counts = true;
    if (weighted_by_importance) {
      bool any = false;
      for (std::size_t i = 0; i < 32; ++i) {
        c[i] = static_cast<double>(importance[(32 * g + i) % cols]);
        any = any || c[i] > 0;
      }
      if (!any)
        for (std::size_t i = 0; i < 32; ++i) c[i] = 1.0;
      counts = any;
    }
    const fuzz_quantize::group_error e =
        fuzz_quantize::check_group(wg, c, q.data() + 4 * g, s.data()[g].bits(), z.data()[g]);
    total.plain += e.plain;
    if (counts) total.weighted += e.weighted;
  }
  for (float v : w) squares += static_cast<double>(v) * static_cast<double>(v);
  FUZZ_REQUIRE(std::fabs(reported.squared_error - total.plain) <= 1e-6 * total.plain);
  FUZZ_REQUIRE(std::fabs(reported.squared_weights - squares) <= 1e-6 * squares);
  FUZZ_REQUIRE(std::fabs(reported.weighted_squared_error - total.weighted) <=
               1e-5 * total.weighted);

  // The portable kernel stores the same bits as the one chosen at run time.
  std::vector<std::uint32_t> pq(groups * 4);
  std::vector<std::uint16_t> ps(groups);
  std::vector<std::int32_t> pz(groups);
  kernels::quant_sums sums;
  kernels::portable::quantize_groups(w.data(), groups, pq.data(), ps.data(), pz.data(), sums,
                                     options.importance, cols);
  FUZZ_REQUIRE(std::memcmp(pq.data(), q.data(), pq.size() * 4) == 0);
  FUZZ_REQUIRE(std::memcmp(ps.data(), s.data(), ps.size() * 2) == 0);
  FUZZ_REQUIRE(std::memcmp(pz.data(), z.data(), pz.size() * 4) == 0);
  FUZZ_REQUIRE(sums.error == reported.squared_error && sums.weights == reported.squared_weights &&
               sums.weighted_error == reported.weighted_squared_error);
  return 0;
}
