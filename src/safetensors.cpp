/*
 * Keeps the records of one tensor file, or of a model split into shards, and reads tensor bytes
 * from disk on demand. While shards_ is null the data lies in model_path; otherwise one shard is
 * open at a time, with fd_ as its descriptor and open_shard_ as its number. Loads by name look the
 * record up in `tensors`, then go through _read_range, which picks the file, checks the range
 * against that file's size and reads. Switching models replaces all of this state together, so
 * record pointers and descriptors from before a switch must not be kept.
 */
#include "gorvel/safetensors.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "container_scan.hpp"
#include "container_writer.hpp"
#include "dtype.hpp"
#include "fail.hpp"
#include "shard_index.hpp"

// SafeTensors is a shell over the throwing reader of container_scan.hpp:
// every call runs the reader inside gorvel_detail::shell, which ends the
// process with the error's line, or lets a JSON library exception go on.

using gorvel_detail::shell;

namespace {

// Does not return, so code after a call may take the looked-up record as non-null. It has to be
// called inside shell, which turns the throw into the end of the process.
[[noreturn]] void not_found(const std::string& message, const std::string& path,
                            const std::string& name) {
  throw gorvel::error(gorvel::errc::not_found, message, path, name);
}

[[noreturn]] void size_mismatch(const std::string& message, const std::string& path,
                                const std::string& name) {
  throw gorvel::error(gorvel::errc::size_mismatch, message, path, name);
}

}  // namespace

SafeTensors::SafeTensors() = default;

SafeTensors::SafeTensors(const std::string& path) : model_path(path) {
  // The file is opened first because reading the header needs both the descriptor and file_size_.
  _open_file();
  _load_tensors();
}

SafeTensors::~SafeTensors() {
  if (fd_ >= 0) ::close(fd_);
}

// Does nothing while a descriptor is open, so a load can call it each time. For a sharded model it
// reopens the current shard and leaves file_size_ at 0, since shard sizes come from their stamps.
void SafeTensors::_open_file() {
  if (fd_ >= 0) return;
  shell([&] {
    if (shards_) return _open_shard(open_shard_);
    std::uint64_t size = 0;
    fd_ = gorvel_detail::open_container(model_path, size, gorvel_detail::raise_problem());
    file_size_ = static_cast<size_t>(size);
  });
}

// The result is the width of the dtype alone; the shape and byte_size of the tensor play no part.
// A width of 0 marks a dtype that is not known.
size_t SafeTensors::_get_data_size(tensor_metadata tensor_meta) {
  return shell([&] {
    const std::uint64_t width = gorvel_detail::dtype_width(tensor_meta.dtype);
    if (width == 0)
      throw gorvel::error(
          gorvel::errc::unsupported,
          "Unknown dtype: " + tensor_meta.dtype + ": " + tensor_meta.name + " in " + model_path,
          model_path, tensor_meta.name);
    return static_cast<size_t>(width);
  });
}

void SafeTensors::_load_tensors() {
  _open_file();
  shell([&] {
    gorvel_detail::read_header(fd_, file_size_, model_path, header_length_, metadata, tensors,
                               gorvel_detail::raise_problem());
  });
}

// A plain scan, because `tensors` may have been edited and its order cannot be relied on. Among
// equal names the first wins. The pointer leads into `tensors` and goes stale once that list is
// cleared, replaced or reallocated.
const tensor_metadata* SafeTensors::_find(const std::string& name) const {
  for (const auto& record : tensors)
    if (record.name == name) return &record;
  return nullptr;
}

// The binary search depends on scan_sharded leaving records sorted by name, with shard_of parallel
// to them. A name that is not in the table falls back to the open shard. The 0 for a single file
// is a filler that _file_for and _size_for ignore.
std::size_t SafeTensors::_shard_for(const tensor_metadata& record) const {
  if (!shards_) return 0;
  // By name in the model's own table, which edits of `tensors` do not touch.
  const auto& records = shards_->records;
  const auto it = std::lower_bound(
      records.begin(), records.end(), record.name,
      [](const tensor_metadata& r, const std::string& key) { return r.name < key; });
  if (it == records.end() || it->name != record.name) return open_shard_;
  return shards_->shard_of[static_cast<std::size_t>(it - records.begin())];
}

void SafeTensors::_open_shard(std::size_t k) {
  if (fd_ >= 0 && open_shard_ == k) return;
  if (fd_ >= 0) ::close(fd_);
  // reopen_shard can throw, and a stale number left here would then be closed a second time by the
  // destructor. As open_shard_ changes only after success, a failed switch leaves no shard open
  // and the next call tries again.
  fd_ = -1;
  fd_ = gorvel_detail::reopen_shard(*shards_, k, model_path);
  open_shard_ = k;
}

const std::string& SafeTensors::_file_for(std::size_t shard) const {
  return shards_ ? shards_->shard_paths[shard] : model_path;
}

std::uint64_t SafeTensors::_size_for(std::size_t shard) const {
  return shards_ ? shards_->shard_stamps[shard].size : file_size_;
}

const std::vector<std::string>& SafeTensors::shard_files() const {
  // A static empty list gives the returned reference something that outlives the call when the
  // model has no shards.
  static const std::vector<std::string> none;
  return shards_ ? shards_->shard_paths : none;
}

// An unknown name gives an empty string, not an error. The reference otherwise points at the
// model's own path, so it lasts only until the model is switched.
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

// Stays 0 for a sharded model, as does header_length(), because no single file stands for the
// whole.
std::uint64_t SafeTensors::file_size() const { return file_size_; }

std::uint64_t SafeTensors::header_length() const { return header_length_; }

// `at` counts from the start of the tensor, not of the file. The range is checked before anything
// is opened, so a bad range fails even when n is 0, while a valid empty read touches no file.
void SafeTensors::_read_range(void* dst, const tensor_metadata& record, std::uint64_t at,
                              std::size_t n) {
  const std::size_t shard = _shard_for(record);
  const std::string& file = _file_for(shard);
  gorvel_detail::require_data_range(record, at, n, _size_for(shard), file);
  if (n == 0) return;
  if (shards_) _open_shard(shard);
  if (fd_ < 0) {
    std::uint64_t size = 0;
    fd_ = gorvel_detail::open_container(model_path, size, gorvel_detail::raise_problem());
  }
  // With data_offsets[0] at 1000, `at` 24 and n 8, this reads file bytes 1024 to 1031.
  gorvel_detail::read_exactly(fd_, dst, record.data_offsets[0] + at, n, file, record.name);
}

void SafeTensors::_require_data_range(const tensor_metadata& record) const {
  const std::size_t shard = _shard_for(record);
  gorvel_detail::require_data_range(record, 0, record.byte_size, _size_for(shard),
                                    _file_for(shard));
}

std::vector<gorvel::problem> SafeTensors::_layout_problems() const {
  if (!shards_) return gorvel_detail::layout_problems(tensors, model_path);
  // The shard numbers are worked out afresh, one per entry of `tensors`, since an edited list no
  // longer lines up with shards_->shard_of.
  std::vector<std::uint32_t> shard_of;
  shard_of.reserve(tensors.size());
  for (const auto& record : tensors)
    shard_of.push_back(static_cast<std::uint32_t>(_shard_for(record)));
  return gorvel_detail::layout_problems(tensors, shard_of, shards_->shard_paths);
}

// The variant that does not end the process: an empty string means success, otherwise it is the
// error's text. Exceptions other than gorvel::error still pass through.
std::string SafeTensors::_read_tensor(void* dst, const tensor_metadata& record, std::uint64_t at,
                                      std::size_t n) {
  try {
    _read_range(dst, record, at, n);
  } catch (const gorvel::error& e) {
    return e.what();
  }
  return std::string();
}

void SafeTensors::read_tensor_bytes(void* dst, const tensor_metadata& record, std::uint64_t at,
                                    std::size_t n) {
  shell([&] { _read_range(dst, record, at, n); });
}

// Wraps a raw file range in a temporary record so that it gets the same checks as a tensor. Offset
// 4096 with n 16 becomes a record starting at 4096 with byte_size 16, read from its position 0. In
// a sharded model tensor_name decides which shard is read.
void SafeTensors::_read_at(void* dst, size_t offset, size_t n, const std::string& tensor_name) {
  tensor_metadata range;
  range.name = tensor_name;
  range.data_offsets = {offset};
  range.element_count = n;
  range.byte_size = n;
  read_tensor_bytes(dst, range, 0, n);
}

// Works on whatever descriptor is open, without opening a file or checking the range against a
// tensor. The error number stays local, so the caller has only the returned count to go by.
std::streamsize SafeTensors::_read_block(void* dst, size_t offset, size_t n) {
  int error = 0;
  return static_cast<std::streamsize>(gorvel_detail::read_fully(fd_, dst, offset, n, error));
}

void SafeTensors::_check_data_range(const tensor_metadata& record) const {
  shell([&] { _require_data_range(record); });
}

// An empty dst is resized to fit the tensor; a dst with a size must match byte_size exactly, so 32
// bytes for a 64-byte tensor is an error. Returns the dtype.
std::string SafeTensors::load_weights(bytes& dst, std::string name) {
  _open_file();
  const tensor_metadata* record = _find(name);
  return shell([&] {
    if (record == nullptr) not_found("Weight not found: " + name, model_path, name);
    // A record without offsets goes to the range check before any buffer size is compared.
    if (record->data_offsets.empty()) _require_data_range(*record);
    if (dst.size() == 0) {
      // A size taken from the header is allocated only once the file is known
      // to hold that many bytes.
      if (record->byte_size != 0) _require_data_range(*record);
      dst.resize(record->byte_size);
    } else if (record->byte_size != dst.size()) {
      size_mismatch(name + " size mismatch: " + std::to_string(record->byte_size) +
                        " != " + std::to_string(dst.size()),
                    _file_for(_shard_for(*record)), name);
    }
    _read_range(dst.data(), *record, 0, record->byte_size);
    return record->dtype;
  });
}

// Writes into a larger buffer at `offset` and never resizes it, so an empty dst is refused even
// for a tensor of zero bytes.
std::string SafeTensors::load_weights(bytes& dst, std::string name, size_t offset) {
  _open_file();
  const tensor_metadata* record = _find(name);
  return shell([&] {
    if (record == nullptr) not_found("Weight not found: " + name, model_path, name);
    const std::string& file = _file_for(_shard_for(*record));
    if (dst.size() == 0) size_mismatch(name + " buffer size is 0", file, name);
    // Subtracting avoids the overflow that offset + byte_size could have, and the first test keeps
    // the subtraction from wrapping. With 100 bytes, offset 90 and a 20-byte tensor, 10 < 20 is
    // refused.
    if (offset > dst.size() || dst.size() - offset < record->byte_size)
      size_mismatch(name + " buffer size insufficient: " + std::to_string(dst.size()) + " < " +
                        std::to_string(offset) + " + " + std::to_string(record->byte_size),
                    file, name);
    _read_range(dst.data() + offset, *record, 0, record->byte_size);
    return record->dtype;
  });
}

tensor_metadata SafeTensors::get_tensor_metadata(std::string name) {
  const tensor_metadata* record = _find(name);
  // shell does not come back from this throw, so the dereference below is not reached with a null
  // record.
  if (record == nullptr) shell([&] { not_found("Tensor not found: " + name, model_path, name); });
  return *record;
}

nlohmann::json SafeTensors::get_metadata() { return metadata; }

void SafeTensors::switch_model(std::string path) {
  if (fd_ >= 0) ::close(fd_);
  // _open_file returns at once for a descriptor that is not negative, and opens a shard while
  // shards_ is set, so both are cleared before it is called.
  fd_ = -1;
  model_path = std::move(path);
  tensors.clear();
  shards_.reset();
  open_shard_ = 0;
  file_size_ = 0;
  header_length_ = 0;
  _open_file();
  _load_tensors();
}

void SafeTensors::switch_sharded(std::string index_path) {
  // The scan fills a separate model, so an exception that leaves shell finds the current model,
  // its descriptor and its records untouched.
  auto model = std::make_unique<gorvel_detail::sharded_model>();
  shell([&] { gorvel_detail::scan_sharded(index_path, *model, gorvel_detail::raise_problem()); });
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  model_path = std::move(index_path);
  metadata = std::move(model->metadata);
  // A copy, not a move: shards_->records must stay whole as the table that _shard_for searches. No
  // shard is opened here; the first read does that.
  tensors = model->records;
  shards_ = std::move(model);
  open_shard_ = 0;
  file_size_ = 0;
  header_length_ = 0;
}

void SafeTensors::write_safetensors(std::string path) { write_safetensors(std::move(path), {}); }

void SafeTensors::write_safetensors(std::string path, const gorvel::write_options& options) {
  // Lay the tensors end to end in the order of the list. "__metadata__" is
  // the file's description, written as it was read; no tensor takes its name.
  std::vector<const tensor_metadata*> written;
  for (const auto& record : tensors)
    if (record.name != "__metadata__") written.push_back(&record);
  // `written` points into `tensors`, so that list must not change until write_copy is done. The
  // callbacks hand it the same range check and reader that loads use, which lets a sharded model
  // be copied shard by shard as its tensors are asked for.
  shell([&] {
    gorvel_detail::write_copy(
        path, metadata, written, gorvel_detail::identities_of(model_path, shard_files()),
        [this](const tensor_metadata& record) { _require_data_range(record); },
        [this](void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n) {
          _read_range(dst, record, at, n);
        },
        options, false);
  });
}
