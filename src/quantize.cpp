/*
 * Turns float weights into 4-bit codes, with a bfloat16 scale and an integer zero point per group
 * of 32 weights, for one matrix in memory or for a whole llama-family model folder. For a folder,
 * the source is opened and checked first, then a plan fixes each output tensor's name, shape and
 * offset, and the header is written from that plan. Worker threads then run jobs of about a
 * million weights or bytes, each read, converted and written at its planned offset, so jobs may
 * finish in any order. The output is staged throughout and takes its names only in the final
 * commit.
 */
#include "gorvel/quantize.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_scan.hpp"
#include "container_writer.hpp"
#include "dtype.hpp"
#include "error_feedback.hpp"
#include "fail.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/llama.hpp"
#include "gorvel/safetensors.hpp"
#include "importance.hpp"
#include "kernels/kernels.hpp"
#include "kernels/quantize.hpp"
#include "model_commit.hpp"
#include "shard_index.hpp"

namespace gorvel {

namespace {

namespace kernels = gorvel_kernels;

// The error of a caller's mistake.
error invalid(const std::string& message, const std::string& tensor = {}) {
  // The path argument stays empty, since the mistake lies in the call and not in a file.
  return error(errc::invalid_argument, message, {}, tensor);
}

// Six significant digits are enough for a message, and %g also prints the non-finite values, as
// "nan" or "inf".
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
  // A buffer counts as empty only when it has neither elements nor a data pointer; any other one
  // goes through the count check.
  if (out.size() == 0 && out.bdata() == nullptr) {
    if (apply) out.resize(count);
    return;
  }
  // The size in bytes is compared as well as the element count, so a buffer whose two sizes
  // disagree is refused too.
  if (out.size() != count || out.bytes::size() != count * sizeof(T))
    throw invalid(std::string("quantize_matrix: ") + what + " holds " + std::to_string(out.size()) +
                  " elements, not the " + std::to_string(count) + " that the matrix needs");
}

// The message for the first non-finite weight of `n` weights of a matrix
// with `cols` columns whose first row is `first_row`; empty when all are
// finite.
std::string non_finite_message(const float* weights, std::size_t n, std::size_t cols,
                               std::size_t first_row, const std::string& tensor_name) {
  // `weights` must start at column 0 of `first_row`, or the position in the message is wrong. The
  // kernel returns n when it finds nothing. With 256 columns, first_row 4096 and bad = 600, the
  // message names row 4098 (600 / 256 = 2) and column 88.
  const std::size_t bad = kernels::first_non_finite(kernels::best_isa(), weights, n);
  if (bad == n) return {};
  return "Non-finite weight in " + tensor_name + " at row " +
         std::to_string(first_row + bad / cols) + ", column " + std::to_string(bad % cols) + ": " +
         float_text(weights[bad]);
}

}  // namespace

// Value-initialized options go through the same checks and the same code as a call that gives its
// own.
quantization_error quantize_matrix(const float* weights, std::size_t rows, std::size_t cols,
                                   buffer<unsigned int>& codes,
                                   buffer<rururivo::bfloat16_t>& scales, buffer<int>& zero_points,
                                   const std::string& tensor_name) {
  return quantize_matrix(weights, rows, cols, codes, scales, zero_points, {}, tensor_name);
}

// Everything that can refuse the input comes before the first change to the outputs: the buffers
// are measured without being resized, the weights and the importance are scanned and the feedback
// factor is computed. A call refused for its input therefore leaves the three buffers as they
// were. Keep new checks above the second round of size_output calls.
quantization_error quantize_matrix(const float* weights, std::size_t rows, std::size_t cols,
                                   buffer<unsigned int>& codes,
                                   buffer<rururivo::bfloat16_t>& scales, buffer<int>& zero_points,
                                   const quantize_matrix_options& options,
                                   const std::string& tensor_name) {
  // Groups run along a row, so a row has to hold whole groups. This also makes the divisions by 8
  // and by 32 below exact.
  if (cols == 0 || cols % layout::group_size != 0)
    throw invalid("quantize_matrix: cols must be a positive multiple of 32, not " +
                  std::to_string(cols) + " (" + tensor_name + ")");
  if (rows == 0) throw invalid("quantize_matrix: rows must be positive (" + tensor_name + ")");
  // Dividing keeps the test itself from overflowing, and the 4 covers the size of the weights in
  // bytes. The division by cols relies on the check for 0 above.
  if (rows > SIZE_MAX / 4 / cols)
    throw invalid("quantize_matrix: " + std::to_string(rows) + " x " + std::to_string(cols) +
                  " weights overflow the sizes (" + tensor_name + ")");
  if (weights == nullptr) throw invalid("quantize_matrix: no weights given (" + tensor_name + ")");
  const std::size_t n = rows * cols;
  const std::size_t groups = n / layout::group_size;
  // Eight 4-bit codes share one 32-bit word, and each group has one scale and one zero point: 4096
  // x 256 weights need 131072 code words and 32768 of each of the others.
  size_output(codes, n / 8, "codes", false);
  size_output(scales, groups, "scales", false);
  size_output(zero_points, groups, "zero_points", false);

  const std::string bad = non_finite_message(weights, n, cols, 0, tensor_name);
  if (!bad.empty()) throw invalid(bad, tensor_name);
  const std::string bad_importance =
      kernels::bad_importance_message(options.importance, cols, tensor_name);
  if (!bad_importance.empty()) throw invalid(bad_importance, tensor_name);

  // Both stay empty when no second moment is given. When there is one, its diagonal serves as the
  // column importance, and options.importance is checked above but takes no part in the search.
  std::vector<double> factor;
  std::vector<float> diagonal;
  if (options.second_moment != nullptr) {
    factor = gorvel_detail::feedback_factor(options.second_moment, cols, tensor_name);
    diagonal = gorvel_detail::second_moment_diagonal(options.second_moment, cols);
  }

  size_output(codes, n / 8, "codes", true);
  size_output(scales, groups, "scales", true);
  size_output(zero_points, groups, "zero_points", true);
  kernels::quant_sums sums;
  // The kernels store scales as plain 16-bit patterns, so the cast relies on bfloat16_t being
  // exactly those two bytes.
  if (options.second_moment != nullptr)
    gorvel_detail::quantize_rows_with_feedback(
        weights, rows, cols, factor, diagonal.data(), codes.data(),
        reinterpret_cast<std::uint16_t*>(scales.data()), zero_points.data(), sums);
  else
    kernels::quantize_groups(kernels::best_isa(), weights, groups, codes.data(),
                             reinterpret_cast<std::uint16_t*>(scales.data()), zero_points.data(),
                             sums, options.importance, cols);
  // The number of weights is set here from the matrix's size.
  quantization_error result = kernels::error_of(sums);
  result.weights = n;
  return result;
}

// --- Model directories -------------------------------------------------------

namespace {

// The element width of a float dtype the quantizer reads (from the one dtype
// table), 0 for any other dtype.
std::size_t float_width(const std::string& dtype) {
  // The filter comes before the table lookup so that a dtype of another kind gives 0 whatever its
  // width. Callers use that 0 as their test for a tensor they cannot read as floats.
  if (dtype != "F32" && dtype != "BF16" && dtype != "F16") return 0;
  return static_cast<std::size_t>(gorvel_detail::dtype_width(dtype));
}

// Widens a half-precision number without rounding, as a float can hold each half value exactly.
// The sign moves from bit 15 to bit 31, the mantissa grows from 10 to 23 bits and the exponent's
// bias changes from 15 to 127, hence the 112. For 0x3C00 the exponent 15 becomes 127, which is
// 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1Fu;
  const std::uint32_t mantissa = h & 0x3FFu;
  std::uint32_t bits;
  // Zero and the subnormals have no implicit leading 1: their value is mantissa x 2^-24, so 0x0001
  // gives 2^-24. Negating the float keeps the sign of zero, and 0x8000 gives -0.
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // exact
    return sign ? -magnitude : magnitude;
  }
  // Exponent 31 marks infinity and NaN and has to become the float's all-ones exponent; adding 112
  // would give an ordinary large number. The mantissa is kept, so a NaN stays a NaN.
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
  // Anything that is neither F32 nor BF16 is decoded as F16, so the dtype must have passed
  // float_width before it gets here.
  if (dtype == "F32") {
    std::memcpy(dst, src, n * 4);
  } else if (dtype == "BF16") {
    kernels::bf16_to_floats(kernels::best_isa(), src, n, dst);
  } else {
    // Each half is joined from its two bytes, low byte first, which asks no alignment of `src`.
    for (std::size_t i = 0; i < n; ++i)
      dst[i] = half_to_float(static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8)));
  }
}

// Picks the unquantized tensors that plan_model turns into BF16 when the source holds them as F16:
// the embedding, the final norm and the two norms of a layer. For a layer only the prefix and the
// suffix are compared, not the number between them.
bool is_plain_float_tensor(const std::string& name) {
  auto ends_with = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  // sizeof counts the terminating zero, hence the - 1. This holds only while layer_prefix is a
  // char array; a pointer would give the pointer's size.
  return name == gorvel::llama::embed_tokens || name == gorvel::llama::norm ||
         (name.compare(0, sizeof gorvel::llama::layer_prefix - 1, gorvel::llama::layer_prefix) ==
              0 &&
          (ends_with(gorvel::llama::input_layernorm) ||
           ends_with(gorvel::llama::post_attention_layernorm)));
}

using gorvel_detail::file_identity;
using gorvel_detail::staged_file;

// compare() clips the range to the string's length, so a string shorter than the prefix compares
// unequal instead of being read past its end.
bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The reader's problems as gorvel::error, with the reader's kinds.
gorvel_detail::problem_handler thrower(const std::string&) {
  // Throwing from the handler ends the scan at the first problem, unlike plan_model, which gathers
  // its problems in a list.
  return [](gorvel_detail::header_problem p) { throw p.error; };
}

// The source model of a folder, one file or sharded, its files kept open
// and read with pread, so that threads can read side by side.
class source_reader {
 public:
  // The members are filled here and only read afterwards, which lets threads share one reader
  // without a lock. find() needs records_ ordered by name: the single container is sorted below,
  // while a sharded model's records are taken in the order scan_sharded leaves them.
  explicit source_reader(const std::string& dir) {
    const model_location where = locate_source(dir);
    path_ = where.path;
    if (where.file == model_file::none)
      throw error(errc::not_found, "No model in " + dir + ": " + where.reason, where.path);
    if (where.file == model_file::sharded_index) {
      gorvel_detail::sharded_model m;
      gorvel_detail::scan_sharded(path_, m, thrower(path_));
      records_ = std::move(m.records);
      shard_of_ = std::move(m.shard_of);
      metadata_ = std::move(m.metadata);
      for (std::size_t k = 0; k < m.shard_paths.size(); ++k) {
        sizes_.push_back(m.shard_stamps[k].size);
        // Refused when it is no longer the file whose header was read.
        fds_.push_back(gorvel_detail::reopen_shard(m, k, path_));
      }
      // Moved out only after the loop, whose bound and whose reopen_shard call still use `m`.
      files_ = std::move(m.shard_paths);
    } else {
      files_ = {path_};
      std::uint64_t size = 0, header_length = 0;
      fds_.push_back(gorvel_detail::open_container(path_, size, thrower(path_)));
      sizes_ = {size};
      gorvel_detail::read_header(fds_[0], size, path_, header_length, metadata_, records_,
                                 thrower(path_));
      // find() does a binary search by name. Sorting before shard_of_ is filled does no harm, as
      // each record of a single container belongs to file 0.
      std::sort(records_.begin(), records_.end(),
                [](const tensor_metadata& a, const tensor_metadata& b) { return a.name < b.name; });
      shard_of_.assign(records_.size(), 0);
    }
  }
  ~source_reader() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptors a second time.
  source_reader(const source_reader&) = delete;
  source_reader& operator=(const source_reader&) = delete;

  const std::string& path() const { return path_; }
  const std::vector<tensor_metadata>& records() const { return records_; }
  const nlohmann::json& metadata() const { return metadata_; }
  // A single container lists its own path as its one file. An index is never in the list of its
  // shards, so an index with just one shard still counts as sharded.
  bool sharded() const { return files_.size() > 1 || files_[0] != path_; }
  const std::vector<std::string>& files() const { return files_; }
  const std::string& file_of(std::size_t record) const { return files_[shard_of_[record]]; }

  // The index of the record `name`, or npos.
  std::size_t find(const std::string& name) const {
    // lower_bound gives the first name that is not less than the key, which may be another name or
    // the end, so both are tested before the position is used.
    const auto it = std::lower_bound(
        records_.begin(), records_.end(), name,
        [](const tensor_metadata& r, const std::string& key) { return r.name < key; });
    return it != records_.end() && it->name == name
               ? static_cast<std::size_t>(it - records_.begin())
               : npos;
  }
  // The pointer leads into records_ and is good for as long as the reader lives; null means that
  // there is no such tensor.
  const tensor_metadata* record(const std::string& name) const {
    const std::size_t k = find(name);
    return k == npos ? nullptr : &records_[k];
  }

  // `n` bytes from `at` bytes into the data of record `k`. Safe to call from
  // several threads at once.
  void read(std::size_t k, std::uint64_t at, std::size_t n, void* dst) const {
    const tensor_metadata& r = records_[k];
    const std::size_t shard = shard_of_[k];
    const std::string& file = files_[shard];
    // The range is checked against the size recorded when the file was opened, before any byte is
    // read.
    gorvel_detail::require_data_range(r, at, n, sizes_[shard], file);
    int e = 0;
    // The data_offsets of source records are positions in their file, whereas those of planned
    // outputs count from the start of the data region.
    const std::uint64_t offset = r.data_offsets[0] + at;
    const std::size_t got = gorvel_detail::read_fully(fds_[shard], dst, offset, n, e);
    if (got == n) return;
    std::string message = "Failed to read tensor data: " + r.name + " in " + file + ": read " +
                          std::to_string(got) + " of " + std::to_string(n) + " bytes at offset " +
                          std::to_string(offset);
    if (e != 0) message += ": " + gorvel_detail::system_reason(e);
    // A short read without a system error means that the file ended too early, which is a fault of
    // its format; only a failing system call is reported as io.
    throw error(e != 0 ? errc::io : errc::format, message, file, r.name);
  }

  // For a single container the list is left empty, since its path is already the first argument.
  std::vector<file_identity> identities() const {
    return gorvel_detail::identities_of(path_, sharded() ? files_ : std::vector<std::string>{});
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  std::string path_;
  std::vector<tensor_metadata> records_;
  // Per record, in the order of records_, the position of its file in files_, sizes_ and fds_,
  // which therefore must stay in step.
  std::vector<std::uint32_t> shard_of_;
  nlohmann::json metadata_;
  std::vector<std::string> files_;
  std::vector<std::uint64_t> sizes_;
  std::vector<int> fds_;
};

namespace llama = gorvel::llama;
// The projections in the order their checks below index them.
const char* const projection_suffixes[] = {llama::q_proj,   llama::k_proj,    llama::v_proj,
                                           llama::o_proj,   llama::gate_proj, llama::up_proj,
                                           llama::down_proj};
const char* const norm_suffixes[] = {llama::input_layernorm, llama::post_attention_layernorm};
constexpr const char* embed_name = llama::embed_tokens;
constexpr const char* head_name = llama::lm_head;

// The layer of "model.layers.N.<rest>", or -1.
long layer_of(const std::string& name) {
  if (!starts_with(name, gorvel::llama::layer_prefix)) return -1;
  std::size_t i = sizeof gorvel::llama::layer_prefix - 1;
  long n = 0;
  const std::size_t first = i;
  // Taking at most 7 digits keeps the number within an int. A longer one then shows a digit where
  // the dot must be and gives -1, as does a name with no digit there. "model.layers.12.x" gives
  // 12.
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && i - first < 7)
    n = n * 10 + (name[i++] - '0');
  if (i == first || i >= name.size() || name[i] != '.') return -1;
  return n;
}

using action = quantize_step::action;

// How one source tensor goes into the output. A quantized tensor has three outputs in a fixed
// order, codes, scales and zero points, and run_job addresses them by those positions; any other
// tensor has one.
struct planned_tensor {
  std::size_t record;  // in the reader's records
  std::string name;    // the output name
  action what;
  std::vector<tensor_metadata> outputs;  // data offsets relative to the data region
};

using gorvel_detail::output_record;

// A plan and the reasons the source cannot follow it.
struct model_plan {
  // In the order of the source's records, with a head made from the embedding at the end. Jobs,
  // progress reports and the final report all follow this order.
  std::vector<planned_tensor> tensors;
  // When this is not empty, planning stopped before the layout: `tensors` is empty and both byte
  // counts are 0.
  std::vector<problem> problems;
  int layers = 0;
  // The size of the output's data region, without the header.
  std::uint64_t data_bytes = 0;
  // The total that progress is measured against. The embedding counts twice when it also makes the
  // head, as it is then read twice.
  std::uint64_t source_bytes = 0;
  // Set when the source has no head and one is made from the embedding; quantized_config then
  // records that the two are no longer tied.
  bool made_head = false;
  // Per tensor, one importance value per column, when the importance file
  // has them (quantized tensors only).
  std::vector<std::vector<float>> importance;
  // Per tensor, the factor of its inputs' second moment for error feedback
  // (gorvel_detail::feedback_factor), when there is one.
  std::vector<std::vector<double>> feedback;
  // Per tensor, whether `importance` holds its norm's squared gains.
  std::vector<char> norm_gain;
};

// Gathers problems without repeats and up to a limit: 64 are kept, the next one is replaced by a
// closing note, and after that the list stays at 65 entries. It holds references, so the vector
// and the path must outlive it.
class problem_list {
 public:
  problem_list(std::vector<problem>& out, const std::string& path) : out_(out), path_(path) {}
  void add(errc kind, const std::string& message, const std::string& tensor = {}) {
    add({kind, path_, tensor, message});
  }
  void add(const problem& p) {
    // Two problems are the same when their messages are, whatever their kind or tensor. The scan
    // stays short because the list is bounded.
    for (const auto& q : out_)
      if (q.message == p.message) return;
    if (out_.size() < limit)
      out_.push_back(p);
    else if (out_.size() == limit)
      out_.push_back({p.kind, path_, "",
                      "... and more problems; the first " + std::to_string(limit) + " are listed"});
  }

 private:
  static constexpr std::size_t limit = 64;
  std::vector<problem>& out_;
  const std::string& path_;
};

const char* const column_rule = "the NPU layout packs 256 columns per chunk";

// Checks that the checkpoint is a llama-family model the converter takes,
// and plans its output.
model_plan plan_model(const source_reader& source) {
  // Works in two phases. The checks gather as many problems as they can, so that a user sees them
  // together, and only a source without problems gets a layout. The layout can therefore use
  // shapes and dtypes without testing them again.
  model_plan plan;
  const auto& records = source.records();
  problem_list problems(plan.problems, source.path());
  const std::string& where = source.path();
  // Returns at once, since the checks below would only add a missing-tensor problem for each
  // required name.
  if (records.empty()) {
    problems.add(errc::unsupported, "No tensors in " + where + ": nothing to quantize");
    return plan;
  }

  // Every record must cover exactly its bytes and no other's: a dimension
  // of 0 reads as 1, and its span then differs from its size.
  for (const std::string& file : source.files()) {
    // Checked one file at a time, because the offsets of tensors in different shards have nothing
    // to do with each other.
    std::vector<tensor_metadata> own;
    for (std::size_t k = 0; k < records.size(); ++k)
      if (source.file_of(k) == file) own.push_back(records[k]);
    for (const problem& p : gorvel_detail::layout_problems(own, file)) problems.add(p);
  }

  // The highest layer number plus one, not a count of the layers seen. With only layers 0 and 2
  // present this is 3, and the gap shows up below as missing tensors of layer 1.
  long layers = 0;
  for (const auto& r : records) layers = std::max(layers, layer_of(r.name) + 1);
  plan.layers = static_cast<int>(layers);
  if (layers == 0)
    problems.add(errc::unsupported, "Not a llama-family checkpoint: " + where +
                                        " holds no model.layers.N tensors (the decoder layers)");

  // The head is listed for quantizing but not passed to `require`: a source without one gets it
  // from the embedding.
  std::vector<std::string> to_quantize = {head_name};
  auto require = [&](const std::string& name) {
    if (source.find(name) == source_reader::npos)
      problems.add(errc::not_found, "Tensor not found: " + name + " in " + where, name);
  };
  require(embed_name);
  require(llama::norm);
  for (long i = 0; i < layers; ++i) {
    const std::string p = llama::layer_prefix + std::to_string(i);
    for (const char* s : projection_suffixes) {
      to_quantize.push_back(p + s);
      require(p + s);
    }
    for (const char* s : norm_suffixes) require(p + s);
  }
  // The binary search below needs string order, which differs from the order of building: layer 10
  // sorts before layer 2.
  std::sort(to_quantize.begin(), to_quantize.end());
  auto quantized = [&](const std::string& name) {
    return std::binary_search(to_quantize.begin(), to_quantize.end(), name);
  };

  // Shapes: 2-D float matrices whose columns fill whole chunks, the same in
  // every layer, agreeing with each other.
  auto matrix = [&](const std::string& name) -> const tensor_metadata* {
    const tensor_metadata* r = source.record(name);
    // A missing tensor was already reported by `require`. The null returned here, as for a matrix
    // of the wrong kind, makes the later checks skip it.
    if (r == nullptr) return nullptr;
    if (float_width(r->dtype) == 0) {
      problems.add(errc::unsupported,
                   "Cannot quantize " + name + " in " + where + ": dtype " + r->dtype +
                       " (F32, BF16 or F16 expected)",
                   name);
      return nullptr;
    }
    if (r->shape.size() != 2) {
      problems.add(errc::unsupported,
                   "Cannot quantize " + name + " in " + where + ": shape " +
                       gorvel_detail::shape_text(r->shape) + " (a 2-D matrix expected)",
                   name);
      return nullptr;
    }
    return r;
  };
  std::vector<std::size_t> bad_columns;  // each column count is reported once
  auto columns = [&](const tensor_metadata* r, const std::string& dimension) {
    if (r == nullptr || r->shape[1] % 256 == 0 ||
        std::find(bad_columns.begin(), bad_columns.end(), r->shape[1]) != bad_columns.end())
      return;
    bad_columns.push_back(r->shape[1]);
    problems.add(errc::unsupported,
                 dimension + " " + std::to_string(r->shape[1]) +
                     " is not a multiple of 256: " + column_rule + " (the columns of " + r->name +
                     ", shape " + gorvel_detail::shape_text(r->shape) + ")",
                 r->name);
  };
  auto agree = [&](const tensor_metadata* r, std::size_t dim, std::size_t want,
                   const std::string& what) {
    // A `want` of 0 stands for a size that is not known, for example because the embedding was
    // unusable, and nothing is compared then.
    if (r != nullptr && want != 0 && r->shape[dim] != want)
      problems.add(errc::unsupported,
                   r->name + " has " + std::to_string(r->shape[dim]) +
                       (dim == 0 ? " rows" : " columns") + " where " + what + " is " +
                       std::to_string(want) + " (shape " + gorvel_detail::shape_text(r->shape) +
                       ")",
                   r->name);
  };

  const tensor_metadata* embed = matrix(embed_name);
  const tensor_metadata* head = source.record(head_name) ? matrix(head_name) : nullptr;
  // The embedding decides the hidden size. Without a usable one the head does, and failing that
  // the first usable q_proj; 0 means not known yet.
  std::size_t hidden = embed != nullptr ? embed->shape[1] : 0;
  if (embed != nullptr) columns(embed, "hidden size");
  if (head != nullptr) {
    if (hidden == 0) {
      hidden = head->shape[1];
      columns(head, "hidden size");
    }
    agree(head, 1, hidden, "the hidden size");
    if (embed != nullptr) agree(head, 0, embed->shape[0], "the vocabulary");
  }
  // For each of the seven projections, its shape in the first layer where it was usable; later
  // layers are held to it.
  std::vector<std::vector<std::size_t>> first(7);
  for (long i = 0; i < layers; ++i) {
    const std::string p = llama::layer_prefix + std::to_string(i);
    const tensor_metadata* m[7];
    // `j` follows projection_suffixes: 0 q, 1 k, 2 v, 3 o, 4 gate, 5 up, 6 down. The fixed numbers
    // in the checks below break if that table is reordered.
    for (int j = 0; j < 7; ++j) m[j] = matrix(p + projection_suffixes[j]);
    if (hidden == 0 && m[0] != nullptr) hidden = m[0]->shape[1];
    for (int j = 0; j < 7; ++j) {
      if (m[j] == nullptr) continue;
      // Only the first shape of a projection has its columns checked, as any other shape in a
      // later layer is a problem by itself.
      if (first[static_cast<std::size_t>(j)].empty()) {
        first[static_cast<std::size_t>(j)] = m[j]->shape;
        const char* dimension = j == 3   ? "attention width"
                                : j == 6 ? "intermediate size"
                                         : "hidden size";
        columns(m[j], dimension);
      } else if (m[j]->shape != first[static_cast<std::size_t>(j)]) {
        problems.add(errc::unsupported,
                     m[j]->name + " has shape " + gorvel_detail::shape_text(m[j]->shape) +
                         " where the first layer's has " +
                         gorvel_detail::shape_text(first[static_cast<std::size_t>(j)]) +
                         ": every layer must have the same shapes",
                     m[j]->name);
      }
    }
    // q, k, v, gate and up read the hidden state; o and down write it.
    for (int j : {0, 1, 2, 4, 5}) agree(m[j], 1, hidden, "the hidden size");
    agree(m[3], 0, hidden, "the hidden size");
    agree(m[6], 0, hidden, "the hidden size");
    // o_proj takes the joined output of the attention heads, which is as wide as q_proj has rows.
    if (m[0] != nullptr) agree(m[3], 1, m[0]->shape[0], "q_proj's row count");
    if (m[4] != nullptr) {
      agree(m[5], 0, m[4]->shape[0], "gate_proj's row count");
      agree(m[6], 1, m[4]->shape[0], "the intermediate size (gate_proj's rows)");
    }
    // k_proj and v_proj are compared with each other and not with q_proj: under grouped-query
    // attention they have fewer rows.
    if (m[1] != nullptr) agree(m[2], 0, m[1]->shape[0], "k_proj's row count");
  }
  // Past this point each matrix to quantize is 2-D, of a dtype float_width knows, and has a
  // multiple of 256 columns. The divisions below and in run_job rely on it.
  if (!plan.problems.empty()) return plan;

  // The running position in the data region. output_record moves it past the tensor it describes;
  // the copy branch below has to do that itself.
  std::uint64_t offset = 0;
  auto add_quantized = [&](std::size_t k, const std::string& name) {
    const tensor_metadata& src = records[k];
    const std::size_t rows = src.shape[0], cols = src.shape[1];
    planned_tensor t{k, name, action::quantize, {}};
    // For a 4096 x 4096 matrix this lays out 8 MiB of codes, 1 MiB of scales and 2 MiB of zero
    // points, against 32 MiB of source in BF16.
    t.outputs.push_back(output_record(name, "I32", {rows, cols / 8}, 4, offset));
    t.outputs.push_back(
        output_record(name + llama::scale_suffix, "BF16", {rows, cols / 32}, 2, offset));
    t.outputs.push_back(
        output_record(name + llama::zero_point_suffix, "I32", {rows, cols / 32}, 4, offset));
    plan.source_bytes += src.byte_size;
    plan.tensors.push_back(std::move(t));
  };
  for (std::size_t k = 0; k < records.size(); ++k) {
    const tensor_metadata& src = records[k];
    if (quantized(src.name)) {
      add_quantized(k, src.name);
    } else if (is_plain_float_tensor(src.name) && src.dtype == "F16") {
      // F16 and BF16 both take two bytes an element, so the tensor keeps its size and a byte
      // offset means the same in source and output.
      planned_tensor t{k, src.name, action::to_bf16, {}};
      t.outputs.push_back(output_record(src.name, "BF16", src.shape, 2, offset));
      t.outputs.back().element_count = src.element_count;
      plan.source_bytes += src.byte_size;
      plan.tensors.push_back(std::move(t));
    } else {
      // Everything else is copied byte for byte, norms and embeddings in F32 or BF16 included. The
      // record is kept as well, apart from its offsets.
      planned_tensor t{k, src.name, action::copy, {}};
      tensor_metadata r = src;
      r.data_offsets = {offset, offset + src.byte_size};
      offset += src.byte_size;
      t.outputs.push_back(std::move(r));
      plan.source_bytes += src.byte_size;
      plan.tensors.push_back(std::move(t));
    }
  }
  // Without a head of its own, the model uses the embedding matrix for its output too. The
  // embedding then goes out twice: as it is under its own name, and quantized under the head's
  // name as the last tensor.
  if (head == nullptr && embed != nullptr) {
    add_quantized(source.find(embed_name), head_name);
    plan.made_head = true;
  }
  plan.data_bytes = offset;
  return plan;
}

// The model's own files, by name: its container, or its index and shards.
std::vector<std::string> model_files(const source_reader& source) {
  std::vector<std::string> names;
  // Folder parts are cut off because list_companions compares with the names of the folder's
  // entries.
  auto add = [&](const std::string& f) {
    const std::size_t slash = f.find_last_of('/');
    names.push_back(slash == std::string::npos ? f : f.substr(slash + 1));
  };
  add(source.path());
  if (source.sharded())
    for (const std::string& f : source.files()) add(f);
  return names;
}

// The braces fill quantize_files by position, so the order of its fields and of these four lists
// must stay in step.
quantize_files files_of(const gorvel_detail::companion_listing& l) {
  return {l.files, l.skipped_weights, l.skipped_folders, l.skipped_other};
}

// The search a run uses, as its output records it.
const char* method_name(const quantize_options& options) {
  // Error feedback wins over importance, and importance over norm gains. The one name describes
  // the run and goes into the header, config.json and the report alike, even when single tensors
  // fall back to another search.
  if (options.error_feedback) return "error-feedback";
  if (!options.importance.empty()) return "importance";
  return options.norm_gain_importance ? "norm-gain" : "salience";
}

// The norm whose output a quantized weight multiplies ("" for o_proj,
// down_proj and anything else).
std::string norm_before(const std::string& weight) {
  if (weight == head_name) return llama::norm;
  const long layer = layer_of(weight);
  if (layer < 0) return {};
  const std::string p = llama::layer_prefix + std::to_string(layer);
  for (const char* s : {llama::q_proj, llama::k_proj, llama::v_proj})
    if (weight == p + s) return p + llama::input_layernorm;
  for (const char* s : {llama::gate_proj, llama::up_proj})
    if (weight == p + s) return p + llama::post_attention_layernorm;
  // o_proj and down_proj read the result of the attention and of the gated product, not the output
  // of a norm, so no gains apply to them.
  return {};
}

// The squares of the gains of the norm `name` as column importance for a
// weight of `cols` columns; empty when the source has no such norm of that
// shape in a float dtype, or a square is not finite.
std::vector<float> norm_gain_squares(const source_reader& source, const std::string& name,
                                     std::size_t cols) {
  const std::size_t k = source.find(name);
  if (k == source_reader::npos) return {};
  const tensor_metadata& r = source.records()[k];
  const std::size_t width = float_width(r.dtype);
  // The record's byte size is tested along with its shape, so that the read below fits both the
  // buffer and the tensor.
  if (width == 0 || r.shape.size() != 1 || r.shape[0] != cols || r.byte_size != cols * width)
    return {};
  std::vector<unsigned char> raw(cols * width);
  source.read(k, 0, raw.size(), raw.data());
  std::vector<float> gains(cols);
  to_floats(r.dtype, raw.data(), cols, gains.data());
  for (float& g : gains) {
    // The gain scales the input of its column, so an error in a weight reaches the output
    // multiplied by the gain, and its square by the gain squared: a gain of 2 makes the errors of
    // that column count four times.
    g = g * g;
    // One overflowing square, from a gain of about 1.9e19 or more, drops the whole norm and not
    // just its column. The caller takes the empty result as having no importance.
    if (!std::isfinite(g)) return {};
  }
  return gains;
}

nlohmann::json output_metadata(const nlohmann::json& source, const quantize_options& options) {
  nlohmann::json m = source.is_object() ? source : nlohmann::json::object();
  // The values are strings because safetensors metadata maps strings to strings. The source's
  // other entries stay, and these four replace entries of the same name.
  m["quantization.format_version"] = "1";
  m["quantization.bits"] = "4";
  m["quantization.group_size"] = "32";
  m["quantization.method"] = method_name(options);
  return m;
}

// config.json with the quantization recorded; empty when the file holds no
// JSON object (it is then copied unchanged).
std::string quantized_config(const std::string& path, bool made_head,
                             const quantize_options& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw error(errc::io, "Failed to open file: " + path + ": " + std::strerror(errno), path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw error(errc::io, "Failed to read file: " + path, path);
  nlohmann::json config;
  try {
    config = gorvel_detail::parse_bounded(text);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the text, so it must not pass for a file that is
    // not JSON.
    throw;
  } catch (...) {
    return {};  // not JSON: copied as it is
  }
  if (!config.is_object()) return {};
  // Replaces a quantization_config that the source may already have. The values are numbers and a
  // boolean here, as config.json has no strings-only rule.
  config["quantization_config"] = {{"quant_method", "gorvel"},
                                   {"bits", 4},
                                   {"group_size", 32},
                                   {"zero_point", true},
                                   {"method", method_name(options)},
                                   {"format_version", 1}};
  // Left at true, this entry could make a loader use the embedding for the output and pass over
  // the head tensor just made.
  if (made_head) config["tie_word_embeddings"] = false;
  // The replace handler writes a substitute character for invalid UTF-8 where dump() would throw
  // by default.
  return config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// One piece of work: a block of rows of a quantized tensor, or a range of
// bytes of a plain one.
struct job {
  std::size_t tensor;  // in the plan
  std::size_t begin;   // first row (quantize) or byte
  std::size_t count;   // rows or bytes
};

// The weights of one quantizing job, which also bounds a worker's buffers: 2^20 weights take 4 MiB
// as floats. A single row longer than this still makes one job.
constexpr std::size_t block_weights = std::size_t{1} << 20;
// Must stay even: a plain F16 tensor is cut by the same number, and an odd one would split an
// element between two jobs.
constexpr std::size_t copy_bytes = std::size_t{1} << 20;

std::vector<job> jobs_of(const model_plan& plan, const source_reader& source,
                         std::vector<std::size_t>& jobs_per_tensor) {
  std::vector<job> jobs;
  jobs_per_tensor.assign(plan.tensors.size(), 0);
  for (std::size_t i = 0; i < plan.tensors.size(); ++i) {
    const tensor_metadata& src = source.records()[plan.tensors[i].record];
    const std::size_t before = jobs.size();
    if (plan.tensors[i].what == action::quantize) {
      const std::size_t rows = src.shape[0], cols = src.shape[1];
      // Jobs hold whole rows, so groups and the feedback along a row are never cut. With 4096
      // columns a block has 256 rows, and a matrix of 1000 rows becomes jobs of 256, 256, 256 and
      // 232.
      const std::size_t block_rows = std::max<std::size_t>(1, block_weights / cols);
      for (std::size_t r = 0; r < rows; r += block_rows)
        jobs.push_back({i, r, std::min(block_rows, rows - r)});
    } else {
      for (std::size_t b = 0; b < src.byte_size; b += copy_bytes)
        jobs.push_back({i, b, std::min(copy_bytes, src.byte_size - b)});
      // An empty tensor gets one job of no bytes; without it the one-thread loop of run_jobs would
      // step over the tensor without reporting it.
      if (src.byte_size == 0) jobs.push_back({i, 0, 0});
    }
    // The jobs of a tensor lie next to each other and in the plan's order. Both run_jobs and the
    // summing of errors in quantize_into count on that.
    jobs_per_tensor[i] = jobs.size() - before;
  }
  return jobs;
}

// The reusable buffers of one worker.
struct workspace {
  // The vectors are resized for each job but keep their capacity, so allocation stops once the
  // worker has met its largest job.
  std::vector<unsigned char> raw;
  std::vector<float> floats;
  std::vector<std::uint32_t> codes;
  // Also takes the BF16 values of a plain tensor that is converted from F16.
  std::vector<std::uint16_t> scales;
  std::vector<std::int32_t> zeros;
};

// Writes to the staged model, one writer at a time.
class model_output {
 public:
  model_output(staged_file& file, std::uint64_t data_start, std::string path)
      : file_(file), data_start_(data_start), path_(std::move(path)) {}
  // `at` counts from the start of the data region. The lock lets workers share the one staged file
  // while they read and compute side by side.
  void write(std::uint64_t at, const void* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The error text is fetched under the same lock, so it belongs to this write and not to
    // another worker's.
    if (!file_.write_at(data_start_ + at, data, n))
      throw error(errc::io, "Failed to write output file: " + path_ + ": " + file_.error(), path_);
  }

 private:
  staged_file& file_;
  std::uint64_t data_start_;
  std::string path_;
  std::mutex mutex_;
};

// Runs one job; returns its error sums (zero for plain tensors).
kernels::quant_sums run_job(const source_reader& source, const model_plan& plan, const job& j,
                            model_output& out, workspace& ws) {
  const planned_tensor& t = plan.tensors[j.tensor];
  const tensor_metadata& src = source.records()[t.record];
  kernels::quant_sums sums;
  if (t.what == action::quantize) {
    const std::vector<float>& importance = plan.importance[j.tensor];
    const std::size_t cols = src.shape[1];
    const std::size_t width = float_width(src.dtype);
    const std::size_t n = j.count * cols;
    // A job is whole rows of a multiple of 256 columns, so n / 8 and n / 32 are exact.
    ws.raw.resize(n * width);
    ws.floats.resize(n);
    ws.codes.resize(n / 8);
    ws.scales.resize(n / 32);
    ws.zeros.resize(n / 32);
    source.read(t.record, std::uint64_t{j.begin} * cols * width, n * width, ws.raw.data());
    to_floats(src.dtype, ws.raw.data(), n, ws.floats.data());
    // The job's first row is passed on so that the message gives the row within the tensor. The
    // kind is unsupported and not invalid_argument, since the bad value comes from the model's
    // file and not from the caller.
    const std::string bad = non_finite_message(ws.floats.data(), n, cols, j.begin, src.name);
    if (!bad.empty()) throw error(errc::unsupported, bad, source.file_of(t.record), src.name);
    // A tensor with a feedback factor also has its second moment's diagonal in `importance`, put
    // there by quantize_into, so the pointer handed over is not that of an empty vector.
    if (!plan.feedback[j.tensor].empty())
      gorvel_detail::quantize_rows_with_feedback(
          ws.floats.data(), j.count, cols, plan.feedback[j.tensor], importance.data(),
          ws.codes.data(), ws.scales.data(), ws.zeros.data(), sums);
    else
      kernels::quantize_groups(kernels::best_isa(), ws.floats.data(), n / 32, ws.codes.data(),
                               ws.scales.data(), ws.zeros.data(), sums,
                               importance.empty() ? nullptr : importance.data(), cols);
    // Per weight the codes take 1/2 byte, the scales 2/32 and the zero points 4/32. Row 256 of a
    // matrix with 4096 columns is weight 1048576, so its codes start at byte 524288, its scales at
    // 65536 and its zero points at 131072. Jobs cover separate rows and so write separate bytes.
    const std::uint64_t row0 = j.begin;
    out.write(t.outputs[0].data_offsets[0] + row0 * cols / 2, ws.codes.data(), n / 2);
    out.write(t.outputs[1].data_offsets[0] + row0 * cols / 16, ws.scales.data(), n / 16);
    out.write(t.outputs[2].data_offsets[0] + row0 * cols / 8, ws.zeros.data(), n / 8);
    return sums;
  }
  // The job of an empty tensor exists only to be counted; there is nothing to read or write.
  if (j.count == 0) return sums;
  ws.raw.resize(j.count);
  source.read(t.record, j.begin, j.count, ws.raw.data());
  // The source's byte offset serves for the converted case too, because F16 to BF16 does not
  // change the size.
  const std::uint64_t at = t.outputs[0].data_offsets[0] + j.begin;
  if (t.what == action::to_bf16) {
    ws.scales.resize(j.count / 2);
    for (std::size_t i = 0; i < j.count / 2; ++i) {
      std::uint16_t h;
      std::memcpy(&h, ws.raw.data() + 2 * i, 2);
      // Widening the half to a float is exact, so whatever precision is lost goes in the one step
      // to bfloat16_t.
      ws.scales[i] = rururivo::bfloat16_t(half_to_float(h)).bits();
    }
    out.write(at, ws.scales.data(), j.count);
  } else {
    out.write(at, ws.raw.data(), j.count);
  }
  return sums;
}

// Runs every job with `threads` workers (1: on the caller's thread only),
// calling `on_tensor(i)` on the caller's thread for each tensor once all of
// its jobs are done, in the plan's order. Returns each job's sums. The first
// failing job (in the jobs' order) is rethrown once every thread is joined;
// a failing callback stops the work and is rethrown too.
std::vector<kernels::quant_sums> run_jobs(const source_reader& source, const model_plan& plan,
                                          const std::vector<job>& jobs,
                                          const std::vector<std::size_t>& jobs_per_tensor,
                                          model_output& out, unsigned threads,
                                          const std::function<void(std::size_t)>& on_tensor) {
  // One slot per job, written only by the worker that took the job and read after the threads are
  // joined, so neither vector needs a lock.
  std::vector<kernels::quant_sums> sums(jobs.size());
  std::vector<std::exception_ptr> failures(jobs.size());
  const std::size_t none = static_cast<std::size_t>(-1);

  if (threads <= 1) {
    workspace ws;
    std::size_t tensor = 0, left = jobs_per_tensor.empty() ? 0 : jobs_per_tensor[0];
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      sums[k] = run_job(source, plan, jobs[k], out, ws);
      // `left` counts the open jobs of the current tensor. With 2 and 1 jobs, tensor 0 is reported
      // after the second job and tensor 1 after the third. On this path an exception from a job or
      // from the callback goes straight to the caller.
      if (--left == 0) {
        on_tensor(tensor);
        while (++tensor < jobs_per_tensor.size() && (left = jobs_per_tensor[tensor]) == 0) {
        }
      }
    }
    return sums;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stop_at{none};  // jobs from here on are not started
  std::vector<std::atomic<std::size_t>> left(jobs_per_tensor.size());
  for (std::size_t i = 0; i < left.size(); ++i) left[i].store(jobs_per_tensor[i]);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t finished_workers = 0;

  // An atomic minimum: a failed exchange reloads `cur`, and the loop ends once `k` is stored or
  // something no larger is already there. If job 7 fails and then job 5, stop_at ends at 5.
  auto lower_stop = [&](std::size_t k) {
    std::size_t cur = stop_at.load();
    while (k < cur && !stop_at.compare_exchange_weak(cur, k)) {
    }
  };
  auto worker = [&] {
    workspace ws;
    for (;;) {
      // Each index is handed out once and in rising order. A job taken below stop_at still runs
      // after a later one has failed, and this makes the earliest failing job, not the quickest,
      // decide the error.
      const std::size_t k = next.fetch_add(1);
      if (k >= jobs.size() || k >= stop_at.load()) break;
      try {
        sums[k] = run_job(source, plan, jobs[k], out, ws);
      } catch (...) {
        failures[k] = std::current_exception();
        lower_stop(k);
      }
      // Counted down for a failed job as well, but only after lower_stop. The caller's thread, on
      // seeing 0 here, then also sees the lowered stop_at and does not report a tensor with a
      // failed job.
      if (left[jobs[k].tensor].fetch_sub(1) == 1) {
        // Nothing guarded by the mutex changes here. Taking it keeps the notification from falling
        // between the waiter's test and its sleep, where it would be lost.
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++finished_workers;
    changed.notify_all();
  };

  std::vector<std::thread> pool;
  std::exception_ptr callback_failure;
  try {
    // The caller's thread takes no jobs on this path; it starts all the workers and then only
    // waits and reports.
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  } catch (...) {
    // When a thread cannot be started, those already running are stopped and joined first, because
    // destroying a joinable std::thread ends the program.
    lower_stop(0);
    for (auto& t : pool) t.join();
    throw;
  }
  std::size_t reported = 0;
  for (;;) {
    bool all_done = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Wakes when the next tensor in order is complete and nothing has failed, or when all
      // workers have ended. After a failure only the second can happen.
      changed.wait(lock, [&] {
        return finished_workers == pool.size() ||
               (stop_at.load() == none && reported < left.size() && left[reported].load() == 0);
      });
      // Noted before the reporting below. If the workers had ended by now, the counts are final
      // and that reporting covers them, so leaving the loop afterwards misses no tensor. The lock
      // is released before the callback runs, so a slow callback does not hold up the workers.
      all_done = finished_workers == pool.size();
    }
    // Tensors done in order, as long as no job before them failed.
    while (reported < left.size() && left[reported].load() == 0 && !callback_failure &&
           stop_at.load() == none) {
      try {
        on_tensor(reported);
      } catch (...) {
        callback_failure = std::current_exception();
        // Keeps workers from starting further jobs. As stop_at is no longer `none`, no more
        // tensors are reported and the wait lasts until the workers have ended.
        lower_stop(0);
      }
      ++reported;
    }
    if (all_done) break;
  }
  for (auto& t : pool) t.join();
  // The callback's exception comes before any job's. The loop after it goes by job number, so the
  // first failing job wins whatever the timing was.
  if (callback_failure) std::rethrow_exception(callback_failure);
  for (const auto& f : failures)
    if (f) std::rethrow_exception(f);
  for (; reported < left.size(); ++reported) on_tensor(reported);
  return sums;
}

bool is_directory(const std::string& path, struct stat& st) {
  // stat follows links, so a link to a folder counts as a folder. `st` is of use to the caller
  // only when the result is true.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  // lstat does not follow links, so a dangling link counts as existing. An output path taken by
  // one is then refused instead of being treated as free.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

quantize_plan public_plan(const source_reader& source, const model_plan& plan,
                          const gorvel_detail::companion_listing& listing,
                          std::uint64_t output_bytes) {
  quantize_plan out;
  out.source = source.path();
  out.layers = plan.layers;
  out.problems = plan.problems;
  out.files = files_of(listing);
  out.output_bytes = output_bytes;
  out.source_bytes = plan.source_bytes;
  for (const auto& t : plan.tensors) {
    const tensor_metadata& r = source.records()[t.record];
    // The first name is the output's and the second the source's. They differ for a head made from
    // the embedding; dtype, shape and size describe the source.
    out.steps.push_back({t.name, r.name, t.what, r.dtype, r.shape, r.byte_size});
  }
  return out;
}

std::string header_of(const source_reader& source, const model_plan& plan,
                      const quantize_options& options) {
  // The text depends only on the source, the plan and the options, so the size that
  // plan_quantize_model gives comes from the same header that quantize_into writes.
  std::vector<tensor_metadata> records;
  for (const auto& t : plan.tensors)
    records.insert(records.end(), t.outputs.begin(), t.outputs.end());
  return gorvel_detail::padded_header_text(
      gorvel_detail::header_json(output_metadata(source.metadata(), options), records));
}

}  // namespace

// A dry run that writes nothing. Problems with the model come back in the plan, where
// quantize_into throws the first of them; a folder without a model still throws from the reader.
quantize_plan plan_quantize_model(const std::string& src_dir, const quantize_options& options) {
  try {
    const source_reader source(src_dir);
    const model_plan plan = plan_model(source);
    const auto listing = gorvel_detail::list_companions(src_dir, model_files(source));
    // The 8 is the length field that precedes the header's JSON in a safetensors file. With
    // problems there is no layout, and the size is given as 0.
    const std::uint64_t bytes =
        plan.problems.empty() ? 8 + header_of(source, plan, options).size() + plan.data_bytes : 0;
    return public_plan(source, plan, listing, bytes);
  } catch (const nlohmann::json::exception& e) {
    // Turns exceptions of the JSON library into the library's own error type, with the folder as
    // the path.
    throw error(errc::format, std::string("Invalid header in ") + src_dir + ": " + e.what(),
                src_dir);
  }
}

namespace {

// The order of the steps matters. The refusals, the plan, the importance and the companion list
// come before folder_commit is made, so a run that fails on them has not touched the output
// folder. After that, files are staged, companions first and the model last, the jobs fill the
// model, and commit() names them all. An exception on the way destroys `commit`, which removes
// what was staged.
quantize_report quantize_into(const std::string& src_dir, const std::string& out_dir,
                              const quantize_options& options, staged_file::staging how) {
  struct stat src_st, out_st;
  if (!is_directory(src_dir, src_st))
    throw error(errc::not_found,
                "Failed to open model directory: " + src_dir + ": " +
                    (exists(src_dir) ? "not a directory" : std::strerror(ENOENT)),
                src_dir);
  const bool out_exists = is_directory(out_dir, out_st);
  // Comparing device and inode finds the same folder behind a link or another spelling of its
  // path, where comparing the strings would not.
  if (out_exists && src_st.st_dev == out_st.st_dev && src_st.st_ino == out_st.st_ino)
    throw error(errc::invalid_argument,
                "Refusing to quantize " + src_dir +
                    " into itself: the output directory must be another one",
                out_dir);
  if (!out_exists && exists(out_dir))
    throw error(errc::io,
                "Failed to create output directory: " + out_dir + ": " + std::strerror(EEXIST) +
                    " (not a directory)",
                out_dir);
  quantize_report report;
  report.method = method_name(options);
  if (out_exists) {
    for (const char* name : {"model.safetensors", "model.safetensors.index.json"}) {
      if (!exists(out_dir + "/" + name)) continue;
      if (!options.replace_existing)
        throw error(errc::invalid_argument,
                    "Output already holds a model: " + out_dir + "/" + name +
                        " exists (replace it with the option to replace an existing output)",
                    out_dir + "/" + name);
      // Only the container itself counts as a replaced model. An old index is listed in
      // report.removed further down.
      if (std::strcmp(name, "model.safetensors") == 0) report.replaced_model = true;
    }
  }

  const source_reader source(src_dir);
  model_plan plan = plan_model(source);
  if (!plan.problems.empty()) {
    // The first problem gives the error its kind, path and tensor, and the others are only
    // counted: three problems end in "(and 2 more problems)".
    const problem& p = plan.problems.front();
    std::string message = p.message;
    if (plan.problems.size() > 1)
      message += " (and " + std::to_string(plan.problems.size() - 1) + " more problem" +
                 (plan.problems.size() > 2 ? "s" : "") + ")";
    throw error(p.kind, message, p.path, p.tensor);
  }
  // One entry per planned tensor even when no option fills them: run_job indexes both vectors
  // directly and takes an empty entry as none.
  plan.importance.resize(plan.tensors.size());
  plan.feedback.resize(plan.tensors.size());
  if (options.error_feedback && options.importance.empty())
    throw error(errc::invalid_argument,
                "Error feedback needs an importance file of the inputs' second moments");
  if (!options.importance.empty()) {
    // `wanted`, `quantized` and the result of load_importance share one index: entry k of each is
    // about the same tensor, and quantized[k] is its place in the plan. Both the output's and the
    // source's name are handed over, as they differ for a head made from the embedding.
    std::vector<gorvel_detail::importance_wanted> wanted;
    std::vector<std::size_t> quantized;
    for (std::size_t i = 0; i < plan.tensors.size(); ++i) {
      const planned_tensor& t = plan.tensors[i];
      if (t.what != action::quantize) continue;
      const tensor_metadata& r = source.records()[t.record];
      wanted.push_back({t.name, r.name, r.shape[1]});
      quantized.push_back(i);
    }
    std::vector<std::vector<float>> found =
        gorvel_detail::load_importance(options.importance, wanted, options.error_feedback);
    for (std::size_t k = 0; k < found.size(); ++k) {
      // A tensor that the file does not cover is reported, not refused. It can still get norm
      // gains below, and otherwise is searched without importance.
      if (found[k].empty()) report.without_importance.push_back(plan.tensors[quantized[k]].name);
      if (options.error_feedback && !found[k].empty()) {
        // The importance is the second moment's diagonal.
        const std::size_t cols = wanted[k].cols;
        try {
          plan.feedback[quantized[k]] =
              gorvel_detail::feedback_factor(found[k].data(), cols, wanted[k].output_name);
        } catch (const error& e) {
          // Thrown again with the importance file in the message and as the path; the kind and the
          // tensor stay.
          throw error(e.kind(), std::string(e.what()) + " in " + options.importance,
                      options.importance, e.tensor());
        }
        // The factor above needs the whole second moment, so its diagonal may take its place only
        // now.
        found[k] = gorvel_detail::second_moment_diagonal(found[k].data(), cols);
      }
      plan.importance[quantized[k]] = std::move(found[k]);
    }
  }
  plan.norm_gain.assign(plan.tensors.size(), 0);
  if (options.norm_gain_importance) {
    // Several projections share a norm, so its squares are read once and kept. An empty result is
    // kept too, which saves reading an unusable norm again.
    std::map<std::string, std::vector<float>> gains;  // by norm
    for (std::size_t i = 0; i < plan.tensors.size(); ++i) {
      const planned_tensor& t = plan.tensors[i];
      // Importance from the file goes before norm gains: a tensor that has it is skipped here.
      if (t.what != action::quantize || !plan.importance[i].empty()) continue;
      const std::string norm = norm_before(t.name);
      if (norm.empty()) continue;
      const std::size_t cols = source.records()[t.record].shape[1];
      auto it = gains.find(norm);
      if (it == gains.end()) it = gains.emplace(norm, norm_gain_squares(source, norm, cols)).first;
      // Catches the empty result of an unusable norm; the tensor then goes without importance.
      if (it->second.size() != cols) continue;
      plan.importance[i] = it->second;
      plan.norm_gain[i] = 1;
    }
  }
  const gorvel_detail::companion_listing listing =
      gorvel_detail::list_companions(src_dir, model_files(source));
  report.files = files_of(listing);

  // The header is complete before any tensor is quantized, because sizes and offsets follow from
  // the shapes alone. A text of 4088 bytes puts the data at byte 4096.
  const std::string text = header_of(source, plan, options);
  const std::uint64_t data_start = 8 + text.size();
  const write_options wopts{options.durable};
  gorvel_detail::folder_commit commit(out_dir, wopts, how);
  const std::string out_path = commit.folder() + "/model.safetensors";

  // Companions first, then the model, staged; named only once all are
  // complete.
  for (const std::string& name : listing.files) {
    const std::string from = src_dir + "/" + name;
    staged_file& f = commit.stage(name, 0, gorvel_detail::identities_of(from));
    if (name == "config.json") {
      const std::string config = quantized_config(from, plan.made_head, options);
      if (!config.empty()) {
        if (!f.write_at(0, config.data(), config.size()))
          throw error(
              errc::io,
              "Failed to write output file: " + commit.folder() + "/" + name + ": " + f.error(),
              commit.folder() + "/" + name);
        continue;
      }
    }
    gorvel_detail::copy_file_into(from, f);
  }
  // The removal is only noted here and carried out by commit(), so a run that fails earlier keeps
  // the old file. This one does not depend on replace_existing.
  if (out_exists && exists(out_dir + "/model.gorv")) {
    commit.remove_at_commit("model.gorv");
    report.removed.push_back(commit.folder() + "/model.gorv");
  }
  // An old index left beside the new container would still point to the former shards. An old
  // model.safetensors needs no such entry, since the new file takes its name.
  if (out_exists && options.replace_existing && exists(out_dir + "/model.safetensors.index.json")) {
    commit.remove_at_commit("model.safetensors.index.json");
    report.removed.push_back(commit.folder() + "/model.safetensors.index.json");
  }

  // Staged after the companions, since the commit names files in the order of staging and the
  // model has to appear last.
  staged_file& model =
      commit.stage("model.safetensors", data_start + plan.data_bytes, source.identities());
  // The header goes through the stream and the data through write_at. Flushing here puts the
  // header into the file and brings out a write error before the long work starts.
  if (!gorvel_detail::write_header(model.stream(), text) || !model.stream().flush())
    throw error(errc::io, "Failed to write output file: " + out_path + ": " + model.error(),
                out_path);
  model_output out(model, data_start, out_path);

  std::vector<std::size_t> jobs_per_tensor;
  const std::vector<job> jobs = jobs_of(plan, source, jobs_per_tensor);
  unsigned threads = options.threads;
  // hardware_concurrency() may return 0 when it cannot tell, hence the lower bound of 1. The count
  // is then cut to the number of jobs, so no worker is started without one.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads =
      static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, jobs.size())));

  // Needs no atomic: run_jobs calls on_tensor on the caller's thread only, in the plan's order.
  std::uint64_t bytes_done = 0;
  auto on_tensor = [&](std::size_t i) {
    bytes_done += source.records()[plan.tensors[i].record].byte_size;
    if (!options.progress) return;
    try {
      options.progress(quantize_progress{plan.tensors[i].name, i + 1, plan.tensors.size(),
                                         bytes_done, plan.source_bytes});
    } catch (const error& e) {
      // A cancelled error of the callback's own passes unchanged; anything else it throws becomes
      // one, with its text kept where it has any.
      if (e.kind() == errc::cancelled) throw;
      throw error(errc::cancelled, std::string("Quantization cancelled: ") + e.what(), out_dir);
    } catch (const std::exception& e) {
      throw error(errc::cancelled, std::string("Quantization cancelled: ") + e.what(), out_dir);
    } catch (...) {
      throw error(errc::cancelled, "Quantization cancelled by the progress callback", out_dir);
    }
  };
  const std::vector<kernels::quant_sums> sums =
      run_jobs(source, plan, jobs, jobs_per_tensor, out, threads, on_tensor);

  // `k` runs on from tensor to tensor through the sums: with 2, 1 and 3 jobs the tensors take sums
  // 0 to 1, 2, and 3 to 5. The inner loop must therefore run for plain tensors as well, before
  // they are skipped.
  for (std::size_t k = 0, i = 0; i < plan.tensors.size(); ++i) {
    quantization_error e;
    for (std::size_t n = 0; n < jobs_per_tensor[i]; ++n, ++k) e += kernels::error_of(sums[k]);
    const planned_tensor& t = plan.tensors[i];
    if (t.what != action::quantize) continue;
    const tensor_metadata& r = source.records()[t.record];
    // Set from the shape after the blocks are added up, so it replaces whatever count they
    // brought, and before the tensor goes into the overall error.
    e.weights = r.shape[0] * r.shape[1];
    const bool by_norm = plan.norm_gain[i] != 0;
    report.tensors.push_back({t.name, e, !plan.importance[i].empty() && !by_norm, by_norm});
    report.overall += e;
  }
  // Comes once the data are written and the report is filled, so nothing is left to compute after
  // the files have their names.
  commit.commit();
  return report;
}

}  // namespace

quantize_report quantize_model(const std::string& src_dir, const std::string& out_dir,
                               const quantize_options& options) {
  return gorvel_detail::quantize_model_staged(src_dir, out_dir, options,
                                              staged_file::staging::unnamed_if_possible);
}

}  // namespace gorvel

// Has to be in the same source file as quantize_into, which sits in an unnamed namespace. JSON
// exceptions are turned into format errors here, so quantize_model, which calls this, gets the
// same treatment.
gorvel::quantize_report gorvel_detail::quantize_model_staged(
    const std::string& src_dir, const std::string& out_dir, const gorvel::quantize_options& options,
    staged_file::staging how) {
  try {
    return gorvel::quantize_into(src_dir, out_dir, options, how);
  } catch (const nlohmann::json::exception& e) {
    throw gorvel::error(gorvel::errc::format,
                        std::string("Invalid header in ") + src_dir + ": " + e.what(), src_dir);
  }
}
