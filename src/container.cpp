/*
 * Serves tensors by name out of one file or out of a model split into shards. The constructor
 * scans the headers once and fills a private state with name-sorted records; lookups and reads
 * then go through that state. A read finds the record, works out which file holds it, checks the
 * byte range against that file's size, and then reads at an absolute offset. Single reads of a
 * sharded model share one cached descriptor under a mutex, while a bulk read opens its own
 * descriptors and hands a list of ranges to read_ranges.
 */
#include "gorvel/container.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "container_scan.hpp"
#include "parallel_read.hpp"
#include "shard_index.hpp"

namespace gorvel {

namespace {

// The length test comes first because s.size() - tail.size() would wrap around for a string
// shorter than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// After the constructor only the cached shard descriptor and its index change, which is why they
// alone are mutable beside their mutex. References and pointers into records stay valid for the
// life of the state.
struct container::state {
  std::string path;
  // Stays 0 for a sharded model, as does header_length; the size of each shard is in
  // shards.shard_stamps.
  std::uint64_t file_size = 0;
  std::uint64_t header_length = 0;
  nlohmann::json metadata;
  std::vector<tensor_metadata> records;  // sorted by name, names unique
  gorvel_detail::sharded_model shards;   // empty for a single file
  bool sharded = false;
  int fd = -1;  // the single file
  // A sharded model's reads take turns on the descriptor of the shard last
  // read.
  mutable std::mutex shard_mutex;
  mutable int shard_fd = -1;
  // Means something only while shard_fd is not negative.
  mutable std::size_t open_shard = 0;

  ~state() {
    if (fd >= 0) ::close(fd);
    if (shard_fd >= 0) ::close(shard_fd);
  }

  // The binary search relies on records being sorted by name. The result points into records,
  // which lets shard_of turn it back into an index.
  const tensor_metadata* find(const std::string& name) const {
    const auto it = std::lower_bound(
        records.begin(), records.end(), name,
        [](const tensor_metadata& r, const std::string& key) { return r.name < key; });
    return it != records.end() && it->name == name ? &*it : nullptr;
  }

  const tensor_metadata& get(const std::string& name) const {
    const tensor_metadata* r = find(name);
    if (r == nullptr)
      throw error(errc::not_found, "Tensor not found: " + name + " in " + path, path, name);
    return *r;
  }

  // The index is the record's distance from the start of records, so r must be an element of that
  // vector and not a copy. The record at index 3 belongs to shard shards.shard_of[3].
  std::size_t shard_of(const tensor_metadata& r) const {
    return sharded ? shards.shard_of[static_cast<std::size_t>(&r - records.data())] : 0;
  }

  const std::string& file_of(std::size_t shard) const {
    return sharded ? shards.shard_paths[shard] : path;
  }

  // Reads n bytes starting at byte `at` of the tensor, not of the file. The stored offsets are
  // already absolute, so a tensor at 108 read from 4 starts at file position 112.
  void read(const tensor_metadata& r, std::uint64_t at, void* dst, std::size_t n) const {
    const std::size_t shard = shard_of(r);
    const std::string& file = file_of(shard);
    // Must come before the n == 0 return, so that an empty read at a bad position is still
    // refused.
    gorvel_detail::require_data_range(r, at, n,
                                      sharded ? shards.shard_stamps[shard].size : file_size, file);
    if (n == 0) return;
    // No lock is needed here: the descriptor never changes after construction, and the reads pass
    // their own offset instead of moving a shared file position.
    if (!sharded)
      return gorvel_detail::read_exactly(fd, dst, r.data_offsets[0] + at, n, file, r.name);
    const std::lock_guard<std::mutex> lock(shard_mutex);
    if (shard_fd < 0 || open_shard != shard) {
      if (shard_fd >= 0) ::close(shard_fd);
      // Reset before reopening: if reopen_shard throws, neither the next read nor the destructor
      // may use or close the old number again.
      shard_fd = -1;
      shard_fd = gorvel_detail::reopen_shard(shards, shard, path);
      open_shard = shard;
    }
    gorvel_detail::read_exactly(shard_fd, dst, r.data_offsets[0] + at, n, file, r.name);
  }
};

// When the scan throws, the already built state_ is destroyed, and its destructor closes a
// descriptor opened by then.
container::container(const std::string& path) : state_(std::make_unique<state>()) {
  state& s = *state_;
  s.path = path;
  const auto rules = gorvel_detail::header_rules::strict();
  try {
    // Only the name decides: "m.index.json" is scanned as a sharded model, and a path with another
    // ending is opened as a single file.
    if (ends_with(path, ".index.json")) {
      s.sharded = true;
      gorvel_detail::scan_sharded(path, s.shards, gorvel_detail::raise_problem(), rules);
      s.metadata = std::move(s.shards.metadata);
      s.records = std::move(s.shards.records);
      // Leaves the moved-from vector definitely empty, so that the records live in one place only.
      s.shards.records.clear();
      return;
    }
    s.fd = gorvel_detail::open_container(path, s.file_size, gorvel_detail::raise_problem());
    gorvel_detail::read_header(s.fd, s.file_size, path, s.header_length, s.metadata, s.records,
                               gorvel_detail::raise_problem(), rules);
  } catch (const error& e) {
    // A JSON failure's own exception stays inside: the host sees the
    // library's error only.
    throw error(e.kind(), e.what(), e.path(), e.tensor());
  }
}

// Defaulted here, where state is a complete type, because destroying or replacing the unique_ptr
// needs its destructor. A moved-from container has a null state_ and can only be destroyed or
// assigned to.
container::~container() = default;
container::container(container&&) noexcept = default;
container& container::operator=(container&&) noexcept = default;

const std::vector<tensor_metadata>& container::records() const { return state_->records; }

std::vector<std::string> container::names() const {
  std::vector<std::string> names;
  names.reserve(state_->records.size());
  for (const auto& r : state_->records) names.push_back(r.name);
  return names;
}

bool container::contains(const std::string& name) const { return state_->find(name) != nullptr; }

const tensor_metadata& container::record(const std::string& name) const {
  return state_->get(name);
}

const nlohmann::json& container::metadata() const { return state_->metadata; }

// An empty buffer is sized to the tensor, while one with a size must match exactly. A tensor of 0
// bytes leaves an empty buffer untouched.
void container::read(const std::string& name, bytes& dst) const {
  const tensor_metadata& r = state_->get(name);
  const std::string& file = state_->file_of(state_->shard_of(r));
  if (dst.size() == 0) {
    // Sized only once the file is known to hold that many bytes.
    gorvel_detail::require_data_range(
        r, 0, r.byte_size,
        state_->sharded ? state_->shards.shard_stamps[state_->shard_of(r)].size : state_->file_size,
        file);
    if (r.byte_size == 0) return;
    dst.resize(r.byte_size);
  } else if (dst.size() != r.byte_size) {
    throw error(errc::size_mismatch,
                name + " size mismatch: " + std::to_string(r.byte_size) +
                    " != " + std::to_string(dst.size()),
                file, name);
  }
  state_->read(r, 0, dst.data(), r.byte_size);
}

// The size must equal the tensor's byte size; read_range is the way to fetch a part.
void container::read(const std::string& name, void* dst, std::size_t size) const {
  const tensor_metadata& r = state_->get(name);
  if (size != r.byte_size)
    throw error(
        errc::size_mismatch,
        name + " size mismatch: " + std::to_string(r.byte_size) + " != " + std::to_string(size),
        state_->file_of(state_->shard_of(r)), name);
  state_->read(r, 0, dst, size);
}

void container::read_range(const std::string& name, std::uint64_t offset, void* dst,
                           std::size_t n) const {
  state_->read(state_->get(name), offset, dst, n);
}

namespace {

// The descriptors of the shards one bulk read opened, closed when it ends.
struct opened_shards {
  // One entry per shard, -1 until a request needs that shard; empty for a single file.
  std::vector<int> fds;
  ~opened_shards() {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Works in passes: every request is looked up and checked, then every range is compared with its
// file's size, and only then are shards opened and bytes read. A bad request therefore throws
// before a destination is written.
void container::read_many(const std::vector<read_request>& requests, unsigned threads) const {
  const state& s = *state_;
  std::vector<const tensor_metadata*> records;
  records.reserve(requests.size());
  for (const auto& q : requests) {
    const tensor_metadata& r = s.get(q.name);
    const std::string& file = s.file_of(s.shard_of(r));
    if (q.size != r.byte_size)
      throw error(errc::size_mismatch,
                  q.name + " size mismatch: " + std::to_string(r.byte_size) +
                      " != " + std::to_string(q.size),
                  file, q.name);
    if (q.dst == nullptr && q.size != 0)
      throw error(
          errc::invalid_argument,
          "read_many: no destination for the " + std::to_string(q.size) + " bytes of " + q.name,
          file, q.name);
    records.push_back(&r);
  }
  for (const tensor_metadata* r : records) {
    const std::size_t shard = s.shard_of(*r);
    gorvel_detail::require_data_range(*r, 0, r->byte_size,
                                      s.sharded ? s.shards.shard_stamps[shard].size : s.file_size,
                                      s.file_of(shard));
  }
  // Separate from the cached shard_fd, so a bulk read neither takes shard_mutex nor has a
  // descriptor closed under it by a single read.
  opened_shards shards;
  if (s.sharded) shards.fds.assign(s.shards.shard_paths.size(), -1);
  std::vector<gorvel_detail::file_range> ranges;
  ranges.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const tensor_metadata& r = *records[i];
    if (r.byte_size == 0) continue;
    int fd = s.fd;
    const std::size_t shard = s.shard_of(r);
    if (s.sharded) {
      // Each shard is opened at its first non-empty tensor and reused by later requests, so shards
      // without one are not opened.
      if (shards.fds[shard] < 0)
        shards.fds[shard] = gorvel_detail::reopen_shard(s.shards, shard, s.path);
      fd = shards.fds[shard];
    }
    // The range holds pointers to the path and the name, both of which live in the state and
    // outlast the call.
    ranges.push_back(
        {fd, r.data_offsets[0], requests[i].dst, r.byte_size, &s.file_of(shard), &r.name});
  }
  gorvel_detail::read_ranges(ranges, threads);
}

// Checks all requests before resizing a buffer, so a bad one leaves every destination as it was.
// The second pass sizes the empty buffers and passes plain pointers to the other overload.
void container::read_many(const std::vector<buffer_request>& requests, unsigned threads) const {
  const state& s = *state_;
  for (const auto& q : requests) {
    const tensor_metadata& r = s.get(q.name);
    const std::string& file = s.file_of(s.shard_of(r));
    // An empty buffer that fails this test must match like a sized one, so it is accepted only for
    // a tensor of 0 bytes.
    const bool sized_here =
        q.dst.size() == 0 && !q.dst.is_bo_owner() && (q.dst.data() == nullptr || q.dst.is_owner());
    if (!sized_here && q.dst.size() != r.byte_size)
      throw error(errc::size_mismatch,
                  q.name + " size mismatch: " + std::to_string(r.byte_size) +
                      " != " + std::to_string(q.dst.size()),
                  file, q.name);
    const std::size_t shard = s.shard_of(r);
    gorvel_detail::require_data_range(
        r, 0, r.byte_size, s.sharded ? s.shards.shard_stamps[shard].size : s.file_size, file);
  }
  std::vector<read_request> plain;
  plain.reserve(requests.size());
  for (const auto& q : requests) {
    const tensor_metadata& r = s.get(q.name);
    if (q.dst.size() == 0 && r.byte_size != 0) q.dst.resize(r.byte_size);
    // The pointer is taken after the resize, which may have moved the storage.
    plain.push_back({q.name, q.dst.data(), q.dst.size()});
  }
  read_many(plain, threads);
}

const std::string& container::path() const { return state_->path; }

// Empty for a single file.
const std::vector<std::string>& container::shard_files() const {
  return state_->shards.shard_paths;
}

const std::string& container::tensor_file(const std::string& name) const {
  const tensor_metadata& r = state_->get(name);
  return state_->file_of(state_->shard_of(r));
}

std::vector<problem> container::layout_problems() const {
  const state& s = *state_;
  return s.sharded
             ? gorvel_detail::layout_problems(s.records, s.shards.shard_of, s.shards.shard_paths)
             : gorvel_detail::layout_problems(s.records, s.path);
}

std::uint64_t container::file_size() const { return state_->file_size; }

std::uint64_t container::header_length() const { return state_->header_length; }

}  // namespace gorvel
