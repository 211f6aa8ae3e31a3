#include "gorvel/safetensors.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "container_writer.hpp"
#include "fail.hpp"

using gorvel_detail::fail;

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

std::string shape_text(const std::vector<size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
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
  const std::uint64_t available = file_size_ - sizeof prefix;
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
    record.shape = value["shape"].get<std::vector<size_t>>();
    record.data_offsets = value["data_offsets"].get<std::vector<size_t>>();
    record.name = item.key();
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
      if (data_start_overflows || __builtin_add_overflow(offset, data_start, &offset))
        fail("Tensor data offset overflows 64 bits: " + record.name + " in " + model_path +
             ": header length " + std::to_string(n) + " + offset " + std::to_string(offset));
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
  if (offset > file_size_ || n > file_size_ - offset)
    fail("Tensor data runs past the end of the file: " + tensor_name + " in " + model_path +
         ": bytes " + std::to_string(offset) + " + " + std::to_string(n) + " > file size " +
         std::to_string(file_size_));
  if (n == 0) return;
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  file.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  const auto got = file.gcount();
  if (!file || got != static_cast<std::streamsize>(n))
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

std::string SafeTensors::load_weights(bytes& dst, std::string name) {
  _open_file();
  const tensor_metadata* record = _find(name);
  if (record == nullptr) fail("Weight not found: " + name);
  const size_t begin = data_begin(*record, model_path);
  if (dst.size() == 0) {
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

void SafeTensors::write_safetensors(std::string path) {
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

  gorvel_detail::staged_file out(path);
  if (!out.is_open()) fail("Failed to open output file: " + path);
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
      _read_at(staging.data(), begin + done, n, record.name);
      ok = gorvel_detail::write_block(out.stream(), staging.data(), n);
      done += n;
    }
  }
  if (!ok || !out.commit()) fail("Failed to write output file: " + path);
}
