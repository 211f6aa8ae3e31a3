/*
 * Turns a checkpoint whose linear weights are already stored in 4 bits, in one of three packings,
 * into a single safetensors model with groups of 32 consecutive inputs. import_model runs in
 * stages: detect reads the quantization record into a scheme, the planner matches the expected
 * weights with the tensors that hold them and checks dtypes, shapes and sizes, and one running
 * counter hands out the output offsets. Then the output is staged, tensors are read, re-laid out
 * and written at their planned offsets, and the commit comes last. Planned entries point into the
 * checkpoint's records, so the checkpoint must outlive the plan.
 */
#include "gorvel/import.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_writer.hpp"
#include "conversion.hpp"
#include "dtype.hpp"
#include "gorvel/bfloat16.hpp"
#include "gorvel/container.hpp"
#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/llama.hpp"
#include "gorvel/safetensors.hpp"
#include "half.hpp"
#include "model_commit.hpp"

namespace gorvel {

namespace {

using json = nlohmann::json;

std::string num(std::size_t v) { return std::to_string(v); }

// Gives text for error messages, such as "[4096, 512]"; an empty shape gives "[]".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + num(shape[i]);
  return s + "]";
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // The length test must come first: for a shorter string the unsigned subtraction after it would
  // wrap.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// --- Reading the checkpoint ----------------------------------------------------

// The checkpoint's tensors, read through the library's reader that throws.
class checkpoint {
 public:
  explicit checkpoint(const std::string& dir) : c_(open(dir)) {}

  const std::vector<tensor_metadata>& records() const { return c_.records(); }
  const tensor_metadata* find_tensor(const std::string& name) const {
    // Absence is reported as null, so that callers can probe for optional tensors. The pointer is
    // borrowed from the container and is valid only as long as this object.
    return c_.contains(name) ? &c_.record(name) : nullptr;
  }
  const std::string& path() const { return c_.path(); }
  const std::vector<std::string>& shard_files() const { return c_.shard_files(); }
  const nlohmann::json& metadata() const { return c_.metadata(); }
  // The file that holds the tensor; the model's file when there is none.
  const std::string& file_of(const std::string& name) const {
    return c_.contains(name) ? c_.tensor_file(name) : c_.path();
  }

  // Throws unless the file holds every byte of the record: checked before
  // anything is allocated for it.
  void check_range(const tensor_metadata& t) {
    const std::string& file = file_of(t.name);
    // A file is measured once and its size kept, since a shard usually holds many tensors and this
    // check runs for each of them.
    auto it = sizes_.find(file);
    if (it == sizes_.end()) {
      struct stat st;
      if (::stat(file.c_str(), &st) != 0)
        throw error(errc::io, "Cannot read " + file + ": " + std::strerror(errno), file, t.name);
      it = sizes_.emplace(file, static_cast<std::uint64_t>(st.st_size)).first;
    }
    // The count of offsets is tested before either is indexed, and a reversed pair is refused
    // because later code treats the range as a length.
    if (t.data_offsets.size() != 2 || t.data_offsets[1] < t.data_offsets[0] ||
        t.data_offsets[1] > it->second)
      throw error(errc::format,
                  t.name + " in " + file + ": its data (" + std::to_string(t.byte_size) +
                      " bytes) reach past the end of the file (" + std::to_string(it->second) +
                      " bytes)",
                  file, t.name);
  }

  // `n` bytes from `at` bytes into the record's data.
  void read(const tensor_metadata& record, std::size_t at, std::size_t n, void* dst) {
    // The container takes the destination before the length, the other way round from this
    // wrapper.
    c_.read_range(record.name, at, dst, n);
  }

 private:
  // Resolves the directory to the one path the container is opened from. It is static because the
  // constructor calls it to initialize c_, before any member exists.
  static container open(const std::string& dir) {
    const model_location where = locate_source(dir);
    if (where.file == model_file::none)
      throw error(errc::not_found, "No model in " + dir + ": " + where.reason, where.path);
    return container(where.path);
  }

  container c_;
  // Sizes by file path, filled by check_range as files are first met.
  std::map<std::string, std::uint64_t> sizes_;
};

// The element width of a plain dtype, from the library's one dtype table.
std::size_t dtype_width(const std::string& dtype) {
  return static_cast<std::size_t>(gorvel_detail::dtype_width(dtype));
}

using gorvel_detail::half_to_float;

// A bfloat16 is the upper half of a float's 32 bits, so widening is a shift with zeros below and
// loses nothing: 0x3F80 becomes 0x3F800000, which is 1.0.
float bf16_bits_to_float(std::uint16_t b) {
  const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// `n` elements of a float dtype (F32, BF16, F16) to floats.
void to_floats(const std::string& dtype, const unsigned char* src, std::size_t n, float* dst) {
  if (dtype == "F32") {
    // The bytes are taken as they are, in the host's own order, while the 16-bit types below are
    // put together low byte first.
    std::memcpy(dst, src, n * 4);
    return;
  }
  const bool bf16 = dtype == "BF16";
  for (std::size_t i = 0; i < n; ++i) {
    const auto h = static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    // Whatever is neither F32 nor BF16 is decoded as F16 here, so the dtype must have been checked
    // before the call, by float_dtype or by the planner's expect.
    dst[i] = bf16 ? bf16_bits_to_float(h) : half_to_float(h);
  }
}

// This list has to stay equal to what to_floats can decode; plan_quantize relies on it to refuse
// the rest.
bool float_dtype(const std::string& dtype) {
  return dtype == "F32" || dtype == "BF16" || dtype == "F16";
}

// --- The checkpoint's quantization ---------------------------------------------

enum class packing { awq, gptq, compressed };

// What detect learned from the quantization record. The planner takes tensor names, shapes and the
// group size from it, and read_weight the way words are unpacked.
struct scheme {
  packing kind = packing::awq;
  std::string format;   // as the report names it
  long group_size = 0;  // -1: one group per row
  // Goes into the report, and for compressed-tensors also decides whether a missing zero-point
  // tensor is accepted.
  bool symmetric = false;
  bool gptq_v1_zeros = false;  // "gptq": stored zeros are the packed zeros minus 0x11111111
  // For GPTQ weights this makes the group map (g_idx) mandatory, so that its order can be checked
  // and is not assumed.
  bool desc_act = false;
  std::string config_file;  // where the record was found
  json record;              // the record itself
};

// Reads a whole JSON object or throws. The caller picks the error kind for a missing file; a file
// that is there but cannot be opened or read in full is an io error, and one of the wrong kind,
// size or content is a format error.
json read_json_file(const std::string& path, errc missing_kind) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw error(missing_kind, "Cannot open " + path + ": " + std::strerror(errno), path);
  if (!S_ISREG(st.st_mode)) throw error(errc::format, path + " is not a regular file", path);
  // 64 shifted left by 20 is 67108864 bytes, the number the message prints; change both together.
  // The limit is tested before the buffer below is allocated.
  constexpr off_t limit = off_t{64} << 20;
  if (st.st_size > limit)
    throw error(errc::format,
                path + " holds " + num(static_cast<std::size_t>(st.st_size)) +
                    " bytes, more than the 67108864 a model's configuration may hold",
                path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error(errc::io, "Cannot open " + path + ": " + std::strerror(errno), path);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  // The buffer was sized from stat, so a file that shrank in between gives a short count here and
  // is not parsed with trailing zero bytes.
  if (static_cast<std::size_t>(in.gcount()) != text.size())
    throw error(errc::io, "Failed to read " + path, path);
  // With exceptions switched off the parser returns a discarded value for bad JSON, which the next
  // test turns into an error that names the file.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw error(errc::format, path + " is not a JSON object", path);
  return doc;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A field of the record: the first of `keys` that is there, or null.
json field(const json& record, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = record.find(k);
    // An explicit null counts as absent, so a record with "bits": null and "w_bit": 4 still yields
    // 4. The order of the keys is their precedence.
    if (it != record.end() && !it->is_null()) return *it;
  }
  return nullptr;
}

// Reads a required integer under any of its spellings. Absence and a wrong type are both refused,
// but the message quotes the value found only in the second case. A number written as 4.0 is not
// an integer for this test.
long integer_field(const scheme& s, const json& record, std::initializer_list<const char*> keys,
                   const char* what) {
  const json v = field(record, keys);
  if (!v.is_number_integer())
    throw error(errc::unsupported,
                s.config_file + ": the quantization record has no integer " + what +
                    (v.is_null() ? std::string() : " (found " + v.dump() + ")"),
                s.config_file);
  return v.get<long>();
}

bool bool_field(const json& record, const char* key, bool fallback) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  // A value of another type, such as the string "true" or the number 1, is not converted: the
  // caller's fallback is used, just as when the key is missing.
  if (!it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::string string_field(const json& record, std::initializer_list<const char*> keys) {
  const json v = field(record, keys);
  // A missing field and one that is not a string both give an empty string, which callers treat as
  // "not stated".
  return v.is_string() ? v.get<std::string>() : std::string();
}

void require_4_bits(const scheme& s, long bits, const std::string& method) {
  if (bits != 4)
    throw error(errc::unsupported,
                s.config_file + ": " + method + " checkpoint with " + std::to_string(bits) +
                    "-bit weights; only 4-bit weights can be imported",
                s.config_file);
}

// The weights' arguments of a compressed-tensors record: every config group
// must quantize weights the same way (4-bit integers, group or channel).
json compressed_weight_args(const scheme& s, const json& record, std::vector<std::string>& notes) {
  const std::string format = string_field(record, {"format"});
  const json sparsity = field(record, {"sparsity_config"});
  // Absent, empty and "dense" sparsity records are all accepted, because they leave the packed
  // weights in their plain layout.
  if (sparsity.is_object() && !sparsity.empty()) {
    const std::string sparse_format = string_field(sparsity, {"format"});
    if (!sparse_format.empty() && sparse_format != "dense")
      throw error(errc::unsupported,
                  s.config_file + ": compressed-tensors sparsity format '" + sparse_format +
                      "'; only dense pack-quantized weights can be imported",
                  s.config_file);
  }
  const json groups = field(record, {"config_groups"});
  if (!groups.is_object() || groups.empty())
    throw error(errc::unsupported,
                s.config_file + ": compressed-tensors record without config_groups", s.config_file);
  // Stays null until the first group is seen; that group then sets what the others are compared
  // with.
  json weights;
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    const json& g = it.value();
    if (!g.is_object())
      throw error(errc::format, s.config_file + ": config group " + it.key() + " is not an object",
                  s.config_file);
    std::string group_format = string_field(g, {"format"});
    // A group without a format of its own inherits the one at the top of the record; if that is
    // missing too, the text stays empty and the next test refuses it.
    if (group_format.empty()) group_format = format;
    if (group_format != "pack-quantized")
      throw error(errc::unsupported,
                  s.config_file + ": compressed-tensors format '" +
                      (group_format.empty() ? std::string("(none)") : group_format) +
                      "' in config group " + it.key() +
                      "; only pack-quantized 4-bit integer weights can be imported",
                  s.config_file);
    const json w = field(g, {"weights"});
    if (!w.is_object())
      throw error(errc::unsupported,
                  s.config_file + ": config group " + it.key() + " quantizes no weights",
                  s.config_file);
    const std::string type = string_field(w, {"type"});
    if (type != "int")
      throw error(errc::unsupported,
                  s.config_file + ": config group " + it.key() + " has weights of type '" + type +
                      "'; only integer weights can be imported",
                  s.config_file);
    const json a = field(g, {"input_activations"});
    if (!a.is_null())
      notes.push_back("config group " + it.key() +
                      " also quantizes activations; only the weights are imported");
    // Only the five settings that decide the layout are compared, and a missing one becomes null.
    // Two groups that differ in other fields, such as their targets, therefore still count as
    // equal.
    json key = {{"num_bits", field(w, {"num_bits"})},
                {"strategy", field(w, {"strategy"})},
                {"group_size", field(w, {"group_size"})},
                {"symmetric", field(w, {"symmetric"})},
                {"actorder", field(w, {"actorder"})}};
    if (weights.is_null())
      weights = key;
    else if (weights != key)
      throw error(errc::unsupported,
                  s.config_file + ": config groups quantize weights differently (" +
                      weights.dump() + " and " + key.dump() + ")",
                  s.config_file);
  }
  return weights;
}

// Finds the record, works out the method and fills the scheme, or throws. Everything that cannot
// be laid out as groups of 32 4-bit codes is refused here by name, before the checkpoint is
// opened. Remarks that do not stop the import are added to notes.
scheme detect(const std::string& src_dir, std::vector<std::string>& notes) {
  scheme s;
  const std::string config_path = src_dir + "/config.json";
  json record;
  if (exists(config_path)) {
    const json config = read_json_file(config_path, errc::not_found);
    const auto it = config.find("quantization_config");
    if (it != config.end() && !it->is_null()) {
      record = *it;
      s.config_file = config_path;
    }
  }
  // The separate files are consulted only when config.json has no record, so a quantization_config
  // there wins over them. The first file found is used and the second is then not looked at.
  if (record.is_null()) {
    for (const char* name : {"quantize_config.json", "quant_config.json"}) {
      const std::string path = src_dir + "/" + name;
      if (exists(path)) {
        record = read_json_file(path, errc::not_found);
        s.config_file = path;
        break;
      }
    }
  }
  if (record.is_null())
    throw error(errc::unsupported,
                "No quantization record in " + config_path +
                    " (no quantization_config): a plain float checkpoint is quantized with "
                    "'gorvel quantize', not imported",
                config_path);
  if (!record.is_object())
    throw error(errc::format, s.config_file + ": the quantization record is not an object",
                s.config_file);
  s.record = record;

  std::string method = lower(string_field(record, {"quant_method"}));
  if (method.empty() && s.config_file != config_path) {
    // The separate files of older checkpoints name no method.
    if (ends_with(s.config_file, "quant_config.json") && record.count("w_bit")) method = "awq";
    if (ends_with(s.config_file, "quantize_config.json")) method = "gptq";
  }
  if (method == "awq") {
    s.kind = packing::awq;
    s.format = "awq-gemm";
    // The bit width is checked before the other fields, so that a checkpoint of 8 bits, say, is
    // refused for its width and not for some detail that follows from it.
    require_4_bits(s, integer_field(s, record, {"bits", "w_bit"}, "bit width (bits)"), "AWQ");
    const std::string version = lower(string_field(record, {"version"}));
    if (!version.empty() && version != "gemm")
      throw error(errc::unsupported,
                  s.config_file + ": AWQ version '" + version +
                      "'; only the GEMM packing (version \"gemm\") can be imported",
                  s.config_file);
    s.group_size = integer_field(s, record, {"group_size", "q_group_size"}, "group_size");
    // AWQ records state the opposite property: zero_point true, which is also assumed when the key
    // is absent, means asymmetric.
    s.symmetric = !bool_field(record, "zero_point", true);
  } else if (method == "gptq") {
    s.kind = packing::gptq;
    require_4_bits(s, integer_field(s, record, {"bits"}, "bit width (bits)"), "GPTQ");
    std::string format = lower(string_field(record, {"checkpoint_format", "format"}));
    // A record that names no format is taken as "gptq", which also switches on the adjustment of
    // the stored zero points below.
    if (format.empty()) format = "gptq";
    if (format != "gptq" && format != "gptq_v2")
      throw error(errc::unsupported,
                  s.config_file + ": GPTQ checkpoint format '" + format +
                      "'; only \"gptq\" and \"gptq_v2\" can be imported",
                  s.config_file);
    if (bool_field(record, "is_marlin_format", false))
      throw error(errc::unsupported,
                  s.config_file +
                      ": GPTQ checkpoint in the Marlin packing (is_marlin_format); only \"gptq\" "
                      "and \"gptq_v2\" can be imported",
                  s.config_file);
    s.format = format;
    // Only this variant needs the packed zero points corrected when they are read; "gptq_v2"
    // stores them as they are. Mixing the two up would shift zero points by one without any error.
    s.gptq_v1_zeros = format == "gptq";
    const std::string pack_dtype = lower(string_field(record, {"pack_dtype"}));
    if (!pack_dtype.empty() && pack_dtype != "int32" && pack_dtype != "torch.int32")
      throw error(errc::unsupported,
                  s.config_file + ": GPTQ pack_dtype '" + pack_dtype +
                      "'; only 32-bit words can be imported",
                  s.config_file);
    s.group_size = integer_field(s, record, {"group_size"}, "group_size");
    s.symmetric = bool_field(record, "sym", true);
    s.desc_act = bool_field(record, "desc_act", false);
  } else if (method == "compressed-tensors") {
    s.kind = packing::compressed;
    s.format = "compressed-tensors-pack-quantized";
    const json w = compressed_weight_args(s, record, notes);
    if (!w["num_bits"].is_number_integer())
      throw error(errc::unsupported, s.config_file + ": config group without num_bits",
                  s.config_file);
    require_4_bits(s, w["num_bits"].get<long>(), "compressed-tensors");
    const std::string strategy = w["strategy"].is_string() ? w["strategy"].get<std::string>() : "";
    if (strategy == "group") {
      if (!w["group_size"].is_number_integer())
        throw error(errc::unsupported, s.config_file + ": group strategy without group_size",
                    s.config_file);
      s.group_size = w["group_size"].get<long>();
    } else if (strategy == "channel") {
      // One scale per row: group_for later replaces -1 by the row's full width.
      s.group_size = -1;
    } else {
      throw error(errc::unsupported,
                  s.config_file + ": compressed-tensors weight strategy '" + strategy +
                      "'; only \"group\" and \"channel\" can be imported",
                  s.config_file);
    }
    // Symmetric unless the record says false; an asymmetric weight must then bring its zero-point
    // tensor.
    s.symmetric = !w["symmetric"].is_boolean() || w["symmetric"].get<bool>();
    const json actorder = w["actorder"];
    s.desc_act = actorder.is_string() && actorder.get<std::string>() == "group";
  } else {
    throw error(errc::unsupported,
                s.config_file + ": quantization method '" +
                    (method.empty() ? std::string("(none)") : method) +
                    "'; AWQ, GPTQ or compressed-tensors 4-bit weights can be imported",
                s.config_file);
  }
  // An output group of 32 takes one scale and one zero point, so it must lie inside a single group
  // of the checkpoint. A group size of 128 works, its values being repeated for four groups of 32;
  // 48 does not, as the second group of 32 would straddle two scales. This also rules out zero, by
  // which later code divides.
  if (s.group_size != -1 && (s.group_size <= 0 || s.group_size % 32 != 0))
    throw error(errc::unsupported,
                s.config_file + ": group size " + std::to_string(s.group_size) +
                    "; only multiples of 32 (or one group per row) can be laid out as groups of 32",
                s.config_file);
  return s;
}

// --- Planning ------------------------------------------------------------------

// How one output tensor group is made.
enum class kind { copy, plain, quantize, import };

// One output tensor, or the three of a 4-bit weight, with the checkpoint tensors they are made
// from. The pointers are borrowed from the checkpoint's records and own nothing. Filled completely
// before any output is staged, and only read after that.
struct planned {
  kind what = kind::copy;
  std::string name;                         // output name (of the codes for a 4-bit weight)
  const tensor_metadata* source = nullptr;  // copy, plain, quantize: the tensor read
  // import: the checkpoint's tensors of the weight.
  const tensor_metadata* codes = nullptr;
  const tensor_metadata* scales = nullptr;
  const tensor_metadata* zeros = nullptr;  // may be null (symmetric compressed-tensors)
  const tensor_metadata* g_idx = nullptr;
  // Set for the quantize and import kinds only. The group is the checkpoint's own group size in
  // inputs, not the 32 of the output, and stays 0 for weights that had none.
  std::size_t rows = 0, cols = 0, group = 0;
  // Matters for compressed-tensors only: true for 4-bit zero points packed eight to a word, false
  // for one signed value per element.
  bool zeros_packed = true;
  // In the order codes, scales, zero points for a 4-bit weight; the writing code addresses them by
  // index 0, 1 and 2.
  std::vector<tensor_metadata> outputs;
};

using gorvel_detail::output_record;

// Reserves consecutive room for the three tensors, with offset moving on past each. A weight of
// 4096 x 4096 takes 8388608 bytes of codes (half a byte each), 1048576 of scales (2 bytes for 32
// weights) and 2097152 of zero points (4 bytes for 32). Needs cols to be a multiple of 32, or the
// divisions would drop weights.
void add_four_bit_outputs(planned& p, std::uint64_t& offset) {
  p.outputs.push_back(output_record(p.name, "I32", {p.rows, p.cols / 8}, 4, offset));
  p.outputs.push_back(output_record(p.name + "_scale", "BF16", {p.rows, p.cols / 32}, 2, offset));
  p.outputs.push_back(
      output_record(p.name + "_zero_point", "I32", {p.rows, p.cols / 32}, 4, offset));
}

// Limits on what a weight may be: far beyond any model, and small enough that
// every size below is computed without overflow.
constexpr std::size_t max_dim = std::size_t{1} << 24;
// With both sides at most 2^24 their product is at most 2^48, so it can be computed in 64 bits and
// then compared with this limit.
constexpr std::size_t max_weights = std::size_t{1} << 34;

// Turns tensor names and shapes into planned entries. It reads no tensor data, apart from the two
// numbers of a weight_shape tensor, and throws on the first thing that does not fit. It holds
// references to the checkpoint and the scheme, which must outlive it.
class planner {
 public:
  planner(checkpoint& source, const scheme& s) : source_(source), s_(s) {}

  const tensor_metadata* find(const std::string& name) const { return source_.find_tensor(name); }

  // For a tensor that does not exist, file_of falls back to the model's own path, so this also
  // serves to report missing ones.
  [[noreturn]] void fail(errc kind, const std::string& tensor, const std::string& message) const {
    throw error(kind, message, source_.file_of(tensor), tensor);
  }

  // For tensors that must be present once a weight's codes were found: a half-present 4-bit weight
  // is an error, not a reason to try another form of it.
  const tensor_metadata& need(const std::string& weight, const std::string& name) const {
    const tensor_metadata* t = find(name);
    if (t == nullptr)
      throw error(errc::not_found,
                  "Missing tensor " + name + " of the " + s_.format + " weight " + weight + " in " +
                      source_.path(),
                  source_.path(), name);
    return *t;
  }

  // Checks one tensor in full: dtype among those allowed, exact shape, data inside its file, and a
  // byte size that agrees with the element count. The readers later size their buffers from these
  // numbers without testing them again.
  void expect(const tensor_metadata& t, std::initializer_list<const char*> dtypes,
              const std::vector<std::size_t>& shape) const {
    bool dtype_ok = false;
    std::string names;
    for (const char* d : dtypes) {
      dtype_ok = dtype_ok || t.dtype == d;
      names += std::string(names.empty() ? "" : " or ") + d;
    }
    if (!dtype_ok)
      fail(errc::format, t.name,
           t.name + " in " + source_.file_of(t.name) + ": dtype " + t.dtype + " (" + names +
               " expected)");
    if (t.shape != shape)
      fail(errc::format, t.name,
           t.name + " in " + source_.file_of(t.name) + ": shape " + shape_text(t.shape) + " (" +
               shape_text(shape) + " expected for " + s_.format + ")");
    const std::size_t width = dtype_width(t.dtype);
    source_.check_range(t);
    // Buffers are allocated by element count but filled by byte size, so a mismatch between the
    // two would read past a buffer or leave part of it unset.
    if (t.byte_size != t.element_count * width)
      fail(errc::format, t.name,
           t.name + " in " + source_.file_of(t.name) + ": " + num(t.byte_size) + " bytes for " +
               num(t.element_count) + " elements of " + t.dtype);
  }

  void check_dims(const std::string& weight, std::size_t rows, std::size_t cols,
                  const tensor_metadata& from) const {
    // The order matters: each side is bounded before the two are multiplied, so the product cannot
    // overflow.
    if (rows == 0 || cols == 0 || rows > max_dim || cols > max_dim || rows * cols > max_weights)
      fail(errc::format, from.name,
           from.name + " in " + source_.file_of(from.name) + ": shape " + shape_text(from.shape) +
               " gives " + weight + " " + num(rows) + " x " + num(cols) +
               " weights, outside what a weight can be");
    // Packed 4-bit words only guarantee a multiple of 8 inputs, so this is a requirement of the
    // output: 4096 inputs give 128 groups of 32, while 4104 would leave 8 over.
    if (cols % 32 != 0)
      fail(errc::unsupported, from.name,
           weight + ": " + num(cols) +
               " inputs, not a multiple of 32: it cannot be laid out as groups of 32");
  }

  std::size_t group_for(const std::string& weight, std::size_t cols,
                        const tensor_metadata& from) const {
    // With one group per row the group is as wide as the row, so the test below passes and the
    // weight has a single scale per output.
    const std::size_t g = s_.group_size == -1 ? cols : static_cast<std::size_t>(s_.group_size);
    // A group size that is itself a multiple of 32 can still fail here: 128 does not divide 4256
    // inputs, which would leave a partial last group without a place in the scale tensor.
    if (cols % g != 0)
      fail(errc::format, from.name,
           weight + ": group size " + num(g) + " does not divide its " + num(cols) + " inputs (" +
               from.name + " " + shape_text(from.shape) + ")");
    return g;
  }

  // The plan of a 4-bit weight stored by the checkpoint, or false when the
  // checkpoint holds no 4-bit form of it.
  bool plan_import(const std::string& weight, planned& p) const {
    // The name must end in ".weight", as those built by import_model do; otherwise the wrong part
    // of it would be cut off.
    const std::string prefix = weight.substr(0, weight.size() - std::string(".weight").size());
    p.what = kind::import;
    p.name = weight;
    if (s_.kind == packing::awq) {
      const tensor_metadata* qw = find(prefix + ".qweight");
      // Returning false leaves what and name set but no tensor pointers. The caller may then hand
      // the same entry to plan_quantize, which overwrites both.
      if (qw == nullptr) return false;
      p.codes = qw;
      if (qw->shape.size() != 2)
        fail(errc::format, qw->name,
             qw->name + ": shape " + shape_text(qw->shape) + " (2-D expected)");
      // AWQ stores the transpose: inputs run down the first dimension, and each word along the
      // second holds eight outputs. A qweight of [4096, 512] is a weight with 4096 rows and 4096
      // columns.
      p.cols = qw->shape[0];
      p.rows = qw->shape[1] * 8;
      check_dims(weight, p.rows, p.cols, *qw);
      p.group = group_for(weight, p.cols, *qw);
      // Compares the stored shape with one worked back from rows and cols, so a multiplication by
      // 8 above that wrapped around is caught here too.
      expect(*qw, {"I32", "U32"}, {p.cols, p.rows / 8});
      p.zeros = &need(weight, prefix + ".qzeros");
      expect(*p.zeros, {"I32", "U32"}, {p.cols / p.group, p.rows / 8});
      p.scales = &need(weight, prefix + ".scales");
      expect(*p.scales, {"F16", "BF16", "F32"}, {p.cols / p.group, p.rows});
    } else if (s_.kind == packing::gptq) {
      const tensor_metadata* qw = find(prefix + ".qweight");
      if (qw == nullptr) return false;
      p.codes = qw;
      if (qw->shape.size() != 2)
        fail(errc::format, qw->name,
             qw->name + ": shape " + shape_text(qw->shape) + " (2-D expected)");
      // GPTQ packs along the input instead: a qweight of [512, 4096] gives 4096 columns from 512
      // words, and 4096 rows.
      p.cols = qw->shape[0] * 8;
      p.rows = qw->shape[1];
      check_dims(weight, p.rows, p.cols, *qw);
      // AWQ rows are a multiple of 8 by construction, but here they come straight from the shape,
      // and the zero points are packed eight outputs to a word. With 12 rows the division by 8
      // below would lose four of them.
      if (p.rows % 8 != 0)
        fail(errc::format, qw->name,
             weight + ": " + num(p.rows) + " outputs, not a multiple of 8 as packed zeros need");
      p.group = group_for(weight, p.cols, *qw);
      expect(*qw, {"I32", "U32"}, {p.cols / 8, p.rows});
      p.zeros = &need(weight, prefix + ".qzeros");
      expect(*p.zeros, {"I32", "U32"}, {p.cols / p.group, p.rows / 8});
      p.scales = &need(weight, prefix + ".scales");
      expect(*p.scales, {"F16", "BF16", "F32"}, {p.cols / p.group, p.rows});
      p.g_idx = find(prefix + ".g_idx");
      // A map that is present is checked whatever the record says; when the record announces
      // act-order, a missing map is an error, as the groups could not be told to be consecutive.
      if (p.g_idx == nullptr && s_.desc_act)
        fail(errc::not_found, prefix + ".g_idx",
             "Missing tensor " + prefix + ".g_idx of the act-order (desc_act) weight " + weight);
      if (p.g_idx != nullptr) expect(*p.g_idx, {"I32", "I64"}, {p.cols});
    } else {
      const tensor_metadata* wp = find(prefix + ".weight_packed");
      if (wp == nullptr) return false;
      p.codes = wp;
      // The true dimensions are stored as data here, so this tensor's values have to be read
      // already while planning. Its dtype and size are verified first because the reads below use
      // fixed lengths of 16 or 8 bytes.
      const tensor_metadata& ws = need(weight, prefix + ".weight_shape");
      if (!(ws.dtype == "I64" || ws.dtype == "I32") || ws.element_count != 2 ||
          ws.byte_size != 2 * dtype_width(ws.dtype))
        fail(errc::format, ws.name,
             ws.name + ": dtype " + ws.dtype + ", shape " + shape_text(ws.shape) +
                 " (two I64 or I32 values expected)");
      // Both dtypes end up as signed 64-bit values, so negative numbers are still visible to the
      // range test below.
      std::int64_t dims[2];
      if (ws.dtype == "I64") {
        source_.read(ws, 0, 16, dims);
      } else {
        std::int32_t d32[2];
        source_.read(ws, 0, 8, d32);
        dims[0] = d32[0];
        dims[1] = d32[1];
      }
      // The sign is tested before the cast to unsigned, and the upper bound before the values
      // become sizes.
      if (dims[0] <= 0 || dims[1] <= 0 || static_cast<std::uint64_t>(dims[0]) > max_dim ||
          static_cast<std::uint64_t>(dims[1]) > max_dim)
        fail(errc::format, ws.name,
             ws.name + " holds [" + std::to_string(dims[0]) + ", " + std::to_string(dims[1]) +
                 "], not a weight's shape");
      p.rows = static_cast<std::size_t>(dims[0]);
      p.cols = static_cast<std::size_t>(dims[1]);
      check_dims(weight, p.rows, p.cols, ws);
      p.group = group_for(weight, p.cols, ws);
      expect(*wp, {"I32"}, {p.rows, p.cols / 8});
      const std::size_t groups = p.cols / p.group;
      p.scales = &need(weight, prefix + ".weight_scale");
      expect(*p.scales, {"F16", "BF16", "F32"}, {p.rows, groups});
      p.zeros = find(prefix + ".weight_zero_point");
      // Without zero points read_weight assumes the symmetric value, which would silently shift
      // every weight of an asymmetric checkpoint.
      if (p.zeros == nullptr && !s_.symmetric)
        fail(errc::not_found, prefix + ".weight_zero_point",
             "Missing tensor " + prefix + ".weight_zero_point of the asymmetric weight " + weight);
      if (p.zeros != nullptr) {
        // Packed zero points run along the output, eight to a word, and the last word may be
        // partly used: 10 rows take 2 words for each group.
        if (p.zeros->shape == std::vector<std::size_t>{(p.rows + 7) / 8, groups} &&
            p.zeros->dtype == "I32") {
          p.zeros_packed = true;
        } else {
          // One stored value per output and group; read_weight checks that it lies in the signed
          // 4-bit range and shifts it.
          p.zeros_packed = false;
          expect(*p.zeros, {"I8", "I32"}, {p.rows, groups});
        }
      }
      p.g_idx = find(prefix + ".weight_g_idx");
      if (p.g_idx != nullptr) expect(*p.g_idx, {"I32", "I64"}, {p.cols});
    }
    return true;
  }

  // The plan of a weight that the checkpoint keeps as a float matrix.
  void plan_quantize(const tensor_metadata& t, const std::string& name, planned& p) const {
    // Also used for the tied output head, where the tensor read (the embeddings) and the output
    // name differ. Messages name the tensor that is read, since that is the one a user can find in
    // the checkpoint.
    p.what = kind::quantize;
    p.name = name;
    p.source = &t;
    if (!float_dtype(t.dtype))
      fail(errc::unsupported, t.name,
           "Cannot quantize " + t.name + " in " + source_.file_of(t.name) + ": dtype " + t.dtype +
               " (F32, BF16 or F16 expected)");
    // Both dimensions are refused when zero, so the writer can divide by the column count and
    // always has at least one row.
    if (t.shape.size() != 2 || t.shape[1] == 0 || t.shape[1] % 32 != 0 || t.shape[0] == 0)
      fail(errc::unsupported, t.name,
           "Cannot quantize " + t.name + " in " + source_.file_of(t.name) + ": shape " +
               shape_text(t.shape) +
               " (2-D with a column count that is a multiple of 32 expected)");
    source_.check_range(t);
    if (t.byte_size != t.element_count * dtype_width(t.dtype))
      fail(errc::format, t.name,
           t.name + " in " + source_.file_of(t.name) + ": " + num(t.byte_size) + " bytes for " +
               num(t.element_count) + " elements of " + t.dtype);
    p.rows = t.shape[0];
    p.cols = t.shape[1];
  }

 private:
  checkpoint& source_;
  const scheme& s_;
};

// Names the embeddings and norms that are converted to BF16 when stored as F16. Other tensors are
// copied with the dtype they have.
bool is_plain_float_tensor(const std::string& name) {
  return name == llama::embed_tokens || name == llama::norm ||
         (name.compare(0, sizeof llama::layer_prefix - 1, llama::layer_prefix) == 0 &&
          (ends_with(name, llama::input_layernorm) ||
           ends_with(name, llama::post_attention_layernorm)));
}

// The suffixes of the tensors that a checkpoint's 4-bit weights are made of.
bool quantization_part(const std::string& name) {
  for (const char* suffix :
       {".qweight", ".qzeros", ".scales", ".g_idx", ".weight_packed", ".weight_scale",
        ".weight_zero_point", ".weight_shape", ".weight_g_idx"})
    if (ends_with(name, suffix)) return true;
  return false;
}

// Layers as the converter counts them: one more than the largest N of a
// "model.layers.N." name.
std::size_t count_layers(const std::vector<tensor_metadata>& records) {
  std::size_t layers = 0;
  for (const auto& r : records) {
    if (r.name.compare(0, sizeof llama::layer_prefix - 1, llama::layer_prefix) != 0) continue;
    std::size_t i = sizeof llama::layer_prefix - 1, n = 0;
    bool digits = false;
    // The cap on n stops the loop before the number can overflow. An index of seven digits is left
    // in the middle, the next character is then a digit and not a dot, and the name is ignored.
    while (i < r.name.size() && std::isdigit(static_cast<unsigned char>(r.name[i])) && n < 100000) {
      n = n * 10 + static_cast<std::size_t>(r.name[i] - '0');
      ++i;
      digits = true;
    }
    // Needs digits followed by a dot: "model.layers.31.mlp" counts as 32 layers, while a name that
    // ends right after the number counts for nothing.
    if (digits && i < r.name.size() && r.name[i] == '.') layers = std::max(layers, n + 1);
  }
  return layers;
}

// --- Re-laying out one weight ----------------------------------------------------

// AWQ's GEMM packing puts output 8w + awq_order[i] in nibble i of word w.
constexpr unsigned awq_order[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// One weight in a common form, whatever its packing was: the real value is scale * (code - zero),
// in row order of outputs. A code takes a whole byte here, so a weight of 4096 x 4096 needs 16 MiB
// for its codes alone.
struct weight_data {
  std::vector<std::uint8_t> codes;  // [rows][cols], 0..15
  std::vector<float> scales;        // [rows][groups]
  std::vector<std::uint8_t> zeros;  // [rows][groups], 0..15
};

// The buffer holds element_count words of 4 bytes and the read is byte_size long, so the two must
// agree before this is called.
std::vector<std::uint32_t> read_words(checkpoint& source, const tensor_metadata& t) {
  std::vector<std::uint32_t> words(t.element_count);
  source.read(t, 0, t.byte_size, words.data());
  return words;
}

// The scales, [rows][groups], from a [rows][groups] (transposed: [groups][rows])
// tensor.
std::vector<float> read_scales(checkpoint& source, const tensor_metadata& t, std::size_t rows,
                               std::size_t groups, bool transposed) {
  std::vector<unsigned char> raw(t.byte_size);
  source.read(t, 0, t.byte_size, raw.data());
  std::vector<float> stored(t.element_count);
  to_floats(t.dtype, raw.data(), stored.size(), stored.data());
  std::vector<float> scales(rows * groups);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t g = 0; g < groups; ++g) {
      // The result is ordered by output first in either case. With 8 rows and 2 groups, the scale
      // of output 3 in group 1 is element 11 of a transposed tensor, element 7 of a plain one, and
      // element 7 of the result.
      const float v = transposed ? stored[g * rows + r] : stored[r * groups + g];
      // An infinite or NaN scale would spoil the error sums, and lay_out picks its bfloat16
      // candidates on the assumption that the scale is finite.
      if (!std::isfinite(v))
        throw error(errc::format,
                    t.name + ": non-finite scale " + std::to_string(v) + " for output " + num(r) +
                        ", group " + num(g),
                    source.file_of(t.name), t.name);
      scales[r * groups + g] = v;
    }
  return scales;
}

// Accepts only the map in which groups are runs of neighbouring inputs. The map's content decides,
// not the record's flag, so a checkpoint marked desc_act still imports when its groups turned out
// to be in order.
void check_g_idx(checkpoint& source, const planned& p) {
  const tensor_metadata& t = *p.g_idx;
  std::vector<std::int64_t> g(p.cols);
  if (t.dtype == "I64") {
    source.read(t, 0, t.byte_size, g.data());
  } else {
    std::vector<std::int32_t> g32(p.cols);
    source.read(t, 0, t.byte_size, g32.data());
    std::copy(g32.begin(), g32.end(), g.begin());
  }
  for (std::size_t i = 0; i < p.cols; ++i) {
    // With a group of 128, input 127 must be in group 0 and input 130 in group 1.
    const auto expected = static_cast<std::int64_t>(i / p.group);
    if (g[i] != expected)
      throw error(errc::unsupported,
                  p.name + ": " + t.name + " puts input " + num(i) + " in group " +
                      std::to_string(g[i]) + ", not " + std::to_string(expected) +
                      ": the checkpoint was quantized with act-order (desc_act), whose groups "
                      "gather inputs from anywhere in a row. The 4-bit source model's groups "
                      "are 32 consecutive inputs, so this weight cannot be laid out without "
                      "reordering the inputs (and with them the previous layer's outputs)",
                  source.file_of(t.name), t.name);
  }
}

// Unpacks one weight into row order: codes first, then scales, then zero points. Relies on the
// shapes that plan_import checked, and tests only what depends on the data, namely the group map,
// the finiteness of scales and the range of signed zero points.
weight_data read_weight(checkpoint& source, const scheme& s, const planned& p) {
  const std::size_t R = p.rows, C = p.cols, G = C / p.group;
  weight_data w;
  // Comes before the large reads, so that a weight with reordered inputs is refused cheaply.
  if (p.g_idx != nullptr) check_g_idx(source, p);
  {
    // The packed words live only in this block, so they are released before the scales and zero
    // points are read.
    const std::vector<std::uint32_t> packed = read_words(source, *p.codes);
    w.codes.resize(R * C);
    if (s.kind == packing::awq) {  // [C][R / 8], interleaved outputs
      // A transpose, in strips of 64 inputs so that each output row's bytes
      // of a strip fill one cache line.
      for (std::size_t c0 = 0; c0 < C; c0 += 64) {
        const std::size_t c1 = std::min(C, c0 + 64);
        for (std::size_t k = 0; k < R / 8; ++k)
          for (std::size_t c = c0; c < c1; ++c) {
            // Word k of input c holds outputs 8k to 8k + 7 in the interleaved order. With 16 rows,
            // the word for input 5 and k = 1 is element 11, and its nibble 4 belongs to output 8 +
            // 1 = 9.
            const std::uint32_t word = packed[c * (R / 8) + k];
            for (unsigned i = 0; i < 8; ++i)
              w.codes[(8 * k + awq_order[i]) * C + c] =
                  static_cast<std::uint8_t>((word >> (4 * i)) & 15u);
          }
      }
    } else if (s.kind == packing::gptq) {  // [C / 8][R], packed along the input
      for (std::size_t k = 0; k < C / 8; ++k)
        for (std::size_t r = 0; r < R; ++r) {
          // One word holds eight consecutive inputs of a single output, lowest nibble first:
          // nibble 5 of the word at k = 2 is input 21 of output r.
          const std::uint32_t word = packed[k * R + r];
          for (unsigned i = 0; i < 8; ++i)
            w.codes[r * C + 8 * k + i] = static_cast<std::uint8_t>((word >> (4 * i)) & 15u);
        }
    } else {  // [R][C / 8]
      for (std::size_t r = 0; r < R; ++r)
        for (std::size_t k = 0; k < C / 8; ++k) {
          // The nibbles are in the same order as for GPTQ; only the words are laid out by output
          // first, which is also the order of the result.
          const std::uint32_t word = packed[r * (C / 8) + k];
          for (unsigned i = 0; i < 8; ++i)
            w.codes[r * C + 8 * k + i] = static_cast<std::uint8_t>((word >> (4 * i)) & 15u);
        }
    }
  }
  // AWQ and GPTQ store the scales by group first, compressed-tensors by output first.
  w.scales = read_scales(source, *p.scales, R, G, s.kind != packing::compressed);
  // Signed 4-bit values -8..7 are held as codes 0..15, that is with 8 added, so a signed zero
  // point of 0 is code 8. This stands when the checkpoint has no zero points and is overwritten
  // otherwise.
  w.zeros.assign(R * G, 8);
  if (p.zeros == nullptr) return w;  // symmetric compressed-tensors: signed codes, zero 0
  if (s.kind == packing::awq || s.kind == packing::gptq) {  // [G][R / 8]
    const std::vector<std::uint32_t> packed = read_words(source, *p.zeros);
    for (std::size_t g = 0; g < G; ++g)
      for (std::size_t k = 0; k < R / 8; ++k) {
        std::uint32_t word = packed[g * (R / 8) + k];
        // "gptq" stores the packed zero points minus 0x11111111, one 32-bit
        // subtraction (a zero point of 0 borrows from the next nibble).
        if (s.gptq_v1_zeros) word += 0x11111111u;
        for (unsigned i = 0; i < 8; ++i) {
          // AWQ interleaves the outputs of its zero points exactly as those of its codes; using
          // plain order here would give outputs the zero points of their neighbours.
          const std::size_t r = 8 * k + (s.kind == packing::awq ? awq_order[i] : i);
          w.zeros[r * G + g] = static_cast<std::uint8_t>((word >> (4 * i)) & 15u);
        }
      }
  } else if (p.zeros_packed) {  // [ceil(R / 8)][G], packed along the output
    const std::vector<std::uint32_t> packed = read_words(source, *p.zeros);
    for (std::size_t k = 0; k < (R + 7) / 8; ++k)
      for (std::size_t g = 0; g < G; ++g) {
        const std::uint32_t word = packed[k * G + g];
        // The second condition stops at the last real output: with 10 rows the second word
        // supplies only outputs 8 and 9, and its other nibbles would be written past the rows.
        for (unsigned i = 0; i < 8 && 8 * k + i < R; ++i)
          w.zeros[(8 * k + i) * G + g] = static_cast<std::uint8_t>((word >> (4 * i)) & 15u);
      }
  } else {  // [R][G] signed values
    const tensor_metadata& t = *p.zeros;
    // Both stored dtypes are widened to 32 bits first, so one range test serves for I8 and I32.
    std::vector<std::int32_t> v(t.element_count);
    if (t.dtype == "I8") {
      std::vector<std::int8_t> v8(t.element_count);
      source.read(t, 0, t.byte_size, v8.data());
      std::copy(v8.begin(), v8.end(), v.begin());
    } else {
      source.read(t, 0, t.byte_size, v.data());
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Checked before the shift below, since a value such as 9 would become 17, which does not
      // fit into the four bits of the format.
      if (v[i] < -8 || v[i] > 7)
        throw error(errc::format,
                    t.name + ": zero point " + std::to_string(v[i]) + " for output " + num(i / G) +
                        ", group " + num(i % G) + " is outside the 4-bit range -8..7",
                    source.file_of(t.name), t.name);
      // Moves the signed range to 0..15, as the codes are: -8 becomes 0, 0 becomes 8 and 7 becomes
      // 15.
      w.zeros[i] = static_cast<std::uint8_t>(v[i] + 8);
    }
  }
  return w;
}

// The output of one weight: codes [rows][cols / 8], bfloat16 scales and zero
// points [rows][cols / 32].
struct four_bit {
  std::vector<std::uint32_t> words;
  std::vector<std::uint16_t> scales;
  std::vector<std::int32_t> zeros;
};

float bf16_value(std::uint32_t bits16) {
  return bf16_bits_to_float(static_cast<std::uint16_t>(bits16));
}

// Lays out one weight as groups of 32, choosing each group's bfloat16 scale
// (and, when the checkpoint's scale is not a bfloat16 value, its codes) to be
// nearest to the checkpoint's dequantized weights. Returns the added error.
quantization_error lay_out(const weight_data& w, std::size_t R, std::size_t C, std::size_t group,
                           four_bit& out) {
  const std::size_t G = C / group, groups32 = C / 32;
  // Eight codes to a word, and one scale and one zero point for 32 inputs. The buffers are filled
  // row by row in the order of the output tensors, so they can be written as they are.
  out.words.assign(R * C / 8, 0);
  out.scales.assign(R * groups32, 0);
  out.zeros.assign(R * groups32, 0);
  quantization_error e;
  e.weights = R * C;
  std::uint8_t q[32];
  double ref[32];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t k = 0; k < groups32; ++k) {
      // The checkpoint's group that contains these 32 inputs. With a group of 128, k = 0 to 3 use
      // group 0 and k = 5 uses 160 / 128 = 1, so neighbouring output groups often share a scale.
      const std::size_t g = (32 * k) / group;
      const float s = w.scales[r * G + g];
      const int z = w.zeros[r * G + g];
      const std::uint8_t* codes = &w.codes[r * C + 32 * k];
      // The sum of (q - z)^2: the checkpoint's squared values are s^2 times
      // it, and so is the error of any scale that keeps every code.
      int sum = 0;
      for (int i = 0; i < 32; ++i) sum += (codes[i] - z) * (codes[i] - z);
      const double s64 = static_cast<double>(s);
      const double weights2 = s64 * s64 * sum;
      // Points at the codes that will be packed: the checkpoint's own unless a candidate scale
      // with changed codes turns out better.
      const std::uint8_t* picked = codes;
      std::uint32_t sbits;
      std::memcpy(&sbits, &s, 4);
      std::uint16_t chosen;
      double best = 0;
      // A float whose low 16 bits are zero is a bfloat16 already. Scale and codes then pass
      // through unchanged and the group adds no error; a scale of zero takes this way too.
      if ((sbits & 0xFFFFu) == 0) {  // exact in bfloat16: the checkpoint's values as they are
        chosen = static_cast<std::uint16_t>(sbits >> 16);
      } else {
        // The bfloat16 values around s (by magnitude, sign kept): the two
        // neighbours, nearest first, then the next one out on each side.
        const std::uint32_t t = sbits >> 16;  // toward zero
        // The dropped half decides which neighbour is closer; exactly half way keeps the one
        // toward zero first.
        const bool up_nearer = (sbits & 0xFFFFu) > 0x8000u;
        // For a scale of 0.1, with bits 0x3DCCCCCD, t is 0x3DCC and the dropped half is above
        // 0x8000, so the candidates are tried in the order 0x3DCD, 0x3DCC, 0x3DCE, 0x3DCB.
        const std::uint32_t order[4] = {up_nearer ? t + 1 : t, up_nearer ? t : t + 1,
                                        up_nearer ? t + 2 : t - 1, up_nearer ? t - 1 : t + 2};
        best = std::numeric_limits<double>::infinity();
        chosen = static_cast<std::uint16_t>(t);
        bool have_ref = false;
        for (std::uint32_t c : order) {
          // This also drops the ends of the range: t + 1 or t + 2 may step past the largest finite
          // value, and with t = 0 the subtraction wraps to 0xFFFFFFFF, whose exponent bits are all
          // ones.
          if ((c & 0x7FFFu) == 0x7F80u || (c & 0x7F80u) == 0x7F80u) continue;  // inf, NaN
          if (((c ^ t) & 0x8000u) != 0) continue;                              // crossed zero
          const double sc = static_cast<double>(bf16_value(c));
          // A zero scale cannot represent anything and would be divided by below; for a tiny s the
          // truncated neighbour is exactly that.
          if (sc == 0) continue;
          const double ds = sc - s64;
          // Code and zero point are at most 15 apart, so 15 * |ds| is the largest shift of any
          // value. For scales in the normal range the candidates are within 2/128 of s, and 15 *
          // 2/128 is about 0.23, below the 0.5 allowed. The requantizing further down is therefore
          // reached only by very small, subnormal scales.
          if (std::fabs(ds) * 15 < 0.5 * std::fabs(sc)) {
            // No value moves by half a step of sc: every code stays the
            // nearest one, and the error is ds^2 times the sum of (q - z)^2.
            const double err = ds * ds * sum;
            // The comparison is strict, so the earlier and nearer candidate wins a tie. If every
            // code equals the zero point the error is 0 at once and the first usable candidate
            // stays.
            if (err < best) {
              best = err;
              chosen = static_cast<std::uint16_t>(c);
              picked = codes;
            }
            continue;
          }
          // The reference values do not depend on the candidate, so they are computed once, and
          // only for groups that get this far.
          if (!have_ref) {
            for (int i = 0; i < 32; ++i) ref[i] = s64 * (codes[i] - z);
            have_ref = true;
          }
          double err = 0;
          std::uint8_t trial[32];
          for (int i = 0; i < 32; ++i) {
            // The nearest code for the candidate's scale, with the zero point kept. Both signs of
            // scale work, as the quotient carries the sign.
            double n = static_cast<double>(z) + std::nearbyint(ref[i] / sc);
            // A smaller scale can ask for a code beyond 0..15. Clamping comes before the cast to a
            // byte, and the error below is measured with the clamped code, so the loss it causes
            // counts against the candidate.
            n = std::min(15.0, std::max(0.0, n));
            trial[i] = static_cast<std::uint8_t>(n);
            const double d = sc * (trial[i] - z) - ref[i];
            err += d * d;
          }
          if (err < best) {
            best = err;
            chosen = static_cast<std::uint16_t>(c);
            // Copied because trial ends with this pass of the loop. A later candidate that keeps
            // every code sets picked back to the checkpoint's codes.
            std::memcpy(q, trial, 32);
            picked = q;
          }
        }
        if (best == std::numeric_limits<double>::infinity()) {  // no finite candidate
          best = 0;
          chosen = static_cast<std::uint16_t>(t);
          picked = codes;
          const double sc = static_cast<double>(bf16_value(t));
          for (int i = 0; i < 32; ++i) {
            const double d = sc * (codes[i] - z) - s64 * (codes[i] - z);
            best += d * d;
          }
        }
      }
      e.squared_error += best;
      // Summed next to the error so that the two can be set in relation; like the error it uses
      // the checkpoint's scale, not the chosen one.
      e.squared_weights += weights2;
      out.scales[r * groups32 + k] = chosen;
      out.zeros[r * groups32 + k] = z;
      // A group of 32 fills four words, the first code in the lowest nibble: codes 1, 2, 3
      // followed by zeros give 0x00000321.
      std::uint32_t* words = &out.words[r * (C / 8) + 4 * k];
      for (int j = 0; j < 4; ++j) {
        std::uint32_t word = 0;
        for (int i = 0; i < 8; ++i)
          word |= static_cast<std::uint32_t>(picked[8 * j + i]) << (4 * i);
        words[j] = word;
      }
    }
  }
  return e;
}

// --- Writing -----------------------------------------------------------------------

// Where the output goes: a staged file, or nowhere for a dry run.
struct sink {
  gorvel_detail::staged_file* file = nullptr;
  std::uint64_t data_start = 0;
  std::string path;

  void write(std::uint64_t offset, const void* data, std::size_t n) {
    // With no file, as in a dry run, the data are dropped only here at the end, so reading,
    // checking and the error figures are the same as in a real import.
    if (file == nullptr || n == 0) return;
    // Offsets in the plan count from the start of the tensor data, hence the shift past the
    // header. Writes are positioned, so tensors may come in any order.
    if (!file->write_at(data_start + offset, data, n))
      throw error(errc::io, "Failed to write output file: " + path + ": " + file->error(), path);
  }
};

// The number of weights quantized at a time, which bounds the memory for a float matrix of any
// size.
constexpr std::size_t block_weights = std::size_t{1} << 20;
constexpr std::size_t copy_bytes = std::size_t{1} << 20;

// Quantizes a float matrix in blocks of whole rows and writes the three outputs of each block
// where the rows before it end. Whole rows are needed because a group is 32 neighbours within one
// row.
quantization_error write_quantized(checkpoint& source, const planned& p, sink& out) {
  const tensor_metadata& t = *p.source;
  const std::size_t rows = p.rows, cols = p.cols, width = dtype_width(t.dtype);
  // With 4096 columns a block has 256 rows. A row wider than the block size would give 0 and an
  // endless loop, hence the minimum of 1.
  const std::size_t block_rows = std::max<std::size_t>(1, block_weights / cols);
  std::vector<unsigned char> raw(std::min(rows, block_rows) * cols * width);
  std::vector<float> floats(std::min(rows, block_rows) * cols);
  quantization_error total;
  for (std::size_t row0 = 0; row0 < rows; row0 += block_rows) {
    const std::size_t n_rows = std::min(block_rows, rows - row0), n = n_rows * cols;
    source.read(t, row0 * cols * width, n * width, raw.data());
    to_floats(t.dtype, raw.data(), n, floats.data());
    buffer<unsigned int> codes;
    buffer<rururivo::bfloat16_t> scales;
    buffer<int> zeros;
    try {
      total += quantize_matrix(floats.data(), n_rows, cols, codes, scales, zeros, t.name);
    } catch (const std::invalid_argument& e) {
      std::string message = e.what();
      // quantize_matrix counts rows from the block's first.
      const std::string at = " at row ";
      const auto pos = message.find(at);
      if (pos != std::string::npos) {
        const std::size_t end = message.find(',', pos);
        // Row 3 of the second block of 256 rows is row 259 of the tensor. The number is replaced
        // so that the message points at the right place in the checkpoint; a message without a row
        // is passed on as it is.
        const std::size_t row = std::stoul(message.substr(pos + at.size(), end - pos - at.size()));
        message = message.substr(0, pos + at.size()) + num(row0 + row) + message.substr(end);
      }
      throw error(errc::format, message, source.file_of(t.name), t.name);
    }
    // The offsets are exact because cols is a multiple of 32. For 4096 columns and row0 = 256 the
    // codes start 524288 bytes in, the scales 65536 and the zero points 131072.
    out.write(p.outputs[0].data_offsets[0] + row0 * cols / 2, codes.data(), n / 2);
    out.write(p.outputs[1].data_offsets[0] + row0 * cols / 16, scales.data(), n / 16);
    out.write(p.outputs[2].data_offsets[0] + row0 * cols / 8, zeros.data(), n / 8);
  }
  return total;
}

// Copies a tensor in pieces, converting F16 to BF16 for the plain kind. Both have 2 bytes per
// element, so the position in the source is also the position in the output.
void write_plain(checkpoint& source, const planned& p, sink& out) {
  const tensor_metadata& t = *p.source;
  const bool to_bf16 = p.what == kind::plain;
  std::vector<unsigned char> raw(std::min(t.byte_size, copy_bytes));
  std::vector<std::uint16_t> converted(to_bf16 ? raw.size() / 2 : 0);
  for (std::size_t done = 0; done < t.byte_size;) {
    // The piece size is even and the caller has checked that an F16 tensor has 2 bytes per
    // element, so no element is split between two pieces.
    const std::size_t n = std::min(copy_bytes, t.byte_size - done);
    source.read(t, done, n, raw.data());
    if (to_bf16) {
      for (std::size_t i = 0; i < n / 2; ++i) {
        std::uint16_t h;
        std::memcpy(&h, raw.data() + 2 * i, 2);
        // Goes through a float because the two formats divide their 16 bits differently; BF16 has
        // fewer fraction bits, so values can be rounded here.
        converted[i] = rururivo::bfloat16_t(half_to_float(h)).bits();
      }
      out.write(p.outputs[0].data_offsets[0] + done, converted.data(), n);
    } else {
      out.write(p.outputs[0].data_offsets[0] + done, raw.data(), n);
    }
    done += n;
  }
}

// Also hands back the stat result, which the caller may use only when this returned true.
bool is_directory(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The shards an index lists, by file name: weights whatever they are called.
std::vector<std::string> listed_files(const checkpoint& source) {
  std::vector<std::string> names;
  for (const std::string& f : source.shard_files()) {
    const std::size_t slash = f.find_last_of('/');
    names.push_back(slash == std::string::npos ? f : f.substr(slash + 1));
  }
  return names;
}

// The older checkpoints' separate records of their quantization: they
// describe the checkpoint, not the import.
bool checkpoint_record_file(const std::string& name) {
  return name == "quantize_config.json" || name == "quant_config.json";
}

void write_all(gorvel_detail::staged_file& f, const std::string& text, const std::string& path) {
  if (!f.write_at(0, text.data(), text.size()))
    throw error(errc::io, "Failed to write output file: " + path + ": " + f.error(), path);
}

// The library's quantization record, as quantize_model writes it, with the
// checkpoint's own kept.
json library_record(const scheme& s) {
  // The bits and group size describe the layout that lay_out and write_quantized produce, and
  // zero_point is true even for a symmetric checkpoint, as zero points are stored in every case.
  return {{"quant_method", "gorvel"},
          {"bits", 4},
          {"group_size", 32},
          {"zero_point", true},
          {"format_version", 1},
          {"imported_from", {{"format", s.format}, {"quantization_config", s.record}}}};
}

json output_metadata(const json& source, const scheme& s) {
  // The checkpoint's own metadata are kept and the entries below replace any of the same name. The
  // values are strings because safetensors metadata map strings to strings.
  json m = source.is_object() ? source : json::object();
  m["quantization.format_version"] = "1";
  m["quantization.bits"] = "4";
  m["quantization.group_size"] = "32";
  m["quantization.method"] = "imported " + s.format;
  return m;
}

}  // namespace

// Order matters throughout: refusals about the directories come first, then the record, the plan
// and the survey of the planned output, and only then is anything staged. Any failure is thrown
// before the commit at the end. Returns what was done, including the error added to each weight.
import_report import_model(const std::string& src_dir, const std::string& out_dir,
                           const import_options& options) {
  struct stat src_st, out_st;
  if (!is_directory(src_dir, src_st))
    throw error(errc::not_found, "Failed to open model directory: " + src_dir, src_dir);
  const bool out_exists = is_directory(out_dir, out_st);
  // Device and inode are compared, not the text of the paths, so a symbolic link or a differently
  // written path to the same directory is recognized. The output's values are looked at only if it
  // exists, since otherwise they were never set.
  if (out_exists && src_st.st_dev == out_st.st_dev && src_st.st_ino == out_st.st_ino)
    throw error(
        errc::invalid_argument,
        "Refusing to import " + src_dir + " into itself: the output directory must be another one",
        out_dir);
  if (!out_exists && exists(out_dir))
    throw error(errc::invalid_argument, "Output " + out_dir + " exists and is not a directory",
                out_dir);
  // Either a single-file model or a sharded one's index counts as an existing model.
  if (out_exists && !options.replace_existing)
    for (const char* name : {"model.safetensors", "model.safetensors.index.json"})
      if (exists(out_dir + "/" + name))
        throw error(errc::invalid_argument,
                    out_dir + " already holds a model (" + name +
                        "); replace it with the option to replace an existing output (--force)",
                    out_dir + "/" + name);

  import_report report;
  const scheme s = detect(src_dir, report.notes);
  report.format = s.format;
  report.symmetric = s.symmetric;

  checkpoint source(src_dir);
  report.source = source.path();
  report.output = out_dir + "/model.safetensors";
  const planner plan_of(source, s);

  // The plan: every check that needs no tensor data, before anything is made.
  std::vector<planned> plan;
  // Names of the tensors that go into a 4-bit weight, which the pass over the remaining tensors
  // must not copy as well.
  std::set<std::string> consumed;
  std::uint64_t offset = 0;
  const std::size_t layers = count_layers(source.records());
  std::vector<std::string> weights;
  for (std::size_t i = 0; i < layers; ++i)
    for (const char* suffix : {llama::q_proj, llama::k_proj, llama::v_proj, llama::o_proj,
                               llama::gate_proj, llama::up_proj, llama::down_proj})
      weights.push_back(llama::layer_name(i, suffix));
  weights.push_back(llama::lm_head);
  // No output head in any of its stored forms means that the model uses its embeddings for it.
  const bool tied = source.find_tensor(llama::lm_head) == nullptr &&
                    source.find_tensor("lm_head.qweight") == nullptr &&
                    source.find_tensor("lm_head.weight_packed") == nullptr;
  for (const std::string& w : weights) {
    planned p;
    // A stored 4-bit form is preferred, then a float matrix of the same name. This allows
    // checkpoints in which some layers were left unquantized.
    if (plan_of.plan_import(w, p)) {
      for (const tensor_metadata* t : {p.codes, p.scales, p.zeros, p.g_idx})
        if (t != nullptr) consumed.insert(t->name);
      const std::string prefix = w.substr(0, w.size() - 7);
      // The shape tensor has no pointer in the plan, so it is marked by name; for the other
      // packings the name simply matches nothing. The 7 above is the length of ".weight".
      consumed.insert(prefix + ".weight_shape");
    } else if (const tensor_metadata* t = source.find_tensor(w)) {
      plan_of.plan_quantize(*t, w, p);
      consumed.insert(w);
    } else if (w == llama::lm_head && tied) {
      const tensor_metadata* embed = source.find_tensor(llama::embed_tokens);
      if (embed == nullptr)
        throw error(errc::not_found,
                    "Missing tensor lm_head.weight in " + source.path() +
                        " (and no model.embed_tokens.weight to make it from)",
                    source.path(), "lm_head.weight");
      // The embeddings are not marked as consumed, so they are also written under their own name;
      // this entry only reads them a second time.
      plan_of.plan_quantize(*embed, w, p);
      report.notes.push_back(
          "the embeddings are tied: lm_head.weight is quantized from "
          "model.embed_tokens.weight");
    } else {
      const std::string prefix = w.substr(0, w.size() - 7);
      const std::string quantized_name =
          s.kind == packing::compressed ? prefix + ".weight_packed" : prefix + ".qweight";
      throw error(
          errc::not_found,
          "Missing tensor " + quantized_name + " (or a float " + w + ") in " + source.path(),
          source.path(), quantized_name);
    }
    plan.push_back(std::move(p));
  }
  if (s.desc_act)
    report.notes.push_back(
        "the checkpoint's record asks for act-order; every group map was "
        "checked and found to be the plain one");
  // The output's data region: the tensors in name order, then the weights.
  std::vector<planned> others;
  for (const auto& t : source.records()) {
    if (consumed.count(t.name) || quantization_part(t.name)) continue;
    source.check_range(t);
    planned p;
    p.source = &t;
    p.name = t.name;
    // F16 embeddings and norms become BF16. In any other dtype they are copied, and the survey
    // below judges whether the result is acceptable.
    if (is_plain_float_tensor(t.name) && t.dtype == "F16") {
      if (t.byte_size != 2 * t.element_count)
        throw error(errc::format,
                    t.name + " size mismatch in " + source.file_of(t.name) + ": " +
                        num(t.byte_size) + " bytes for " + num(t.element_count) +
                        " elements of F16",
                    source.file_of(t.name), t.name);
      p.what = kind::plain;
      p.outputs.push_back(output_record(t.name, "BF16", t.shape, 2, offset));
      p.outputs.back().element_count = t.element_count;
    } else {
      p.what = kind::copy;
      // Dtype, shape and size carry over unchanged; only the place in the data region is new, as
      // the sources may lie in several files.
      tensor_metadata r = t;
      r.data_offsets = {offset, offset + t.byte_size};
      offset += t.byte_size;
      p.outputs.push_back(std::move(r));
    }
    others.push_back(std::move(p));
  }
  // Runs after the loop above so that the 4-bit weights get the offsets behind the other tensors.
  // Joining the lists in the same order keeps the records in ascending order of offset without
  // gaps.
  for (auto& p : plan) add_four_bit_outputs(p, offset);
  for (auto& p : plan) others.push_back(std::move(p));
  plan = std::move(others);

  std::vector<tensor_metadata> records;
  for (const auto& p : plan) records.insert(records.end(), p.outputs.begin(), p.outputs.end());
  // The output must be a source model the converter takes: its survey of
  // the records, before anything is read or written.
  {
    std::vector<problem> problems;
    gorvel_detail::refusals collected(problems, report.output);
    gorvel_detail::survey_conversion(records, static_cast<int>(count_layers(records)), collected,
                                     [](const tensor_metadata&) {});
    if (!problems.empty()) {
      // Only the first problem is spelled out, with its own error kind and tensor; the rest are
      // counted.
      const problem& p = problems.front();
      std::string message = "Cannot import " + source.path() +
                            ": the model it would give could not be converted: " + p.message;
      if (problems.size() > 1)
        message += " (and " + std::to_string(problems.size() - 1) + " more problem" +
                   (problems.size() > 2 ? "s" : "") + ")";
      throw error(p.kind, message, source.path(), p.tensor);
    }
  }
  const json header = gorvel_detail::header_json(output_metadata(source.metadata(), s), records);
  report.tensors += records.size();
  std::string header_text;
  try {
    header_text = gorvel_detail::padded_header_text(header);
  } catch (const json::exception& e) {
    throw error(errc::format, "Cannot write the header of " + report.output + ": " + e.what(),
                source.path());
  }

  const write_options wopts{options.durable};
  std::unique_ptr<gorvel_detail::folder_commit> commit;
  sink out;
  // A safetensors file begins with an 8-byte header length, then the header, then the data. The
  // header text is therefore final before any offset in the file is known.
  out.data_start = 8 + header_text.size();
  if (!options.dry_run) {
    // The shards are named to the listing so that the checkpoint's weights are not carried over as
    // companion files.
    const gorvel_detail::companion_listing listing =
        gorvel_detail::list_companions(src_dir, listed_files(source));
    commit = std::make_unique<gorvel_detail::folder_commit>(out_dir, wopts);
    report.output = commit->folder() + "/model.safetensors";
    // The companions first, then the model, all staged; named together once
    // all are complete, the model last.
    bool config_written = false;
    for (const std::string& name : listing.files) {
      if (checkpoint_record_file(name)) continue;
      const std::string from = src_dir + "/" + name, to = commit->folder() + "/" + name;
      gorvel_detail::staged_file& f = commit->stage(name, 0, gorvel_detail::identities_of(from));
      // The configuration is rewritten, not copied: the old record describes a packing that the
      // output no longer has.
      if (name == "config.json") {
        json config = read_json_file(from, errc::not_found);
        config["quantization_config"] = library_record(s);
        // The output has an lm_head of its own, quantized from the embeddings; leaving the flag
        // set would tell a reader to use the embeddings in its place.
        if (tied) config["tie_word_embeddings"] = false;
        // With this handler invalid UTF-8 in a string is replaced, where the default would throw.
        write_all(f, config.dump(2, ' ', false, json::error_handler_t::replace) + "\n", to);
        config_written = true;
      } else {
        gorvel_detail::copy_file_into(from, f);
      }
      report.copied.push_back(name);
    }
    // A checkpoint described only by a separate record file may have no config.json. A minimal one
    // is made so that the output still states its quantization.
    if (!config_written) {
      json config = {{"quantization_config", library_record(s)}};
      if (tied) config["tie_word_embeddings"] = false;
      write_all(commit->stage("config.json"), config.dump(2) + "\n",
                commit->folder() + "/config.json");
      report.copied.push_back("config.json");
    }
    // A converted model left from an earlier run would not belong to the new weights. It goes away
    // at the commit, not now, so a failed import leaves it in place.
    if (out_exists && exists(out_dir + "/model.gorv")) {
      commit->remove_at_commit("model.gorv");
      report.removed.push_back(commit->folder() + "/model.gorv");
    }
    // The output is one file, so an old index would still send readers to the shards of the
    // previous model.
    if (out_exists && exists(out_dir + "/model.safetensors.index.json")) {
      commit->remove_at_commit("model.safetensors.index.json");
      report.removed.push_back(commit->folder() + "/model.safetensors.index.json");
    }
    // By now offset has passed every planned tensor, so it is the length of the data region, and
    // the sum is the size of the whole file.
    gorvel_detail::staged_file& model =
        commit->stage("model.safetensors", out.data_start + offset,
                      gorvel_detail::identities_of(source.path(), source.shard_files()));
    // The header goes through the stream and the tensors through positioned writes; flushing here
    // makes a failed header write show before any tensor is processed.
    if (!gorvel_detail::write_header(model.stream(), header_text) || !model.stream().flush())
      throw error(errc::io, "Failed to write output file: " + report.output + ": " + model.error(),
                  report.output);
    out.file = &model;
    out.path = report.output;
  }

  // The imported weights first, so that what their data hold is checked
  // before the rest is copied; each tensor has its own place in the file.
  std::vector<const planned*> order;
  for (const auto& p : plan)
    if (p.what == kind::import) order.push_back(&p);
  for (const auto& p : plan)
    if (p.what != kind::import) order.push_back(&p);
  // The checkpoint bytes each output tensor group reads, for the progress.
  auto source_bytes = [](const planned& p) {
    std::uint64_t n = 0;
    // A tensor is counted for each entry that reads it, so tied embeddings count twice, in the
    // total and in the progress alike, and the two still meet at the end.
    for (const tensor_metadata* t : {p.source, p.codes, p.scales, p.zeros, p.g_idx})
      if (t != nullptr) n += t->byte_size;
    return n;
  };
  std::uint64_t bytes_total = 0, bytes_done = 0;
  for (const auto& p : plan) bytes_total += source_bytes(p);
  std::size_t done = 0;
  for (const planned* pp : order) {
    const planned& p = *pp;
    if (p.what == kind::import) {
      four_bit laid;
      quantization_error e;
      {
        // The unpacked form is the largest buffer, one byte per code plus floats; this block
        // releases it before the results are written.
        const weight_data w = read_weight(source, s, p);
        e = lay_out(w, p.rows, p.cols, p.group, laid);
      }
      out.write(p.outputs[0].data_offsets[0], laid.words.data(), laid.words.size() * 4);
      out.write(p.outputs[1].data_offsets[0], laid.scales.data(), laid.scales.size() * 2);
      out.write(p.outputs[2].data_offsets[0], laid.zeros.data(), laid.zeros.size() * 4);
      report.weights.push_back({p.name, "imported", p.group, e});
      report.imported += e;
    } else if (p.what == kind::quantize) {
      const quantization_error e = write_quantized(source, p, out);
      // The group is given as 0 because the checkpoint had no groups for this weight, and its
      // error is summed apart from that of the imported ones, where only the change of layout
      // counts.
      report.weights.push_back({p.name, "quantized", 0, e});
      report.quantized += e;
    } else {
      write_plain(source, p, out);
    }
    // Progress is counted after the writes of this entry, so the callback never reports a tensor
    // that is still in work.
    ++done;
    bytes_done += source_bytes(p);
    if (!options.progress) continue;
    try {
      options.progress(import_progress{p.name, done, plan.size(), bytes_done, bytes_total});
    } catch (const error& e) {
      // A callback stops the import by throwing. A cancellation passes through unchanged, and
      // whatever else it throws is wrapped as one, so the caller sees a single error kind and the
      // commit below is not reached.
      if (e.kind() == errc::cancelled) throw;
      throw error(errc::cancelled, std::string("Import cancelled: ") + e.what(), out_dir);
    } catch (const std::exception& e) {
      throw error(errc::cancelled, std::string("Import cancelled: ") + e.what(), out_dir);
    } catch (...) {
      throw error(errc::cancelled, "Import cancelled by the progress callback", out_dir);
    }
  }
  // In a dry run there is no commit object, and the report is the only result.
  if (commit) commit->commit();
  return report;
}

}  // namespace gorvel
