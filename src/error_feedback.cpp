#include "error_feedback.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "gorvel/error.hpp"
#include "kernels/quantize_common.hpp"

namespace gorvel_detail {
namespace {

gorvel::error bad(const std::string& what, const std::string& tensor_name) {
  return gorvel::error(gorvel::errc::invalid_argument,
                       "Bad second moment for " + tensor_name + ": " + what, std::string(),
                       tensor_name);
}

// In place: the lower Cholesky factor L of the symmetric positive definite
// `a` (n x n, row-major, L L^T = a); false when a pivot is not positive.
bool cholesky(std::vector<double>& a, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    if (!(d > 0)) return false;
    d = std::sqrt(d);
    a[j * n + j] = d;
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) v -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = v / d;
    }
    for (std::size_t k = j + 1; k < n; ++k) a[j * n + k] = 0;
  }
  return true;
}

}  // namespace

std::vector<double> feedback_factor(const float* m, std::size_t cols,
                                    const std::string& tensor_name) {
  const std::size_t n = cols;
  double mean_diagonal = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (!std::isfinite(m[i * n + j]))
        throw bad("not finite at row " + std::to_string(i) + ", column " + std::to_string(j),
                  tensor_name);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (m[i * n + j] != m[j * n + i])
        throw bad("not symmetric at row " + std::to_string(i) + ", column " + std::to_string(j),
                  tensor_name);
  for (std::size_t i = 0; i < n; ++i) {
    if (m[i * n + i] < 0)
      throw bad("negative diagonal at column " + std::to_string(i), tensor_name);
    mean_diagonal += static_cast<double>(m[i * n + i]) / static_cast<double>(n);
  }
  if (!(mean_diagonal > 0)) return {};
  // The damped matrix, then its inverse through its Cholesky factor, then the
  // inverse's factor: the inverse is (L^-1)^T L^-1, whose upper factor U
  // satisfies U^T U = inverse.
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a[i * n + j] = static_cast<double>(m[i * n + j]);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i * n + i] == 0) {
      for (std::size_t j = 0; j < n; ++j) a[i * n + j] = a[j * n + i] = 0;
      a[i * n + i] = 1;
    }
    a[i * n + i] += 0.1 * mean_diagonal;
  }
  if (!cholesky(a, n)) throw bad("not positive semi-definite", tensor_name);
  // L^-1 (lower) by forward substitution column by column, stored transposed
  // (lt[c * n + i] = L^-1[i][c]) so that every inner loop reads rows.
  std::vector<double> lt(n * n, 0.0);
  for (std::size_t c = 0; c < n; ++c) {
    double* col = &lt[c * n];
    col[c] = 1 / a[c * n + c];
    for (std::size_t i = c + 1; i < n; ++i) {
      const double* row = &a[i * n];
      double v = 0;
      for (std::size_t k = c; k < i; ++k) v -= row[k] * col[k];
      col[i] = v / a[i * n + i];
    }
  }
  std::vector<double>().swap(a);
  // The inverse, (L^-1)^T L^-1: inv[i][j] sums L^-1[k][i] L^-1[k][j] over
  // k >= max(i, j) in increasing k, the dot product of two rows of lt.
  std::vector<double> inv(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double* ri = &lt[i * n];
      const double* rj = &lt[j * n];
      double v = 0;
      for (std::size_t k = i; k < n; ++k) v += ri[k] * rj[k];
      inv[i * n + j] = inv[j * n + i] = v;
    }
  std::vector<double>().swap(lt);
  if (!cholesky(inv, n)) throw bad("not positive semi-definite", tensor_name);
  // U = the inverse's lower factor transposed, in place (cholesky leaves the
  // upper triangle zero).
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) std::swap(inv[i * n + j], inv[j * n + i]);
  return inv;
}

std::vector<float> second_moment_diagonal(const float* m, std::size_t cols) {
  std::vector<float> diagonal(cols);
  for (std::size_t j = 0; j < cols; ++j) diagonal[j] = m[j * cols + j];
  return diagonal;
}

void quantize_rows_with_feedback(const float* w, std::size_t rows, std::size_t cols,
                                 const std::vector<double>& factor, const float* importance,
                                 std::uint32_t* q, std::uint16_t* s, std::int32_t* z,
                                 gorvel_kernels::quant_sums& sums) {
  namespace k = gorvel_kernels;
  namespace qd = gorvel_kernels::quant_detail;
  const k::isa isa = k::best_isa();
  std::vector<double> x(cols);
  float block[32];
  std::uint32_t words[4];
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = w + r * cols;
    for (std::size_t j = 0; j < cols; ++j) x[j] = static_cast<double>(row[j]);
    for (std::size_t g0 = 0; g0 < cols; g0 += 32) {
      const std::size_t g = (r * cols + g0) / 32;
      for (int i = 0; i < 32; ++i) {
        const double v = x[g0 + i];
        // Fed-back values stay finite floats: clamp to float's range.
        block[i] = static_cast<float>(std::fmax(-3.4e38, std::fmin(3.4e38, v)));
      }
      k::quant_sums ignored;
      k::quantize_groups(isa, block, 1, words, s + g, z + g, ignored, importance + g0, 32);
      float scale;
      const std::uint32_t bits = static_cast<std::uint32_t>(s[g]) << 16;
      std::memcpy(&scale, &bits, 4);
      float grid[16];
      for (int c = 0; c < 16; ++c)
        grid[c] = qd::round_bf16(scale * (static_cast<float>(c) - static_cast<float>(z[g])));
      std::uint32_t* out = q + 4 * g;
      for (int i = 0; i < 4; ++i) out[i] = 0;
      float back[32];
      for (int i = 0; i < 32; ++i) {
        const std::size_t j = g0 + i;
        const double v = x[j];
        int best = 0;
        double best_d = std::fabs(static_cast<double>(grid[0]) - v);
        for (int c = 1; c < 16; ++c) {
          const double d = std::fabs(static_cast<double>(grid[c]) - v);
          if (d < best_d) best_d = d, best = c;
        }
        out[i / 8] |= static_cast<std::uint32_t>(best) << (4 * (i % 8));
        back[i] = grid[best];
        if (factor.empty()) continue;
        const double* u = &factor[j * cols];
        const double e = (v - static_cast<double>(grid[best])) / u[j];
        for (std::size_t t = j + 1; t < cols; ++t) x[t] -= e * u[t];
      }
      // The sums against the original weights.
      qd::group_objective o;
      qd::group_objective_of(row + g0, importance + g0, 32, 0, o);
      double plain = 0, squares = 0, weighted = 0, weighted_squares = 0;
      for (int i = 0; i < 32; ++i) {
        const double d = static_cast<double>(back[i]) - static_cast<double>(row[g0 + i]);
        const double v2 = static_cast<double>(row[g0 + i]) * static_cast<double>(row[g0 + i]);
        plain += d * d;
        squares += v2;
        weighted += static_cast<double>(o.c[i]) * d * d;
        weighted_squares += static_cast<double>(o.c[i]) * v2;
      }
      sums.add(plain, squares, weighted, weighted_squares, o.norm);
    }
  }
}

}  // namespace gorvel_detail
