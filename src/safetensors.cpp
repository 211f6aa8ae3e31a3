#include "gorvel/safetensors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "container_scan.hpp"
#include "container_writer.hpp"
#include "fail.hpp"
#include "shard_index.hpp"

using gorvel_detail::fail;
using gorvel_detail::shape_text;

namespace gorvel_detail {

namespace {

struct dtype_entry {
  const char* name;
  std::size_t width;
};

// "GORV" has width 1 here; its byte size is 5/8 of a byte per element.
constexpr dtype_entry dtype_table[] = {
    {"BF16", 2}, {"FP16", 2}, {"F32", 4},  {"U8", 1},      {"I8", 1},      {"I16", 2},
    {"I32", 4},  {"I64", 8},  {"GORV", 1}, {"F16", 2},     {"F64", 8},     {"BOOL", 1},
    {"U16", 2},  {"U32", 4},  {"U64", 8},  {"F8_E5M2", 1}, {"F8_E4M3", 1},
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

// The JSON library's conversion of an array of numbers to sizes (its type
// errors propagate). Integers convert as the library converts them; a
// fractional number outside the range of size_t has no defined conversion and
// is refused: false, with the message in `problem`.
bool sizes_of(const nlohmann::json& value, const char* field, const std::string& tensor,
              const std::string& path, std::vector<size_t>& out, std::string& problem) {
  if (value.is_array()) {
    for (const auto& entry : value) {
      if (!entry.is_number_float()) continue;
      const double x = entry.get<double>();
      if (!(x > -1.0 && x < 18446744073709551616.0)) {
        problem = std::string("Tensor ") + field + " entry out of range: " + tensor + " in " +
                  path + ": " + entry.dump();
        return false;
      }
    }
  }
  out = value.get<std::vector<size_t>>();
  return true;
}

// The record made from the tensor entry `value` named `name`, or false after
// reporting why none can be made.
bool make_record(const std::string& name, const nlohmann::json& value, std::uint64_t n,
                 const std::string& path, tensor_metadata& record, const problem_handler& report) {
  record.name = name;
  std::string problem;
  try {
    // A number out of range is reported below, outside the handler of the
    // JSON library's errors.
    if (sizes_of(member(value, "shape"), "shape", name, path, record.shape, problem) &&
        sizes_of(member(value, "data_offsets"), "data_offsets", name, path, record.data_offsets,
                 problem))
      record.dtype = value["dtype"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    report({"Ill-typed tensor entry: " + name + " in " + path + ": " + e.what(),
            std::current_exception()});
    return false;
  }
  if (!problem.empty()) {
    report({problem, nullptr});
    return false;
  }

  size_t count = 1;
  for (auto& dim : record.shape) {
    if (dim == 0) dim = 1;
    if (__builtin_mul_overflow(count, dim, &count)) {
      report({"Tensor shape overflows 64 bits: " + name + " in " + path + ": shape " +
                  shape_text(record.shape),
              nullptr});
      return false;
    }
  }
  record.element_count = count;

  const size_t width = dtype_width(record.dtype);
  if (width == 0) {
    report({"Unknown dtype: " + record.dtype + ": " + name + " in " + path, nullptr});
    return false;
  }
  const bool packed = record.dtype == "GORV";
  size_t size = 0;
  if (__builtin_mul_overflow(count, width, &size) ||
      (packed && __builtin_mul_overflow(size, size_t{5}, &size))) {
    report({"Tensor byte size overflows 64 bits: " + name + " in " + path + ": " +
                std::to_string(count) + " elements of " + record.dtype,
            nullptr});
    return false;
  }
  record.byte_size = packed ? size / 8 : size;

  constexpr std::uint64_t prefix = 8;
  const bool data_start_overflows = n > std::numeric_limits<std::uint64_t>::max() - prefix;
  for (auto& offset : record.data_offsets) {
    size_t absolute = 0;
    if (data_start_overflows || __builtin_add_overflow(offset, n + prefix, &absolute)) {
      report({"Tensor data offset overflows 64 bits: " + name + " in " + path + ": header length " +
                  std::to_string(n) + " + offset " + std::to_string(offset),
              nullptr});
      return false;
    }
    offset = absolute;
  }
  return true;
}

}  // namespace

nlohmann::json parse_bounded(const std::string& text) {
  return nlohmann::json::parse(
      text,
      [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (static_cast<std::size_t>(depth) > max_json_depth) throw nested_too_deeply{};
        return true;
      },
      true, false);
}

std::size_t dtype_width(const std::string& dtype) {
  for (const auto& entry : dtype_table)
    if (dtype == entry.name) return entry.width;
  return 0;
}

std::string system_reason(int error) { return std::strerror(error); }

int open_container(const std::string& path, std::uint64_t& file_size,
                   const problem_handler& report) {
  const auto refuse = [&](const std::string& why) {
    report({"Failed to open file: " + path + ": " + why, nullptr});
    return -1;
  };
  // The kind of file is known before it is opened: opening a FIFO for reading
  // would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refuse(system_reason(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // Non-blocking, in case the name was replaced by something else since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refuse(system_reason(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = S_ISREG(st.st_mode) ? system_reason(errno) : "not a regular file";
    ::close(fd);
    return refuse(why);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return fd;
}

std::size_t read_fully(int fd, void* dst, std::uint64_t offset, std::size_t n, int& error) {
  error = 0;
  std::size_t done = 0;
  constexpr std::uint64_t last_position = std::numeric_limits<off_t>::max();
  constexpr std::size_t max_step = std::size_t{1} << 30;
  while (done < n) {
    if (offset > last_position || done > last_position - offset) break;
    const std::size_t step = std::min(n - done, max_step);
    const ssize_t got = ::pread(fd, static_cast<unsigned char*>(dst) + done, step,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void read_header(int fd, std::uint64_t file_size, const std::string& path,
                 std::uint64_t& header_length, nlohmann::json& metadata,
                 std::vector<tensor_metadata>& records, const problem_handler& report) {
  const auto read_failed = [&](const char* what, int error) {
    report({"Failed to read file: " + path + ": reading the " + what + ": " + system_reason(error),
            nullptr});
  };
  unsigned char prefix[8] = {};
  int error = 0;
  if (read_fully(fd, prefix, 0, sizeof prefix, error) != sizeof prefix) {
    if (error != 0) return read_failed("header length", error);
    return report({"File too short for a header length: " + path + " holds " +
                       std::to_string(file_size) + " bytes, fewer than 8",
                   nullptr});
  }
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[i];
  header_length = n;

  // Only the bytes that the file holds after the prefix are read; a header
  // length beyond the end of the file reads as NUL padding, which ends the
  // JSON text.
  const std::uint64_t available = file_size > sizeof prefix ? file_size - sizeof prefix : 0;
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(n, available)), '\0');
  text.resize(read_fully(fd, text.data(), sizeof prefix, text.size(), error));
  if (error != 0) return read_failed("header", error);

  if (nesting_depth(text) > max_json_depth)
    return report({"Header nested too deeply: " + path + " nests deeper than " +
                       std::to_string(max_json_depth) + " levels",
                   nullptr});

  nlohmann::json header;
  try {
    header = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    return report(
        {"Header is not valid JSON: " + path + ": " + e.what(), std::current_exception()});
  }
  text = std::string();

  const auto meta = header.find("__metadata__");
  metadata = meta != header.end() ? *meta : nlohmann::json();

  for (const auto& item : header.items()) {
    // "__metadata__" describes the file, whatever keys it holds.
    if (item.key() == "__metadata__") continue;
    const nlohmann::json& value = item.value();
    if (!value.contains("dtype")) continue;
    tensor_metadata record;
    if (make_record(item.key(), value, n, path, record, report))
      records.push_back(std::move(record));
  }
}

std::string data_range_problem(const tensor_metadata& record, std::uint64_t at, std::uint64_t n,
                               std::uint64_t file_size, const std::string& path) {
  const std::string where = record.name + " in " + path;
  if (record.data_offsets.empty()) return "Tensor has no data_offsets: " + where;
  if (at > record.byte_size || n > record.byte_size - at)
    return "Read outside the tensor's data: " + where + ": bytes " + std::to_string(at) + " + " +
           std::to_string(n) + " > byte size " + std::to_string(record.byte_size);
  const std::uint64_t begin = record.data_offsets[0];
  std::uint64_t offset = 0;
  if (__builtin_add_overflow(begin, at, &offset))
    return "Tensor data runs past the end of the file: " + where + ": bytes " +
           std::to_string(begin) + " + " + std::to_string(at) + " + " + std::to_string(n) +
           " > file size " + std::to_string(file_size);
  if (offset > file_size || n > file_size - offset)
    return "Tensor data runs past the end of the file: " + where + ": bytes " +
           std::to_string(offset) + " + " + std::to_string(n) + " > file size " +
           std::to_string(file_size);
  return std::string();
}

}  // namespace gorvel_detail

namespace {

// The reader stops at the first problem: the JSON library's errors go on to
// the caller as they were thrown, every other problem ends the process.
void stop(gorvel_detail::header_problem problem) {
  if (problem.json_error) std::rethrow_exception(problem.json_error);
  fail(problem.message);
}

}  // namespace

SafeTensors::SafeTensors() = default;

SafeTensors::SafeTensors(const std::string& path) : model_path(path) {
  _open_file();
  _load_tensors();
}

SafeTensors::~SafeTensors() {
  if (fd_ >= 0) ::close(fd_);
}

void SafeTensors::_open_file() {
  if (fd_ >= 0) return;
  if (!shard_paths_.empty()) return _open_shard(open_shard_);
  std::uint64_t size = 0;
  fd_ = gorvel_detail::open_container(model_path, size, stop);
  file_size_ = static_cast<size_t>(size);
}

size_t SafeTensors::_get_data_size(tensor_metadata tensor_meta) {
  const size_t width = gorvel_detail::dtype_width(tensor_meta.dtype);
  if (width == 0)
    fail("Unknown dtype: " + tensor_meta.dtype + ": " + tensor_meta.name + " in " + model_path);
  return width;
}

void SafeTensors::_load_tensors() {
  _open_file();
  gorvel_detail::read_header(fd_, file_size_, model_path, header_length_, metadata, tensors, stop);
}

const tensor_metadata* SafeTensors::_find(const std::string& name) const {
  // The records are in name order, as a header's keys are.
  const auto it = std::lower_bound(
      tensors.begin(), tensors.end(), name,
      [](const tensor_metadata& record, const std::string& key) { return record.name < key; });
  return it != tensors.end() && it->name == name ? &*it : nullptr;
}

std::size_t SafeTensors::_shard_for(const tensor_metadata& record) const {
  if (shard_paths_.empty()) return 0;
  const tensor_metadata* own = _find(record.name);
  return own == nullptr ? open_shard_ : shard_of_[static_cast<std::size_t>(own - tensors.data())];
}

void SafeTensors::_open_shard(std::size_t k) {
  if (fd_ >= 0 && open_shard_ == k) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::uint64_t size = 0;
  fd_ = gorvel_detail::open_container(shard_paths_[k], size, stop);
  open_shard_ = k;
  // A shard that changed size since its header was read is read no further
  // than it now reaches.
  shard_sizes_[k] = std::min(shard_sizes_[k], size);
}

const std::string& SafeTensors::_file_for(std::size_t shard) const {
  return shard_paths_.empty() ? model_path : shard_paths_[shard];
}

std::uint64_t SafeTensors::_size_for(std::size_t shard) const {
  return shard_paths_.empty() ? file_size_ : shard_sizes_[shard];
}

const std::vector<std::string>& SafeTensors::shard_files() const { return shard_paths_; }

const std::string& SafeTensors::tensor_file(const std::string& name) const {
  static const std::string none;
  const tensor_metadata* record = _find(name);
  if (record == nullptr) return none;
  return _file_for(_shard_for(*record));
}

std::vector<std::string> SafeTensors::tensor_names() const {
  std::vector<std::string> names;
  names.reserve(tensors.size());
  for (const auto& record : tensors) names.push_back(record.name);
  return names;
}

bool SafeTensors::has_tensor(const std::string& name) const { return _find(name) != nullptr; }

const std::vector<tensor_metadata>& SafeTensors::records() const { return tensors; }

const tensor_metadata* SafeTensors::find_tensor(const std::string& name) const {
  return _find(name);
}

const std::string& SafeTensors::path() const { return model_path; }

std::uint64_t SafeTensors::file_size() const { return file_size_; }

std::uint64_t SafeTensors::header_length() const { return header_length_; }

std::string SafeTensors::_read_tensor(void* dst, const tensor_metadata& record, std::uint64_t at,
                                      std::size_t n) {
  const std::size_t shard = _shard_for(record);
  const std::string& file = _file_for(shard);
  std::string problem = gorvel_detail::data_range_problem(record, at, n, _size_for(shard), file);
  if (!problem.empty() || n == 0) return problem;
  if (!shard_paths_.empty()) _open_shard(shard);
  const std::uint64_t offset = record.data_offsets[0] + at;
  int error = 0;
  const std::size_t got = gorvel_detail::read_fully(fd_, dst, offset, n, error);
  if (got == n) return problem;
  problem = "Failed to read tensor data: " + record.name + " in " + file + ": read " +
            std::to_string(got) + " of " + std::to_string(n) + " bytes at offset " +
            std::to_string(offset);
  if (error != 0) problem += ": " + gorvel_detail::system_reason(error);
  return problem;
}

void SafeTensors::read_tensor_bytes(void* dst, const tensor_metadata& record, std::uint64_t at,
                                    std::size_t n) {
  const std::string problem = _read_tensor(dst, record, at, n);
  if (!problem.empty()) fail(problem);
}

void SafeTensors::_read_at(void* dst, size_t offset, size_t n, const std::string& tensor_name) {
  tensor_metadata range;
  range.name = tensor_name;
  range.data_offsets = {offset};
  range.element_count = n;
  range.byte_size = n;
  read_tensor_bytes(dst, range, 0, n);
}

std::streamsize SafeTensors::_read_block(void* dst, size_t offset, size_t n) {
  int error = 0;
  return static_cast<std::streamsize>(gorvel_detail::read_fully(fd_, dst, offset, n, error));
}

void SafeTensors::_check_data_range(const tensor_metadata& record) const {
  const std::size_t shard = _shard_for(record);
  const std::string problem = gorvel_detail::data_range_problem(record, 0, record.byte_size,
                                                                _size_for(shard), _file_for(shard));
  if (!problem.empty()) fail(problem);
}

std::string SafeTensors::load_weights(bytes& dst, std::string name) {
  _open_file();
  const tensor_metadata* record = _find(name);
  if (record == nullptr) fail("Weight not found: " + name);
  if (record->data_offsets.empty()) _check_data_range(*record);
  if (dst.size() == 0) {
    // A size taken from the header is allocated only once the file is known
    // to hold that many bytes.
    if (record->byte_size != 0) _check_data_range(*record);
    dst.resize(record->byte_size);
  } else if (record->byte_size != dst.size()) {
    fail(name + " size mismatch: " + std::to_string(record->byte_size) +
         " != " + std::to_string(dst.size()));
  }
  read_tensor_bytes(dst.data(), *record, 0, record->byte_size);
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
  read_tensor_bytes(dst.data() + offset, *record, 0, record->byte_size);
  return record->dtype;
}

tensor_metadata SafeTensors::get_tensor_metadata(std::string name) {
  const tensor_metadata* record = _find(name);
  if (record == nullptr) fail("Tensor not found: " + name);
  return *record;
}

nlohmann::json SafeTensors::get_metadata() { return metadata; }

void SafeTensors::switch_model(std::string path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  model_path = std::move(path);
  tensors.clear();
  shard_paths_.clear();
  shard_sizes_.clear();
  shard_of_.clear();
  open_shard_ = 0;
  file_size_ = 0;
  header_length_ = 0;
  _open_file();
  _load_tensors();
}

void SafeTensors::switch_sharded(std::string index_path) {
  gorvel_detail::sharded_model model;
  gorvel_detail::scan_sharded(index_path, model, stop);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  model_path = std::move(index_path);
  metadata = std::move(model.metadata);
  tensors = std::move(model.records);
  shard_paths_ = std::move(model.shard_paths);
  shard_sizes_ = std::move(model.shard_sizes);
  shard_of_ = std::move(model.shard_of);
  open_shard_ = 0;
  file_size_ = 0;
  header_length_ = 0;
}

void SafeTensors::write_safetensors(std::string path) { write_safetensors(std::move(path), {}); }

void SafeTensors::write_safetensors(std::string path, const gorvel::write_options& options) {
  // Lay the tensors end to end in the order of the list. "__metadata__" is
  // the file's description, written as it was read; no tensor takes its name.
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.is_null()) header["__metadata__"] = metadata;
  std::vector<const tensor_metadata*> written;
  size_t offset = 0;
  for (const auto& record : tensors) {
    if (record.name == "__metadata__") continue;
    header[record.name] = {{"dtype", record.dtype},
                           {"shape", record.shape},
                           {"data_offsets", {offset, offset + record.byte_size}}};
    offset += record.byte_size;
    written.push_back(&record);
  }
  const std::string text = gorvel_detail::header_text(header);

  // Every tensor's bytes must be in this file before anything is written: a
  // failure ends the process, and nothing must be left behind then.
  for (const auto* record : written) _check_data_range(*record);

  gorvel_detail::staged_file out(path, 8 + text.size() + offset, options,
                                 gorvel_detail::identities_of(model_path, shard_paths_));
  if (!out.is_open()) fail("Failed to open output file: " + path + out.explanation());
  bool ok = gorvel_detail::write_header(out.stream(), text);

  // Copy each tensor through one bounded staging buffer.
  constexpr size_t staging_bytes = size_t{8} << 20;
  size_t largest = 0;
  for (const auto* record : written) largest = std::max(largest, record->byte_size);
  buffer<unsigned char> staging;
  if (largest > 0) staging.resize(std::min(largest, staging_bytes));
  for (const auto* record : written) {
    if (!ok) break;
    for (size_t done = 0; ok && done < record->byte_size;) {
      const size_t n = std::min(staging.size(), record->byte_size - done);
      const std::string problem = _read_tensor(staging.data(), *record, done, n);
      if (!problem.empty()) {
        out.discard();
        fail(problem);
      }
      ok = gorvel_detail::write_block(out.stream(), staging.data(), n);
      done += n;
    }
  }
  if (!ok || !out.commit()) {
    out.discard();
    gorvel_detail::exit_with(out.failure(false, false));
  }
}
