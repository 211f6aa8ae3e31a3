#include "gorvel/gorvel.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "container_writer.hpp"
#include "fail.hpp"
#include "kernels/kernels.hpp"

using gorvel_detail::fail;
using gorvel_detail::shape_text;
namespace kernels = gorvel_kernels;

namespace {

constexpr std::size_t rows_per_chunk = kernels::chunk_rows;
constexpr std::size_t cols_per_chunk = kernels::chunk_cols;
constexpr std::size_t bytes_per_chunk = kernels::chunk_bytes;
constexpr std::size_t weights_per_chunk = kernels::chunk_weights;
constexpr std::size_t group = kernels::group_size;

// Sizes and indices of a packed matrix must stay below 2^31 codes.
constexpr std::size_t max_codes = std::size_t{1} << 31;

std::size_t round_up_rows(std::size_t rows) {
  return rows % rows_per_chunk == 0 ? rows : (rows / rows_per_chunk + 1) * rows_per_chunk;
}

// The layer index of "model.layers.%d.input_layernorm.weight", read the way
// %d reads it; false when there is none or it does not fit in an int.
bool layer_index(const std::string& name, int& index) {
  static const char prefix[] = "model.layers.";
  constexpr std::size_t prefix_len = sizeof prefix - 1;
  if (name.compare(0, prefix_len, prefix) != 0) return false;
  std::size_t i = prefix_len;
  while (i < name.size() && (name[i] == ' ' || (name[i] >= '\t' && name[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
  if (i >= name.size() || name[i] < '0' || name[i] > '9') return false;
  long long value = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    value = value * 10 + (name[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return false;
  index = static_cast<int>(value);
  return true;
}

// The source names of a conversion, in conversion order, with their kind.
struct listed_tensor {
  std::string name;
  bool packed;
};

std::vector<listed_tensor> conversion_list(int num_layers) {
  std::vector<listed_tensor> list = {
      {"lm_head.weight", true},
      {"model.embed_tokens.weight", false},
      {"model.norm.weight", false},
  };
  static const listed_tensor layer_tensors[] = {
      {".input_layernorm.weight", false},
      {".self_attn.q_proj.weight", true},
      {".self_attn.k_proj.weight", true},
      {".self_attn.v_proj.weight", true},
      {".self_attn.o_proj.weight", true},
      {".mlp.down_proj.weight", true},
      {".mlp.gate_proj.weight", true},
      {".mlp.up_proj.weight", true},
      {".post_attention_layernorm.weight", false},
  };
  for (int i = 0; i < num_layers; ++i) {
    const std::string prefix = "model.layers." + std::to_string(i);
    for (const auto& t : layer_tensors) list.push_back({prefix + t.name, t.packed});
  }
  return list;
}

// Throws std::invalid_argument naming the broken condition.
void require(bool condition, const char* what, const std::string& numbers) {
  if (!condition) throw std::invalid_argument(std::string(what) + " does not hold: " + numbers);
}

}  // namespace

// --- Model directory and survey ---------------------------------------------

GORV::GORV(std::string model_dir) : SafeTensors() {
  const std::string preferred = model_dir + "/model.gorv";
  std::ifstream probe(preferred, std::ios::in | std::ios::binary);
  if (probe.good())
    switch_model(preferred);
  else
    switch_model(model_dir + "/model.safetensors");
  _grap_metadata();
  probe.close();
}

void GORV::_grap_metadata() {
  is_a_quantized_model = false;
  num_layers = 0;
  for (auto& record : tensors) {
    if (record.dtype == "GORV") {
      is_a_quantized_model = true;
      record.byte_size = record.element_count * 5 / 8;
    }
    if (record.name.find("input_layernorm.weight") != std::string::npos) {
      int index = 0;
      if (layer_index(record.name, index) && index < INT_MAX)
        num_layers = std::max(num_layers, index + 1);
    }
  }
}

// --- Output records and bfloat16 conversion ----------------------------------

tensor_metadata GORV::_convert_to_gorv(tensor_metadata tensor_meta, bool packed, size_t& offset) {
  tensor_metadata out;
  out.name = tensor_meta.name;
  if (packed) {
    if (tensor_meta.shape.size() != 2)
      throw std::invalid_argument("tensor_meta.shape.size() == 2 does not hold for " +
                                  tensor_meta.name + ": shape " + shape_text(tensor_meta.shape));
    const size_t rows = round_up_rows(tensor_meta.shape[0]);
    const size_t cols = 8 * tensor_meta.shape[1];
    out.dtype = "GORV";
    out.shape = {rows, cols};
    out.element_count = rows * cols;
    out.byte_size = out.element_count * 5 / 8;
  } else {
    out.shape = tensor_meta.shape;
    out.dtype = tensor_meta.dtype;
    out.element_count = tensor_meta.element_count;
    out.byte_size = tensor_meta.byte_size;
    if (out.dtype == "F32") {
      out.dtype = "BF16";
      out.byte_size /= 2;
    }
  }
  out.data_offsets = {offset, offset + out.byte_size};
  offset += out.byte_size;
  return out;
}

void GORV::_to_bf16(bytes& data) {
  const size_t n = data.size();
  if (n == 0 || n > bytes::max_allocation)
    throw std::runtime_error("Invalid size for bytes allocation");
  // Each bfloat16 lands at or before the float it comes from, so the floats
  // are rounded in place, front to back, with no copy and no new array.
  data.shrink(n / 2);
  auto* words = data.data();
  kernels::to_bf16(kernels::best_isa(), reinterpret_cast<const float*>(words),
                   reinterpret_cast<std::uint16_t*>(words), n / 4);
}

// --- Packed weight layout ----------------------------------------------------

void GORV::_gorv_reorder(bytes& gorv_weight, buffer<unsigned int>& qweight,
                         buffer<bfloat16_t>& scales, buffer<int>& zero_points, int cols) {
  require(cols > 0 && cols % 256 == 0, "cols > 0 && cols % 256 == 0",
          "cols is " + std::to_string(cols));
  const size_t ucols = static_cast<size_t>(cols);
  const size_t groups_per_row = ucols / group;
  const size_t rows = scales.size() / groups_per_row;
  require(zero_points.size() == scales.size(), "zero_points.size() == scales.size()",
          std::to_string(zero_points.size()) + " != " + std::to_string(scales.size()));
  require(scales.size() == rows * groups_per_row, "scales.size() % (cols / 32) == 0",
          std::to_string(scales.size()) + " scales for " + std::to_string(groups_per_row) +
              " groups per row");
  require(qweight.size() >= rows * (ucols / 8), "qweight.size() >= rows * cols / 8",
          std::to_string(qweight.size()) + " < " + std::to_string(rows) + " * " +
              std::to_string(cols) + " / 8");
  const size_t padded_rows = round_up_rows(rows);
  require(padded_rows * ucols < max_codes, "rows * cols < 2^31",
          std::to_string(padded_rows) + " * " + std::to_string(cols));
  const size_t total_size = padded_rows * ucols / 2 + 4 * padded_rows * groups_per_row;
  require(total_size == gorv_weight.size(), "total_size == gorv_weight.size()",
          std::to_string(total_size) + " != " + std::to_string(gorv_weight.size()));

  if (padded_rows != rows) {
    // Grow the three inputs to whole row blocks; the new rows are zero.
    auto grow = [&](auto& buf, size_t per_row) {
      using element = std::remove_reference_t<decltype(buf[0])>;
      const size_t keep = rows * per_row;
      std::vector<element> aside(buf.data(), buf.data() + keep);
      buf.resize(padded_rows * per_row);
      std::memcpy(buf.data(), aside.data(), keep * sizeof(element));
      std::memset(static_cast<void*>(buf.data() + keep), 0,
                  (padded_rows - rows) * per_row * sizeof(element));
    };
    grow(qweight, ucols / 8);
    grow(scales, groups_per_row);
    grow(zero_points, groups_per_row);
  }

  const kernels::isa isa = kernels::best_isa();
  const size_t block_bytes = ucols / cols_per_chunk * bytes_per_chunk;
  for (size_t rb = 0; rb < padded_rows / rows_per_chunk; ++rb) {
    const size_t row0 = rb * rows_per_chunk;
    kernels::pack_row_block(
        isa, gorv_weight.data() + rb * block_bytes, qweight.data() + row0 * (ucols / 8),
        reinterpret_cast<const std::uint16_t*>(scales.data()) + row0 * groups_per_row,
        zero_points.data() + row0 * groups_per_row, ucols, rows_per_chunk);
  }
}

// --- Model file header -------------------------------------------------------

nlohmann::json GORV::_process_json_header(std::vector<tensor_metadata>& tensors_data) {
  nlohmann::json header;
  header["__metadata__"] = {
      {"row_parallel_size", 16}, {"row_chunk_size", 32}, {"col_chunk_size", 256},
      {"group_size", 32},        {"scale_type", "bf16"}, {"zero_point_type", "bf16"},
  };
  for (const auto& record : tensors_data) {
    header[record.name] = {
        {"shape", record.shape},
        {"dtype", record.dtype},
        {"data_offsets", record.data_offsets},
    };
  }
  return header;
}

// --- Conversion --------------------------------------------------------------

namespace {

// Thrown inside a conversion when a source read fails; the caller removes the
// partial output before it reports the failure.
struct conversion_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Source bytes that one step of the data phase reads at a time.
constexpr size_t step_bytes = size_t{1} << 20;

// Row blocks of a packed tensor handled per step.
size_t blocks_per_step(size_t cols) {
  const size_t source_per_block =
      rows_per_chunk * cols / 8 * 4 + 2 * rows_per_chunk * cols / group * 6;
  return std::max<size_t>(1, step_bytes / source_per_block);
}

// The reusable buffers of the data phase, allocated once per conversion.
struct workspace {
  buffer<unsigned int> qweight;
  buffer<std::uint16_t> scales;
  buffer<int> zeros;
  buffer<unsigned char> in;
  buffer<unsigned char> out;

  static void ensure(bytes& b, size_t n) {
    if (n > b.size()) b.resize(n);
  }
};

}  // namespace

std::vector<tensor_metadata> GORV::_survey_conversion() {
  const auto list = conversion_list(num_layers);
  const size_t total_tensors = 9 * static_cast<size_t>(std::max(num_layers, 0)) + 3;

  auto element_bytes = [&](const tensor_metadata& t, size_t width) {
    // The message is the one a load into a buffer of `width` bytes per
    // element would give.
    const bool overflows = t.element_count > SIZE_MAX / width;
    if (overflows || t.byte_size != width * t.element_count)
      fail(t.name + " size mismatch: " + std::to_string(t.byte_size) + " != " +
           (overflows ? std::to_string(width) + " x " + std::to_string(t.element_count)
                      : std::to_string(width * t.element_count)));
  };

  std::vector<tensor_metadata> records;
  size_t offset = 0;
  for (const auto& entry : list) {
    const tensor_metadata source = get_tensor_metadata(entry.name);
    if (entry.packed) {
      const tensor_metadata scale = get_tensor_metadata(entry.name + "_scale");
      const tensor_metadata zero = get_tensor_metadata(entry.name + "_zero_point");
      if (source.shape.size() != 2)
        fail("Packed weight is not 2-D: " + source.name + " has shape " + shape_text(source.shape));
      if (scale.shape.size() != 2)
        fail("Scale tensor is not 2-D: " + scale.name + " has shape " + shape_text(scale.shape));
      const size_t rows = source.shape[0];
      const size_t cols = source.shape[1] > SIZE_MAX / 8 ? 0 : 8 * source.shape[1];
      if (cols == 0 || scale.shape[1] > SIZE_MAX / 32 || 32 * scale.shape[1] != cols)
        fail("Column counts disagree for " + source.name + ": 8 x " +
             std::to_string(source.shape[1]) + " = " + std::to_string(cols) +
             " from the weight, 32 x " + std::to_string(scale.shape[1]) + " from " + scale.name);
      if (cols % cols_per_chunk != 0)
        fail("Column count is not a multiple of 256: " + source.name + " has " +
             std::to_string(cols) + " columns");
      if (scale.shape[0] != rows || zero.shape.empty() || zero.shape[0] != rows)
        fail("Row counts disagree for " + source.name + ": " + std::to_string(rows) +
             " in the weight, " + std::to_string(scale.shape[0]) + " in " + scale.name + ", " +
             std::to_string(zero.shape.empty() ? 0 : zero.shape[0]) + " in " + zero.name);
      if (zero.element_count != scale.element_count)
        fail("Zero points do not match the scales: " + zero.name + " has " +
             std::to_string(zero.element_count) + " elements, " + scale.name + " has " +
             std::to_string(scale.element_count));
      if (round_up_rows(rows) > max_codes / cols)
        fail("Packed weight too large: " + source.name + " has " +
             std::to_string(round_up_rows(rows)) + " x " + std::to_string(cols) +
             " codes, the limit is 2^31");
      element_bytes(source, 4);
      element_bytes(scale, 2);
      element_bytes(zero, 4);
      _check_data_range(source);
      _check_data_range(scale);
      _check_data_range(zero);
    } else {
      _check_data_range(source);
    }
    records.push_back(_convert_to_gorv(source, entry.packed, offset));
  }
  GORVEL_CHECK(records.size() == total_tensors);
  return records;
}

void GORV::_convert_llama(std::ofstream& out) {
  _write_converted(out, _survey_conversion(), progress_callback());
}

void GORV::_write_converted(std::ofstream& out, std::vector<tensor_metadata> new_tensors_data,
                            const progress_callback& progress) {
  const std::string text = gorvel_detail::header_text(_process_json_header(new_tensors_data));
  if (!gorvel_detail::write_header(out, text)) return;

  const std::uint64_t data_start = 8 + text.size();
  const std::uint64_t total_bytes =
      data_start + (new_tensors_data.empty() ? 0 : new_tensors_data.back().data_offsets[1]);

  auto read = [&](void* dst, size_t at, size_t n, const std::string& name) {
    if (n == 0) return;
    const std::streamsize got = _read_block(dst, at, n);
    if (got != static_cast<std::streamsize>(n))
      throw conversion_failure("Failed to read tensor data: " + name + " in " + model_path +
                               ": read " + std::to_string(got) + " of " + std::to_string(n) +
                               " bytes at offset " + std::to_string(at));
  };

  const kernels::isa isa = kernels::best_isa();
  workspace ws;
  size_t done_tensors = 0;
  for (const auto& record : new_tensors_data) {
    const tensor_metadata* source = _find(record.name);
    if (record.dtype == "GORV") {
      const tensor_metadata* scale = _find(record.name + "_scale");
      const tensor_metadata* zero = _find(record.name + "_zero_point");
      const size_t rows = source->shape[0];
      const size_t cols = 32 * scale->shape[1];
      const size_t words_per_row = cols / 8;
      const size_t groups_per_row = cols / group;
      const size_t block_bytes = cols / cols_per_chunk * bytes_per_chunk;
      const size_t blocks = record.shape[0] / rows_per_chunk;
      const size_t step = std::min(blocks, blocks_per_step(cols));
      workspace::ensure(ws.qweight, step * rows_per_chunk * words_per_row * 4);
      workspace::ensure(ws.scales, step * rows_per_chunk * groups_per_row * 2);
      workspace::ensure(ws.zeros, step * rows_per_chunk * groups_per_row * 4);
      workspace::ensure(ws.out, step * block_bytes);
      for (size_t rb = 0; rb < blocks && out; rb += step) {
        const size_t n_blocks = std::min(step, blocks - rb);
        const size_t row0 = rb * rows_per_chunk;
        const size_t n_rows = std::min(rows, row0 + n_blocks * rows_per_chunk) - row0;
        read(ws.qweight.data(), source->data_offsets[0] + row0 * words_per_row * 4,
             n_rows * words_per_row * 4, source->name);
        read(ws.scales.data(), scale->data_offsets[0] + row0 * groups_per_row * 2,
             n_rows * groups_per_row * 2, scale->name);
        read(ws.zeros.data(), zero->data_offsets[0] + row0 * groups_per_row * 4,
             n_rows * groups_per_row * 4, zero->name);
        for (size_t b = 0; b < n_blocks; ++b) {
          const size_t local_row = b * rows_per_chunk;
          const size_t valid = std::min(rows_per_chunk, n_rows - std::min(n_rows, local_row));
          kernels::pack_row_block(isa, ws.out.data() + b * block_bytes,
                                  ws.qweight.data() + local_row * words_per_row,
                                  ws.scales.data() + local_row * groups_per_row,
                                  ws.zeros.data() + local_row * groups_per_row, cols, valid);
        }
        gorvel_detail::write_block(out, ws.out.data(), n_blocks * block_bytes);
      }
    } else {
      const bool to_bf16 = source->dtype == "F32";
      const size_t chunk = step_bytes;
      workspace::ensure(ws.in, std::min(source->byte_size, chunk));
      if (to_bf16) workspace::ensure(ws.out, std::min(source->byte_size, chunk) / 2);
      for (size_t at = 0; at < source->byte_size && out;) {
        const size_t n = std::min(chunk, source->byte_size - at);
        read(ws.in.data(), source->data_offsets[0] + at, n, source->name);
        if (to_bf16) {
          kernels::to_bf16(isa, reinterpret_cast<const float*>(ws.in.data()),
                           reinterpret_cast<std::uint16_t*>(ws.out.data()), n / 4);
          gorvel_detail::write_block(out, ws.out.data(), n / 4 * 2);
        } else {
          gorvel_detail::write_block(out, ws.in.data(), n);
        }
        at += n;
      }
    }
    out.flush();
    if (!out) return;
    ++done_tensors;
    if (progress)
      progress(conversion_progress{record.name, done_tensors, new_tensors_data.size(),
                                   data_start + record.data_offsets[1], total_bytes});
  }
}

void GORV::convert_model(std::string output_path) { convert_model(std::move(output_path), {}); }

void GORV::convert_model(std::string output_path, const progress_callback& progress) {
  if (is_a_quantized_model)
    throw std::runtime_error("Refusing to convert " + model_path +
                             ": it already holds a converted model (GORV tensors)");
  // Everything that can be checked without writing is checked before the
  // output is created.
  std::vector<tensor_metadata> records = _survey_conversion();

  const std::uint64_t output_size =
      8 + gorvel_detail::header_text(_process_json_header(records)).size() +
      (records.empty() ? 0 : records.back().data_offsets[1]);
  gorvel_detail::staged_file staged(output_path, output_size, {},
                                    gorvel_detail::identities_of(model_path));
  if (!staged.is_open()) fail("Failed to open output file: " + output_path + staged.explanation());
  try {
    _write_converted(staged.stream(), std::move(records), progress);
  } catch (const conversion_failure& failure) {
    staged.discard();
    fail(failure.what());
  }
  if (!staged.commit()) fail("Failed to write output file: " + output_path + staged.explanation());

  switch_model(output_path);
  _grap_metadata();
}

// --- Dequantization ----------------------------------------------------------

namespace {

template <typename T>
void size_output(bytes& output, size_t expected, size_t actual_units, size_t expected_units) {
  if (output.size() == 0) {
    output.resize(expected);
  } else if (output.size() != expected) {
    fail("Weight size mismatch: " + std::to_string(actual_units) +
         " != " + std::to_string(expected_units));
  }
}

}  // namespace

template <typename T>
void GORV::gorv_dequantize(bytes& output, bytes& gorv_weight, int cols) {
  static_assert(std::is_same<T, bfloat16_t>::value || std::is_same<T, float>::value,
                "gorv_dequantize gives bfloat16_t or float");
  if (cols <= 0 || cols % 256 != 0)
    throw std::invalid_argument("gorv_dequantize: cols must be a positive multiple of 256, not " +
                                std::to_string(cols));
  const size_t ucols = static_cast<size_t>(cols);
  const size_t column_blocks = ucols / cols_per_chunk;
  const size_t chunks = gorv_weight.size() / bytes_per_chunk;
  if (chunks % column_blocks != 0)
    throw std::invalid_argument("gorv_dequantize: gorv_weight holds " + std::to_string(chunks) +
                                " chunks, not a multiple of the " + std::to_string(column_blocks) +
                                " column blocks of cols " + std::to_string(cols));
  const size_t expected = chunks * weights_per_chunk * sizeof(T);
  size_output<T>(output, expected, output.size(), expected);

  const kernels::isa isa = kernels::best_isa();
  for (size_t k = 0; k < chunks; ++k) {
    const size_t row0 = k / column_blocks * rows_per_chunk;
    const size_t col0 = k % column_blocks * cols_per_chunk;
    const unsigned char* chunk = gorv_weight.data() + k * bytes_per_chunk;
    T* dst = reinterpret_cast<T*>(output.data()) + row0 * ucols + col0;
    if constexpr (std::is_same<T, float>::value)
      kernels::dequant_chunk_f32(isa, chunk, dst, ucols);
    else
      kernels::dequant_chunk_bf16(isa, chunk, reinterpret_cast<std::uint16_t*>(dst), ucols);
  }
}

template <typename T>
void GORV::gorv_dequantize(buffer<T>& output, buffer<unsigned int>& qweight,
                           buffer<bfloat16_t>& scales, buffer<int>& zero_points, int cols) {
  static_assert(std::is_same<T, bfloat16_t>::value || std::is_same<T, float>::value,
                "gorv_dequantize gives bfloat16_t or float");
  if (cols <= 0 || cols % 32 != 0)
    throw std::invalid_argument("gorv_dequantize: cols must be a positive multiple of 32, not " +
                                std::to_string(cols));
  const size_t groups = scales.size();
  if (groups > SIZE_MAX / 4 || qweight.size() < groups * 4)
    throw std::invalid_argument("gorv_dequantize: qweight holds " + std::to_string(qweight.size()) +
                                " words, fewer than the 4 x " + std::to_string(groups) +
                                " that the scales need");
  if (zero_points.size() < groups)
    throw std::invalid_argument("gorv_dequantize: zero_points holds " +
                                std::to_string(zero_points.size()) + " values, fewer than the " +
                                std::to_string(groups) + " scales");
  const size_t expected = groups * group;
  size_output<T>(output, expected * sizeof(T), output.size(), expected);

  const kernels::isa isa = kernels::best_isa();
  const auto* s = reinterpret_cast<const std::uint16_t*>(scales.data());
  if constexpr (std::is_same<T, float>::value)
    kernels::dequant_unpacked_f32(isa, qweight.data(), s, zero_points.data(), groups,
                                  output.data());
  else
    kernels::dequant_unpacked_bf16(isa, qweight.data(), s, zero_points.data(), groups,
                                   reinterpret_cast<std::uint16_t*>(output.data()));
}

template GORVEL_API void GORV::gorv_dequantize<bfloat16_t>(bytes&, bytes&, int);
template GORVEL_API void GORV::gorv_dequantize<float>(bytes&, bytes&, int);
template GORVEL_API void GORV::gorv_dequantize<bfloat16_t>(buffer<bfloat16_t>&,
                                                           buffer<unsigned int>&,
                                                           buffer<bfloat16_t>&, buffer<int>&, int);
template GORVEL_API void GORV::gorv_dequantize<float>(buffer<float>&, buffer<unsigned int>&,
                                                      buffer<bfloat16_t>&, buffer<int>&, int);
