#include "gorvel/safetensors.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "container_writer.hpp"
#include "fail.hpp"

using gorvel_detail::fail;
using gorvel_detail::shape_text;

namespace {

// Real headers nest 3 or 4 levels deep. Far deeper ones are refused before
// they are parsed: copying or destroying such a value recurses once per level.
constexpr std::size_t max_header_depth = 128;

struct dtype_width {
  const char* name;
  std::size_t width;
};

constexpr dtype_width dtype_table[] = {
    {"BF16", 2}, {"FP16", 2}, {"F32", 4}, {"U8", 1},   {"I8", 1},
    {"I16", 2},  {"I32", 4},  {"I64", 8}, {"GORV", 1},
};

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
std::size_t nesting_depth(const std::string& text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '\0') {
      break;
    }
  }
  return deepest;
}

// The member `key` of a tensor's object, or null when it has none, so that a
// missing member is reported by the conversion that follows as a type error.
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
  static const nlohmann::json absent;
  const auto it = value.find(key);
  return it == value.end() ? absent : *it;
}

// The JSON library's conversion of an array of numbers to sizes. Integers
// convert as the library converts them; a fractional number outside the range
// of size_t is refused, since converting it has no defined result.
std::vector<size_t> sizes_of(const nlohmann::json& value, const char* field,
                             const std::string& tensor, const std::string& path) {
  if (value.is_array()) {
    for (const auto& entry : value) {
      if (!entry.is_number_float()) continue;
      const double x = entry.get<double>();
      if (!(x > -1.0 && x < 18446744073709551616.0))
        gorvel_detail::fail(std::string("Tensor ") + field + " entry out of range: " + tensor +
                            " in " + path + ": " + entry.dump());
    }
  }
  return value.get<std::vector<size_t>>();
}

// Ends the process unless the file of `file_size` bytes holds bytes
// [offset, offset + n).
void check_range(size_t offset, size_t n, size_t file_size, const std::string& tensor,
                 const std::string& path) {
  if (offset > file_size || n > file_size - offset)
    gorvel_detail::fail("Tensor data runs past the end of the file: " + tensor + " in " + path +
                        ": bytes " + std::to_string(offset) + " + " + std::to_string(n) +
                        " > file size " + std::to_string(file_size));
}

// Reads `n` bytes at absolute position `offset`; returns how many were read.
std::streamsize read_block(std::ifstream& in, void* dst, size_t offset, size_t n) {
  in.clear();
  if (!in.seekg(static_cast<std::streamoff>(offset), std::ios::beg)) return 0;
  in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  return in.gcount();
}

}  // namespace

SafeTensors::SafeTensors() = default;

SafeTensors::SafeTensors(const std::string& path) : model_path(path) {
  _open_file();
  _load_tensors();
}

SafeTensors::~SafeTensors() {
  if (file.is_open()) file.close();
}

void SafeTensors::_open_file() {
  if (file.is_open()) return;
  file.open(model_path, std::ios::in | std::ios::binary);
  // A folder opens as a stream but can never be read.
  struct stat st {};
  if (file.is_open() && ::stat(model_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file.close();
  if (!file.is_open()) fail("Failed to open file: " + model_path);
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file_size_ = end > 0 ? static_cast<size_t>(end) : 0;
  file.seekg(0, std::ios::beg);
}

size_t SafeTensors::_get_data_size(tensor_metadata tensor_meta) {
  for (const auto& entry : dtype_table)
    if (tensor_meta.dtype == entry.name) return entry.width;
  fail("Unknown dtype: " + tensor_meta.dtype);
}

void SafeTensors::_load_tensors() {
  _open_file();
  file.clear();
  file.seekg(0, std::ios::beg);

  unsigned char prefix[8] = {};
  file.read(reinterpret_cast<char*>(prefix), sizeof prefix);
  if (file.gcount() != static_cast<std::streamsize>(sizeof prefix))
    fail("File too short for a header length: " + model_path + " holds " +
         std::to_string(file_size_) + " bytes, fewer than 8");
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[i];

  // Only the bytes that follow the prefix are read; a header length beyond
  // the end of the file reads as NUL padding, which ends the JSON text.
  const std::uint64_t available = file_size_ > sizeof prefix ? file_size_ - sizeof prefix : 0;
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(n, available)), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  file.clear();

  if (nesting_depth(text) > max_header_depth)
    fail("Header nested too deeply: " + model_path + " nests deeper than " +
         std::to_string(max_header_depth) + " levels");

  const nlohmann::json header = nlohmann::json::parse(text, nullptr, true, false);
  text = std::string();

  if (header.contains("__metadata__") && !header["__metadata__"].is_null())
    metadata = header["__metadata__"];
  else
    metadata = nullptr;

  const std::uint64_t data_start = n + sizeof prefix;
  const bool data_start_overflows = n > std::numeric_limits<std::uint64_t>::max() - sizeof prefix;
  for (const auto& item : header.items()) {
    const nlohmann::json& value = item.value();
    if (!value.contains("dtype")) continue;

    tensor_metadata record;
    record.name = item.key();
    record.shape = sizes_of(member(value, "shape"), "shape", record.name, model_path);
    record.data_offsets =
        sizes_of(member(value, "data_offsets"), "data_offsets", record.name, model_path);
    record.dtype = value["dtype"].get<std::string>();

    size_t count = 1;
    for (auto& dim : record.shape) {
      if (dim == 0) dim = 1;
      if (__builtin_mul_overflow(count, dim, &count))
        fail("Tensor shape overflows 64 bits: " + record.name + " in " + model_path + ": shape " +
             shape_text(record.shape));
    }
    record.element_count = count;

    const size_t width = _get_data_size(record);
    size_t size = 0;
    if (__builtin_mul_overflow(count, width, &size) ||
        (record.dtype == "GORV" && __builtin_mul_overflow(size, size_t{5}, &size)))
      fail("Tensor byte size overflows 64 bits: " + record.name + " in " + model_path + ": " +
           std::to_string(count) + " elements of " + record.dtype);
    record.byte_size = record.dtype == "GORV" ? size / 8 : size;

    for (auto& offset : record.data_offsets) {
      size_t absolute = 0;
      if (data_start_overflows || __builtin_add_overflow(offset, data_start, &absolute))
        fail("Tensor data offset overflows 64 bits: " + record.name + " in " + model_path +
             ": header length " + std::to_string(n) + " + offset " + std::to_string(offset));
      offset = absolute;
    }
    tensors.push_back(std::move(record));
  }
}

const tensor_metadata* SafeTensors::_find(const std::string& name) const {
  for (const auto& record : tensors)
    if (record.name == name) return &record;
  return nullptr;
}

void SafeTensors::_read_at(void* dst, size_t offset, size_t n, const std::string& tensor_name) {
  check_range(offset, n, file_size_, tensor_name, model_path);
  if (n == 0) return;
  const std::streamsize got = read_block(file, dst, offset, n);
  if (got != static_cast<std::streamsize>(n))
    fail("Failed to read tensor data: " + tensor_name + " in " + model_path + ": read " +
         std::to_string(got) + " of " + std::to_string(n) + " bytes at offset " +
         std::to_string(offset));
}

namespace {

size_t data_begin(const tensor_metadata& record, const std::string& path) {
  if (record.data_offsets.empty())
    fail("Tensor has no data_offsets: " + record.name + " in " + path);
  return record.data_offsets[0];
}

}  // namespace

std::streamsize SafeTensors::_read_block(void* dst, size_t offset, size_t n) {
  return read_block(file, dst, offset, n);
}

void SafeTensors::_check_data_range(const tensor_metadata& record) const {
  check_range(data_begin(record, model_path), record.byte_size, file_size_, record.name,
              model_path);
}

std::string SafeTensors::load_weights(bytes& dst, std::string name) {
  _open_file();
  const tensor_metadata* record = _find(name);
  if (record == nullptr) fail("Weight not found: " + name);
  const size_t begin = data_begin(*record, model_path);
  if (dst.size() == 0) {
    // A size taken from the header is allocated only once the file is known
    // to hold that many bytes.
    if (record->byte_size != 0) check_range(begin, record->byte_size, file_size_, name, model_path);
    dst.resize(record->byte_size);
  } else if (record->byte_size != dst.size()) {
    fail(name + " size mismatch: " + std::to_string(record->byte_size) +
         " != " + std::to_string(dst.size()));
  }
  _read_at(dst.data(), begin, record->byte_size, name);
  return record->dtype;
}

std::string SafeTensors::load_weights(bytes& dst, std::string name, size_t offset) {
  _open_file();
  const tensor_metadata* record = _find(name);
  if (record == nullptr) fail("Weight not found: " + name);
  if (dst.size() == 0) fail(name + " buffer size is 0");
  if (offset > dst.size() || dst.size() - offset < record->byte_size)
    fail(name + " buffer size insufficient: " + std::to_string(dst.size()) + " < " +
         std::to_string(offset) + " + " + std::to_string(record->byte_size));
  _read_at(dst.data() + offset, data_begin(*record, model_path), record->byte_size, name);
  return record->dtype;
}

tensor_metadata SafeTensors::get_tensor_metadata(std::string name) {
  const tensor_metadata* record = _find(name);
  if (record == nullptr) fail("Tensor not found: " + name);
  return *record;
}

nlohmann::json SafeTensors::get_metadata() { return metadata; }

void SafeTensors::switch_model(std::string path) {
  file.close();
  file.clear();
  model_path = std::move(path);
  tensors.clear();
  file_size_ = 0;
  _open_file();
  _load_tensors();
}

void SafeTensors::write_safetensors(std::string path) { write_safetensors(std::move(path), {}); }

void SafeTensors::write_safetensors(std::string path, const gorvel::write_options& options) {
  // Lay the tensors end to end in the order of the list.
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.is_null()) header["__metadata__"] = metadata;
  size_t offset = 0;
  for (const auto& record : tensors) {
    header[record.name] = {{"dtype", record.dtype},
                           {"shape", record.shape},
                           {"data_offsets", {offset, offset + record.byte_size}}};
    offset += record.byte_size;
  }
  const std::string text = gorvel_detail::header_text(header);

  // Every tensor's bytes must be in this file before anything is written: a
  // failure ends the process, and nothing must be left behind then.
  for (const auto& record : tensors) _check_data_range(record);

  gorvel_detail::staged_file out(path, 8 + text.size() + offset, options,
                                 gorvel_detail::identities_of(model_path));
  if (!out.is_open()) fail("Failed to open output file: " + path + out.explanation());
  bool ok = gorvel_detail::write_header(out.stream(), text);

  // Copy each tensor through one bounded staging buffer.
  constexpr size_t staging_bytes = size_t{8} << 20;
  size_t largest = 0;
  for (const auto& record : tensors) largest = std::max(largest, record.byte_size);
  buffer<unsigned char> staging;
  if (largest > 0) staging.resize(std::min(largest, staging_bytes));
  for (const auto& record : tensors) {
    if (!ok) break;
    const size_t begin = data_begin(record, model_path);
    for (size_t done = 0; ok && done < record.byte_size;) {
      const size_t n = std::min(staging.size(), record.byte_size - done);
      const std::streamsize got = read_block(file, staging.data(), begin + done, n);
      if (got != static_cast<std::streamsize>(n)) {
        out.discard();
        fail("Failed to read tensor data: " + record.name + " in " + model_path + ": read " +
             std::to_string(got) + " of " + std::to_string(n) + " bytes at offset " +
             std::to_string(begin + done));
      }
      ok = gorvel_detail::write_block(out.stream(), staging.data(), n);
      done += n;
    }
  }
  if (!ok || !out.commit()) {
    out.discard();
    fail("Failed to write output file: " + path + out.explanation());
  }
}
