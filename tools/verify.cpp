// gorvel verify: proves that a converted model holds exactly the weights of
// its source, by dequantizing both forms and comparing the bits.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.hpp"
#include "container.hpp"
#include "fail.hpp"
#include "gorvel/gorvel.hpp"
#include "llama.hpp"
#include "progress.hpp"

namespace gorvel_tool {

const char verify_usage[] =
    "usage: gorvel verify MODEL_DIR\n"
    "\n"
    "Checks that MODEL_DIR/model.gorv holds exactly the weights of MODEL_DIR/model.safetensors:\n"
    "every tensor a conversion writes is there with the right shape; every packed weight,\n"
    "dequantized to bfloat16, equals the dequantization of its source codes, scales and zero\n"
    "points on every source row, and its padded rows are +0; every other tensor equals its\n"
    "source (F32 through rounding to bfloat16). Groups whose zero point bfloat16 cannot hold\n"
    "exactly (some integers above 256 in magnitude, such as 257) cannot agree exactly; such a\n"
    "tensor is reported as not comparable exactly, and those groups are checked against the\n"
    "zero point rounded to bfloat16 instead.\n"
    "\n"
    "Each tensor that differs is reported with its first differing row and column. Exit status\n"
    "0 only when everything matches.\n";

namespace {

constexpr std::size_t chunk_rows = 32;
constexpr std::size_t chunk_cols = 256;
constexpr std::size_t chunk_bytes = 5120;
constexpr std::size_t group = 32;

// Values of a packed weight dequantized per step, in each of the two forms.
constexpr std::size_t step_values = std::size_t{1} << 21;
// Source bytes of a plain tensor compared per step.
constexpr std::size_t step_bytes = std::size_t{4} << 20;

using gorvel_detail::shape_text;

std::string bf16_text(std::uint16_t bits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g (bits 0x%04x)",
                static_cast<double>(static_cast<float>(bfloat16_t::from_bits(bits))), bits);
  return text;
}

// One element of a plain tensor of `dtype`, as stored.
std::string element_text(const std::string& dtype, const unsigned char* p) {
  char text[96];
  if (dtype == "BF16") {
    std::uint16_t bits;
    std::memcpy(&bits, p, 2);
    return bf16_text(bits);
  }
  if (dtype == "F32") {
    float v;
    std::uint32_t bits;
    std::memcpy(&v, p, 4);
    std::memcpy(&bits, p, 4);
    std::snprintf(text, sizeof text, "%.9g (bits 0x%08x)", static_cast<double>(v), bits);
    return text;
  }
  if (dtype == "I8" || dtype == "U8") {
    const int v = dtype == "I8" ? static_cast<int>(static_cast<signed char>(p[0])) : p[0];
    std::snprintf(text, sizeof text, "%d (bits 0x%02x)", v, p[0]);
    return text;
  }
  if (dtype == "I16" || dtype == "FP16") {
    std::int16_t v;
    std::uint16_t bits;
    std::memcpy(&v, p, 2);
    std::memcpy(&bits, p, 2);
    if (dtype == "FP16")
      std::snprintf(text, sizeof text, "bits 0x%04x", bits);
    else
      std::snprintf(text, sizeof text, "%d (bits 0x%04x)", v, bits);
    return text;
  }
  if (dtype == "I32") {
    std::int32_t v;
    std::uint32_t bits;
    std::memcpy(&v, p, 4);
    std::memcpy(&bits, p, 4);
    std::snprintf(text, sizeof text, "%" PRId32 " (bits 0x%08" PRIx32 ")", v, bits);
    return text;
  }
  if (dtype == "I64") {
    std::int64_t v;
    std::memcpy(&v, p, 8);
    std::snprintf(text, sizeof text, "%" PRId64 " (bits 0x%016" PRIx64 ")", v,
                  static_cast<std::uint64_t>(v));
    return text;
  }
  std::snprintf(text, sizeof text, "byte 0x%02x", p[0]);
  return text;
}

std::size_t element_width(const std::string& dtype) {
  if (dtype == "F32" || dtype == "I32") return 4;
  if (dtype == "BF16" || dtype == "FP16" || dtype == "I16") return 2;
  if (dtype == "I64") return 8;
  return 1;
}

// Whether the packed form stores this zero point exactly: it keeps zero
// points as bfloat16.
bool exact_in_bf16(int z) {
  if (z >= -256 && z <= 256) return true;
  return static_cast<double>(static_cast<float>(bfloat16_t(z))) == static_cast<double>(z);
}

// What was found wrong with one tensor.
struct tensor_report {
  std::vector<std::string> problems;  // missing, wrong shape, inconsistent source
  std::uint64_t values = 0;           // values compared
  std::uint64_t mismatches = 0;       // values that differ
  std::string first;                  // where and how the first one differs
  std::uint64_t inexact_groups = 0;   // groups whose zero point is not exact in bfloat16
  int inexact_zero = 0;               // the first such zero point

  void mismatch(const std::string& where, const std::string& have, const std::string& want) {
    if (mismatches++ == 0) first = where + ": model.gorv has " + have + ", expected " + want;
  }
  bool failed() const { return !problems.empty() || mismatches != 0; }
};

std::string at_row_col(std::uint64_t row, std::uint64_t col) {
  return "row " + std::to_string(row) + ", column " + std::to_string(col);
}

class verifier {
 public:
  verifier(container& converted, container& source, progress_meter& meter)
      : converted_(converted), source_(source), meter_(meter) {}

  std::uint64_t bytes_done() const { return bytes_done_; }

  void packed(const tensor_metadata& c, const tensor_metadata& w, tensor_report& report) {
    const tensor_metadata* scale = source_.find(w.name + "_scale");
    const tensor_metadata* zero = source_.find(w.name + "_zero_point");
    if (scale == nullptr) report.problems.push_back("no " + w.name + "_scale in model.safetensors");
    if (zero == nullptr)
      report.problems.push_back("no " + w.name + "_zero_point in model.safetensors");
    if (scale == nullptr || zero == nullptr) return;
    const tensor_metadata& s = *scale;
    const tensor_metadata& z = *zero;

    if (w.shape.size() != 2 || s.shape.size() != 2) {
      report.problems.push_back("source weight " + shape_text(w.shape) + " or scales " +
                                shape_text(s.shape) + " not 2-D");
      return;
    }
    // A packed weight holds fewer than 2^31 codes.
    if (w.shape[0] >= (std::size_t{1} << 31) || w.shape[1] >= (std::size_t{1} << 28)) {
      report.problems.push_back("source weight " + shape_text(w.shape) + " too large to pack");
      return;
    }
    const std::size_t rows = w.shape[0];
    const std::size_t cols = 8 * w.shape[1];
    const std::size_t groups = cols / group;
    if (cols % chunk_cols != 0 || s.shape[0] != rows || s.shape[1] * group != cols ||
        z.element_count != s.element_count || w.byte_size != 4 * w.element_count ||
        s.byte_size != 2 * s.element_count || z.byte_size != 4 * z.element_count) {
      report.problems.push_back("inconsistent source: weight " + w.dtype + " " +
                                shape_text(w.shape) + ", scales " + s.dtype + " " +
                                shape_text(s.shape) + ", zero points " + z.dtype + " " +
                                shape_text(z.shape));
      return;
    }
    const std::size_t padded = (rows + chunk_rows - 1) / chunk_rows * chunk_rows;
    if (c.dtype != "GORV" || c.shape != std::vector<std::size_t>{padded, cols}) {
      report.problems.push_back(c.dtype + " " + shape_text(c.shape) + " in model.gorv, expected " +
                                "GORV " + shape_text({padded, cols}) +
                                " (source rows rounded up to 32, 8 x source words per row)");
      return;
    }
    if (padded * cols >= (std::size_t{1} << 31)) {
      report.problems.push_back("source weight " + shape_text(w.shape) + " too large to pack");
      return;
    }

    const int cols_arg = static_cast<int>(cols);
    const std::size_t block_bytes = cols / chunk_cols * chunk_bytes;
    const std::size_t blocks = padded / chunk_rows;
    const std::size_t step =
        std::min(blocks, std::max<std::size_t>(1, step_values / (chunk_rows * cols)));
    std::vector<unsigned char>& chunks = grown(chunks_, step * block_bytes);
    std::vector<bfloat16_t>& from_packed = grown(from_packed_, step * chunk_rows * cols);
    std::vector<bfloat16_t>& from_source = grown(from_source_, step * chunk_rows * cols);
    std::vector<unsigned int>& q = grown(q_, step * chunk_rows * cols / 8);
    std::vector<bfloat16_t>& sc = grown(scales_, step * chunk_rows * groups);
    std::vector<int>& zp = grown(zeros_, step * chunk_rows * groups);

    for (std::size_t rb = 0; rb < blocks; rb += step) {
      const std::size_t n_blocks = std::min(step, blocks - rb);
      const std::size_t row0 = rb * chunk_rows;
      const std::size_t n_rows = n_blocks * chunk_rows;
      const std::size_t real = std::min(rows - row0, n_rows);

      converted_.read(chunks.data(), c, rb * block_bytes, n_blocks * block_bytes);
      bytes packed_in(chunks.data(), n_blocks * block_bytes);
      bytes packed_out(from_packed.data(), n_rows * cols * sizeof(bfloat16_t));
      GORV::gorv_dequantize<bfloat16_t>(packed_out, packed_in, cols_arg);

      source_.read(q.data(), w, row0 * cols / 2, real * cols / 2);
      source_.read(sc.data(), s, row0 * groups * 2, real * groups * 2);
      source_.read(zp.data(), z, row0 * groups * 4, real * groups * 4);
      buffer<unsigned int> q_view(q.data(), real * cols / 8);
      buffer<bfloat16_t> s_view(sc.data(), real * groups);
      buffer<int> z_view(zp.data(), real * groups);
      buffer<bfloat16_t> source_out(from_source.data(), real * cols);
      GORV::gorv_dequantize<bfloat16_t>(source_out, q_view, s_view, z_view, cols_arg);

      for (std::size_t r = 0; r < real; ++r)
        compare_row(report, row0 + r, cols, from_packed.data() + r * cols,
                    from_source.data() + r * cols, q.data() + r * cols / 8, sc.data() + r * groups,
                    zp.data() + r * groups);
      for (std::size_t r = real; r < n_rows; ++r) {
        const bfloat16_t* have = from_packed.data() + r * cols;
        for (std::size_t j = 0; j < cols; ++j)
          if (have[j].bits() != 0)
            report.mismatch(at_row_col(row0 + r, j) + " (a padded row)", bf16_text(have[j].bits()),
                            "+0 (bits 0x0000)");
      }
      report.values += n_rows * cols;
      bytes_done_ += n_blocks * block_bytes;
      meter_.advance(bytes_done_);
    }
  }

  void plain(const tensor_metadata& c, const tensor_metadata& s, tensor_report& report) {
    const bool rounded = s.dtype == "F32";
    const std::string dtype = rounded ? "BF16" : s.dtype;
    const std::size_t bytes = rounded ? s.byte_size / 2 : s.byte_size;
    if (c.dtype != dtype || c.shape != s.shape || c.byte_size != bytes) {
      report.problems.push_back(c.dtype + " " + shape_text(c.shape) + " of " +
                                std::to_string(c.byte_size) + " bytes in model.gorv, expected " +
                                dtype + " " + shape_text(s.shape) + " of " + std::to_string(bytes) +
                                " bytes");
      return;
    }
    const std::size_t width = element_width(s.dtype);
    const std::size_t row_len = s.shape.size() == 2 ? s.shape[1] : 0;
    auto where = [&](std::uint64_t e) {
      return row_len != 0 ? at_row_col(e / row_len, e % row_len) : "element " + std::to_string(e);
    };
    const std::size_t step = std::min(s.byte_size, step_bytes);
    std::vector<unsigned char>& src = grown(source_bytes_, step);
    std::vector<unsigned char>& have = grown(chunks_, step);
    for (std::uint64_t at = 0; at < s.byte_size;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(step, s.byte_size - at));
      const std::size_t n_out = rounded ? n / 2 : n;
      source_.read(src.data(), s, at, n);
      converted_.read(have.data(), c, rounded ? at / 2 : at, n_out);
      if (rounded) {
        for (std::size_t i = 0; i < n / 4; ++i) {
          float v;
          std::uint16_t got;
          std::memcpy(&v, src.data() + 4 * i, 4);
          std::memcpy(&got, have.data() + 2 * i, 2);
          const std::uint16_t want = bfloat16_t(v).bits();
          if (got != want)
            report.mismatch(
                where(at / 4 + i), bf16_text(got),
                bf16_text(want) + ", the rounding of " + element_text("F32", src.data() + 4 * i));
        }
      } else if (std::memcmp(src.data(), have.data(), n) != 0) {
        for (std::size_t i = 0; i + width <= n; i += width)
          if (std::memcmp(src.data() + i, have.data() + i, width) != 0)
            report.mismatch(where((at + i) / width), element_text(s.dtype, have.data() + i),
                            element_text(s.dtype, src.data() + i));
      }
      report.values += n / width;
      at += n;
      bytes_done_ += n_out;
      meter_.advance(bytes_done_);
    }
  }

 private:
  // One source row: the packed form's values against the source's, group by
  // group where a zero point is not exact in bfloat16.
  static void compare_row(tensor_report& report, std::size_t row, std::size_t cols,
                          const bfloat16_t* have, const bfloat16_t* want, const unsigned int* q,
                          const bfloat16_t* s, const int* z) {
    const std::size_t groups = cols / group;
    const bool all_exact = std::all_of(z, z + groups, exact_in_bf16);
    if (all_exact && std::memcmp(have, want, cols * sizeof(bfloat16_t)) == 0) return;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t c0 = g * group;
      if (exact_in_bf16(z[g])) {
        if (std::memcmp(have + c0, want + c0, group * sizeof(bfloat16_t)) == 0) continue;
        for (std::size_t j = c0; j < c0 + group; ++j)
          if (have[j].bits() != want[j].bits())
            report.mismatch(at_row_col(row, j), bf16_text(have[j].bits()),
                            bf16_text(want[j].bits()));
        continue;
      }
      // What the packed form must give: the zero point stored as bfloat16,
      // (q - z) * s in single precision, rounded to bfloat16.
      if (report.inexact_groups++ == 0) report.inexact_zero = z[g];
      const float zf = static_cast<float>(bfloat16_t(z[g]));
      const float sf = static_cast<float>(s[g]);
      for (std::size_t j = c0; j < c0 + group; ++j) {
        const unsigned code = (q[j / 8] >> (4 * (j % 8))) & 0xFu;
        const std::uint16_t expected = bfloat16_t((static_cast<float>(code) - zf) * sf).bits();
        if (have[j].bits() != expected)
          report.mismatch(at_row_col(row, j), bf16_text(have[j].bits()),
                          bf16_text(expected) + " (with the zero point " + std::to_string(z[g]) +
                              " rounded to bfloat16)");
      }
    }
  }

  // A scratch vector of at least `n` elements, kept from one tensor to the
  // next.
  template <typename T>
  static std::vector<T>& grown(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v;
  }

  container& converted_;
  container& source_;
  progress_meter& meter_;
  std::uint64_t bytes_done_ = 0;
  std::vector<unsigned char> chunks_;
  std::vector<unsigned char> source_bytes_;
  std::vector<bfloat16_t> from_packed_;
  std::vector<bfloat16_t> from_source_;
  std::vector<unsigned int> q_;
  std::vector<bfloat16_t> scales_;
  std::vector<int> zeros_;
};

std::vector<std::string> names_of(const container& c) {
  std::vector<std::string> names;
  for (const auto& t : c.records()) names.push_back(t.name);
  return names;
}

}  // namespace

int run_verify(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {});
  if (args.positional.empty()) throw usage_error("missing MODEL_DIR");
  if (args.positional.size() > 1)
    throw usage_error("unexpected argument '" + args.positional[1] + "'");
  const std::string dir = args.positional[0];
  const std::string converted_path = dir + "/model.gorv";
  const std::string source_path = dir + "/model.safetensors";
  require_readable(source_path);
  require_readable(converted_path, " (convert the model first: gorvel convert " + dir + ")");

  container converted(converted_path);
  container source(source_path);
  const int layers = count_layers(names_of(source));
  const int converted_layers = count_layers(names_of(converted));
  const std::vector<listed_tensor> list = conversion_list(layers);

  std::vector<std::string> general;  // problems that belong to no listed tensor
  if (converted_layers != layers)
    general.push_back("model.gorv has " + std::to_string(converted_layers) +
                      " layers, model.safetensors " + std::to_string(layers));
  std::set<std::string> listed;
  for (const auto& entry : list) listed.insert(entry.name);
  for (const auto& t : converted.records())
    if (listed.count(t.name) == 0)
      general.push_back("unexpected tensor " + t.name + " in model.gorv: no conversion writes it");

  std::uint64_t bytes_total = 0;
  for (const auto& entry : list)
    if (const tensor_metadata* c = converted.find(entry.name)) bytes_total += c->byte_size;

  progress_meter meter("verify");
  meter.set_totals(list.size(), bytes_total);
  verifier check(converted, source, meter);
  std::size_t checked = 0;
  std::size_t failed = 0;
  std::size_t inexact = 0;
  auto say = [&](const std::string& line) {
    meter.clear();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  for (const std::string& problem : general) say("FAIL " + problem);

  std::size_t done = 0;
  for (const auto& entry : list) {
    tensor_report report;
    const tensor_metadata* c = converted.find(entry.name);
    const tensor_metadata* s = source.find(entry.name);
    if (s == nullptr) report.problems.push_back("not in model.safetensors");
    if (c == nullptr) report.problems.push_back("missing from model.gorv");
    if (c != nullptr && s != nullptr) {
      ++checked;
      if (entry.packed)
        check.packed(*c, *s, report);
      else
        check.plain(*c, *s, report);
    }
    for (const std::string& problem : report.problems) say("FAIL " + entry.name + ": " + problem);
    if (report.mismatches != 0)
      say("FAIL " + entry.name + ": " + std::to_string(report.mismatches) + " of " +
          std::to_string(report.values) + " values differ; first at " + report.first);
    if (report.inexact_groups != 0) {
      ++inexact;
      say("NOTE " + entry.name + ": not comparable exactly (zero point " +
          std::to_string(report.inexact_zero) +
          " not exact in bfloat16): " + std::to_string(report.inexact_groups) +
          " groups checked against their zero point rounded to bfloat16 instead");
    }
    if (report.failed()) ++failed;
    meter.tensor_done(entry.name, ++done, check.bytes_done());
  }
  meter.finish();

  const std::size_t mismatches = failed + general.size();
  std::printf("verify: %zu of %zu tensors checked, %llu bytes compared (%s) in %s, %zu mismatch%s",
              checked, list.size(), static_cast<unsigned long long>(check.bytes_done()),
              format_mb(check.bytes_done()).c_str(), format_seconds(meter.seconds()).c_str(),
              mismatches, mismatches == 1 ? "" : "es");
  if (inexact != 0) std::printf(", %zu not comparable exactly", inexact);
  if (mismatches == 0)
    std::printf(": %s holds exactly the weights of %s\n", converted_path.c_str(),
                source_path.c_str());
  else
    std::printf(": %s does not match %s\n", converted_path.c_str(), source_path.c_str());
  return mismatches == 0 ? 0 : 1;
}

}  // namespace gorvel_tool
