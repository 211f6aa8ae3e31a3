#include "gorvel/quantize.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_writer.hpp"
#include "fail.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/safetensors.hpp"
#include "kernels/kernels.hpp"
#include "kernels/quantize.hpp"

namespace gorvel {

namespace {

namespace kernels = gorvel_kernels;

std::string float_text(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
  return text;
}

// Sizes an output buffer as the library's operations do: an empty one is
// resized, a sized one must hold `count` elements. Only checks when `apply`
// is false.
template <typename T>
void size_output(buffer<T>& out, std::size_t count, const char* what, bool apply) {
  if (out.size() == 0 && out.bdata() == nullptr) {
    if (apply) out.resize(count);
    return;
  }
  if (out.size() != count || out.bytes::size() != count * sizeof(T))
    throw std::invalid_argument(std::string("quantize_matrix: ") + what + " holds " +
                                std::to_string(out.size()) + " elements, not the " +
                                std::to_string(count) + " that the matrix needs");
}

// The message for the first non-finite weight of `n` weights of a matrix
// with `cols` columns whose first row is `first_row`; empty when all are
// finite.
std::string non_finite_message(const float* weights, std::size_t n, std::size_t cols,
                               std::size_t first_row, const std::string& tensor_name) {
  const std::size_t bad = kernels::first_non_finite(kernels::best_isa(), weights, n);
  if (bad == n) return {};
  return "Non-finite weight in " + tensor_name + " at row " +
         std::to_string(first_row + bad / cols) + ", column " + std::to_string(bad % cols) + ": " +
         float_text(weights[bad]);
}

}  // namespace

quantization_error quantize_matrix(const float* weights, std::size_t rows, std::size_t cols,
                                   buffer<unsigned int>& codes,
                                   buffer<rururivo::bfloat16_t>& scales, buffer<int>& zero_points,
                                   const std::string& tensor_name) {
  if (cols == 0 || cols % layout::group_size != 0)
    throw std::invalid_argument("quantize_matrix: cols must be a positive multiple of 32, not " +
                                std::to_string(cols) + " (" + tensor_name + ")");
  if (rows == 0)
    throw std::invalid_argument("quantize_matrix: rows must be positive (" + tensor_name + ")");
  if (rows > SIZE_MAX / 4 / cols)
    throw std::invalid_argument("quantize_matrix: " + std::to_string(rows) + " x " +
                                std::to_string(cols) + " weights overflow the sizes (" +
                                tensor_name + ")");
  if (weights == nullptr)
    throw std::invalid_argument("quantize_matrix: no weights given (" + tensor_name + ")");
  const std::size_t n = rows * cols;
  const std::size_t groups = n / layout::group_size;
  size_output(codes, n / 8, "codes", false);
  size_output(scales, groups, "scales", false);
  size_output(zero_points, groups, "zero_points", false);

  const std::string bad = non_finite_message(weights, n, cols, 0, tensor_name);
  if (!bad.empty()) throw std::invalid_argument(bad);

  size_output(codes, n / 8, "codes", true);
  size_output(scales, groups, "scales", true);
  size_output(zero_points, groups, "zero_points", true);
  kernels::quant_sums sums;
  kernels::quantize_groups(kernels::best_isa(), weights, groups, codes.data(),
                           reinterpret_cast<std::uint16_t*>(scales.data()), zero_points.data(),
                           sums);
  quantization_error result;
  result.squared_error = sums.error;
  result.squared_weights = sums.weights;
  result.weights = n;
  return result;
}

// --- Model directories -------------------------------------------------------

namespace {

// Thrown inside a model quantization; the caller removes the partial output,
// then ends the process with the message.
struct model_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The source container. Tensors are found and read only by name through the
// reader's calls.
// The source model of a directory (one file or sharded), read by tensor.
class source_file : public GORV {
 public:
  explicit source_file(const std::string& dir) : GORV(dir, gorvel::source_model) {}
  void check_range(const tensor_metadata& record) const { _check_data_range(record); }

  // `n` bytes from `at` bytes into the tensor's data.
  void read(const tensor_metadata& record, std::size_t at, std::size_t n, void* dst) {
    std::string problem = _read_tensor(dst, record, at, n);
    if (!problem.empty()) throw model_failure(std::move(problem));
  }
};

std::size_t float_width(const std::string& dtype) {
  if (dtype == "F32") return 4;
  if (dtype == "BF16" || dtype == "F16") return 2;
  return 0;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // exact
    return sign ? -magnitude : magnitude;
  }
  if (exponent == 31)
    bits = sign | 0x7F800000u | (mantissa << 13);
  else
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// `n` elements of a float dtype to floats.
void to_floats(const std::string& dtype, const unsigned char* src, std::size_t n, float* dst) {
  if (dtype == "F32") {
    std::memcpy(dst, src, n * 4);
  } else if (dtype == "BF16") {
    kernels::bf16_to_floats(kernels::best_isa(), src, n, dst);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      dst[i] = half_to_float(static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8)));
  }
}

bool is_plain_float_tensor(const std::string& name) {
  auto ends_with = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  return name == "model.embed_tokens.weight" || name == "model.norm.weight" ||
         (name.compare(0, 13, "model.layers.") == 0 &&
          (ends_with(".input_layernorm.weight") || ends_with(".post_attention_layernorm.weight")));
}

enum class kind { copy, plain, quantize };

// One source tensor's part of the output: one record, or three for a
// quantized weight (codes, scales, zero points).
struct planned_tensor {
  const tensor_metadata* source;
  std::string name;  // output name (of the codes for a quantized weight)
  kind what;
  std::vector<tensor_metadata> outputs;
};

tensor_metadata output_record(const std::string& name, const std::string& dtype,
                              std::vector<std::size_t> shape, std::size_t width,
                              std::size_t& offset) {
  tensor_metadata r;
  r.name = name;
  r.dtype = dtype;
  r.shape = std::move(shape);
  r.element_count = 1;
  for (std::size_t d : r.shape) r.element_count *= d;
  r.byte_size = r.element_count * width;
  r.data_offsets = {offset, offset + r.byte_size};
  offset += r.byte_size;
  return r;
}

std::vector<planned_tensor> plan_model(source_file& source) {
  const auto& records = source.records();
  const int layers = source.num_layers;
  std::vector<std::string> to_quantize = {"lm_head.weight"};
  for (int i = 0; i < layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    for (const char* suffix :
         {".self_attn.q_proj.weight", ".self_attn.k_proj.weight", ".self_attn.v_proj.weight",
          ".self_attn.o_proj.weight", ".mlp.gate_proj.weight", ".mlp.up_proj.weight",
          ".mlp.down_proj.weight"})
      to_quantize.push_back(p + suffix);
  }
  auto quantized = [&](const std::string& name) {
    return std::find(to_quantize.begin(), to_quantize.end(), name) != to_quantize.end();
  };

  std::vector<planned_tensor> plan;
  std::size_t offset = 0;
  auto add_quantized = [&](const tensor_metadata& src, const std::string& name) {
    const std::size_t width = float_width(src.dtype);
    if (width == 0)
      gorvel_detail::fail("Cannot quantize " + src.name + " in " + source.path() + ": dtype " +
                          src.dtype + " (F32, BF16 or F16 expected)");
    if (src.shape.size() != 2 || src.shape[1] == 0 || src.shape[1] % 32 != 0)
      gorvel_detail::fail("Cannot quantize " + src.name + " in " + source.path() + ": shape " +
                          gorvel_detail::shape_text(src.shape) +
                          " (2-D with a column count that is a multiple of 32 expected)");
    if (src.element_count > SIZE_MAX / width || src.byte_size != width * src.element_count)
      gorvel_detail::fail(src.name + " size mismatch in " + source.path() + ": " +
                          std::to_string(src.byte_size) + " bytes for " +
                          std::to_string(src.element_count) + " elements of " + src.dtype);
    const std::size_t rows = src.shape[0], cols = src.shape[1];
    planned_tensor t{&src, name, kind::quantize, {}};
    t.outputs.push_back(output_record(name, "I32", {rows, cols / 8}, 4, offset));
    t.outputs.push_back(output_record(name + "_scale", "BF16", {rows, cols / 32}, 2, offset));
    t.outputs.push_back(output_record(name + "_zero_point", "I32", {rows, cols / 32}, 4, offset));
    plan.push_back(std::move(t));
  };

  for (const auto& src : records) {
    source.check_range(src);
    if (quantized(src.name)) {
      add_quantized(src, src.name);
    } else if (is_plain_float_tensor(src.name) && src.dtype == "F16") {
      if (src.byte_size != 2 * src.element_count)
        gorvel_detail::fail(src.name + " size mismatch in " + source.path() + ": " +
                            std::to_string(src.byte_size) + " bytes for " +
                            std::to_string(src.element_count) + " elements of F16");
      planned_tensor t{&src, src.name, kind::plain, {}};
      t.outputs.push_back(output_record(src.name, "BF16", src.shape, 2, offset));
      t.outputs.back().element_count = src.element_count;
      plan.push_back(std::move(t));
    } else {
      planned_tensor t{&src, src.name, kind::copy, {}};
      tensor_metadata r = src;
      r.data_offsets = {offset, offset + src.byte_size};
      offset += src.byte_size;
      t.outputs.push_back(std::move(r));
      plan.push_back(std::move(t));
    }
  }
  const tensor_metadata* embed = source.find_tensor("model.embed_tokens.weight");
  if (source.find_tensor("lm_head.weight") == nullptr && embed != nullptr)
    add_quantized(*embed, "lm_head.weight");
  return plan;
}

// Reusable buffers of the data phase.
struct workspace {
  std::vector<unsigned char> raw;
  std::vector<float> floats;
  std::vector<std::uint32_t> codes;
  std::vector<std::uint16_t> scales;
  std::vector<std::int32_t> zeros;
};

constexpr std::size_t block_weights = std::size_t{1} << 20;
constexpr std::size_t copy_bytes = std::size_t{1} << 20;

void write_at(gorvel_detail::staged_file& out, std::uint64_t position, const void* data,
              std::size_t n, const std::string& path) {
  if (!out.write_at(position, data, n))
    throw model_failure("Failed to write output file: " + path + ": " + out.error());
}

quantization_error write_quantized(source_file& source, const planned_tensor& t,
                                   gorvel_detail::staged_file& out, std::uint64_t data_start,
                                   const std::string& out_path, workspace& ws) {
  const tensor_metadata& src = *t.source;
  const std::size_t rows = src.shape[0], cols = src.shape[1];
  const std::size_t width = float_width(src.dtype);
  const std::size_t block_rows = std::max<std::size_t>(1, block_weights / cols);
  const std::size_t n_block = std::min(rows, block_rows) * cols;
  ws.raw.resize(n_block * width);
  ws.floats.resize(n_block);
  ws.codes.resize(n_block / 8);
  ws.scales.resize(n_block / 32);
  ws.zeros.resize(n_block / 32);
  const kernels::isa isa = kernels::best_isa();
  kernels::quant_sums sums;
  for (std::size_t row0 = 0; row0 < rows; row0 += block_rows) {
    const std::size_t n_rows = std::min(block_rows, rows - row0);
    const std::size_t n = n_rows * cols;
    source.read(src, row0 * cols * width, n * width, ws.raw.data());
    to_floats(src.dtype, ws.raw.data(), n, ws.floats.data());
    const std::string bad = non_finite_message(ws.floats.data(), n, cols, row0, src.name);
    if (!bad.empty()) throw model_failure(bad);
    kernels::quantize_groups(isa, ws.floats.data(), n / 32, ws.codes.data(), ws.scales.data(),
                             ws.zeros.data(), sums);
    write_at(out, data_start + t.outputs[0].data_offsets[0] + row0 * cols / 2, ws.codes.data(),
             n / 2, out_path);
    write_at(out, data_start + t.outputs[1].data_offsets[0] + row0 * cols / 16, ws.scales.data(),
             n / 16, out_path);
    write_at(out, data_start + t.outputs[2].data_offsets[0] + row0 * cols / 8, ws.zeros.data(),
             n / 8, out_path);
  }
  quantization_error e;
  e.squared_error = sums.error;
  e.squared_weights = sums.weights;
  e.weights = rows * cols;
  return e;
}

void write_plain(source_file& source, const planned_tensor& t, gorvel_detail::staged_file& out,
                 std::uint64_t data_start, const std::string& out_path, workspace& ws) {
  const tensor_metadata& src = *t.source;
  const bool to_bf16 = t.what == kind::plain;
  const std::uint64_t at = data_start + t.outputs[0].data_offsets[0];
  ws.raw.resize(std::min(src.byte_size, copy_bytes));
  if (to_bf16) ws.scales.resize(ws.raw.size() / 2);
  for (std::size_t done = 0; done < src.byte_size;) {
    const std::size_t n = std::min(copy_bytes, src.byte_size - done);
    source.read(src, done, n, ws.raw.data());
    if (to_bf16) {
      for (std::size_t i = 0; i < n / 2; ++i) {
        std::uint16_t h;
        std::memcpy(&h, ws.raw.data() + 2 * i, 2);
        ws.scales[i] = rururivo::bfloat16_t(half_to_float(h)).bits();
      }
      write_at(out, at + done, ws.scales.data(), n, out_path);
    } else {
      write_at(out, at + done, ws.raw.data(), n, out_path);
    }
    done += n;
  }
}

bool is_directory(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The regular files of `dir` other than the model's containers and index,
// sorted.
std::vector<std::string> companion_files(const std::string& dir, const SafeTensors& model) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == "model.safetensors" || name == "model.gorv" ||
        name == "model.safetensors.index.json")
      continue;
    const std::string path = dir + "/" + name;
    const auto& shards = model.shard_files();
    if (std::find(shards.begin(), shards.end(), path) != shards.end()) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void copy_file(const std::string& from, const std::string& to, const write_options& options) {
  std::ifstream in(from, std::ios::binary);
  if (!in) gorvel_detail::fail("Failed to open file: " + from);
  gorvel_detail::staged_file staged(to, 0, options);
  if (!staged.is_open()) gorvel_detail::fail("Failed to open output file: " + to);
  std::vector<char> chunk(copy_bytes);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize got = in.gcount();
    if (got > 0 &&
        !gorvel_detail::write_block(staged.stream(), chunk.data(), static_cast<std::size_t>(got))) {
      staged.discard();
      gorvel_detail::fail("Failed to write output file: " + to);
    }
  }
  if (in.bad()) {
    staged.discard();
    gorvel_detail::fail("Failed to read file: " + from);
  }
  if (!staged.commit()) gorvel_detail::fail("Failed to write output file: " + to);
}

}  // namespace

quantize_report quantize_model(const std::string& src_dir, const std::string& out_dir,
                               const quantize_options& options) {
  struct stat src_st, out_st;
  if (!is_directory(src_dir, src_st))
    gorvel_detail::fail("Failed to open model directory: " + src_dir);
  const bool out_exists = is_directory(out_dir, out_st);
  if (out_exists && src_st.st_dev == out_st.st_dev && src_st.st_ino == out_st.st_ino)
    gorvel_detail::fail("Refusing to quantize " + src_dir +
                        " into itself: the output directory must be another one");

  source_file source(src_dir);
  // Everything that can be checked without writing is checked before the
  // output directory is created.
  const std::vector<planned_tensor> plan = plan_model(source);
  if (!out_exists && (::mkdir(out_dir.c_str(), 0777) != 0 || !is_directory(out_dir, out_st)))
    gorvel_detail::fail("Failed to create output directory: " + out_dir + ": " +
                        std::strerror(errno));

  nlohmann::json header = nlohmann::json::object();
  const nlohmann::json metadata = source.get_metadata();
  if (!metadata.is_null()) header["__metadata__"] = metadata;
  for (const auto& t : plan)
    for (const auto& r : t.outputs)
      header[r.name] = {{"dtype", r.dtype}, {"shape", r.shape}, {"data_offsets", r.data_offsets}};
  const std::string text = gorvel_detail::header_text(header);
  const std::uint64_t data_start = 8 + text.size();

  const std::string out_path = out_dir + "/model.safetensors";
  quantize_report report;
  {
    const std::uint64_t data_bytes = plan.empty() ? 0 : plan.back().outputs.back().data_offsets[1];
    gorvel_detail::staged_file staged(
        out_path, data_start + data_bytes, write_options{options.durable},
        gorvel_detail::identities_of(source.path(), source.shard_files()));
    if (!staged.is_open())
      gorvel_detail::fail("Failed to open output file: " + out_path + ": " + staged.error());
    std::ofstream& out = staged.stream();
    try {
      if (!gorvel_detail::write_header(out, text))
        throw model_failure("Failed to write output file: " + out_path);
      workspace ws;
      std::size_t done = 0;
      for (const auto& t : plan) {
        if (t.what == kind::quantize) {
          const quantization_error e = write_quantized(source, t, staged, data_start, out_path, ws);
          report.tensors.push_back({t.name, e});
          report.overall += e;
        } else {
          write_plain(source, t, staged, data_start, out_path, ws);
        }
        ++done;
        if (options.progress) options.progress(quantize_progress{t.name, done, plan.size()});
      }
      if (!out) throw model_failure("Failed to write output file: " + out_path);
    } catch (const model_failure& failure) {
      staged.discard();
      gorvel_detail::fail(failure.what());
    }
    // The model's other files go first and the model last, so that a
    // model.safetensors in OUT is always one with its companions.
    for (const std::string& name : companion_files(src_dir, source))
      copy_file(src_dir + "/" + name, out_dir + "/" + name, write_options{options.durable});
    if (!staged.commit())
      gorvel_detail::fail("Failed to write output file: " + out_path + ": " + staged.error());
  }
  return report;
}

}  // namespace gorvel
