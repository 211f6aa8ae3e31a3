#include "container_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <unordered_set>
#include <utility>

#include "dtype.hpp"
#include "fail.hpp"
#include "gorvel/safetensors.hpp"

namespace gorvel_detail {

std::string header_text(const nlohmann::json& header) {
  return header.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string padded_header_text(const nlohmann::json& header) {
  std::string text = header_text(header);
  text.append((8 - text.size() % 8) % 8, ' ');  // 8 + size is then a multiple of 8
  return text;
}

nlohmann::json header_json(const nlohmann::json& metadata,
                           const std::vector<tensor_metadata>& records) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.is_null()) header["__metadata__"] = metadata;
  for (const auto& record : records)
    header[record.name] = {
        {"shape", record.shape},
        {"dtype", record.dtype},
        {"data_offsets", record.data_offsets},
    };
  return header;
}

tensor_metadata output_record(const std::string& name, const std::string& dtype,
                              std::vector<std::size_t> shape, std::size_t width,
                              std::uint64_t& offset) {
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

void write_copy(
    const std::string& path, const nlohmann::json& metadata,
    const std::vector<const tensor_metadata*>& records,
    const std::vector<file_identity>& identities,
    const std::function<void(const tensor_metadata&)>& check_range,
    const std::function<void(void*, const tensor_metadata&, std::uint64_t, std::size_t)>& read,
    const gorvel::write_options& options, bool with_reason) {
  std::vector<tensor_metadata> laid;
  laid.reserve(records.size());
  std::uint64_t offset = 0;
  std::size_t largest = 0;
  for (const auto* record : records) {
    laid.push_back({record->name,
                    record->shape,
                    record->dtype,
                    {offset, offset + record->byte_size},
                    record->element_count,
                    record->byte_size});
    offset += record->byte_size;
    largest = std::max(largest, record->byte_size);
  }
  std::string text;
  try {
    text = padded_header_text(header_json(metadata, laid));
  } catch (const nlohmann::json::exception& e) {
    throw gorvel::error(gorvel::errc::format,
                        "Failed to write output file: " + path +
                            ": the header is not valid UTF-8 text: " + e.what(),
                        path);
  }

  // Every tensor's bytes must be in the source before anything is written.
  for (const auto* record : records) check_range(*record);

  staged_file out(path, 8 + text.size() + offset, options, identities);
  if (!out.is_open()) throw out.failure(true, with_reason);
  bool ok = write_header(out.stream(), text);

  // Copy each tensor through one bounded staging buffer; a failed read leaves
  // through here and the staged file goes with `out`.
  constexpr std::size_t staging_bytes = std::size_t{8} << 20;
  std::vector<unsigned char> staging(std::min(largest, staging_bytes));
  for (const auto* record : records) {
    for (std::size_t done = 0; ok && done < record->byte_size;) {
      const std::size_t n = std::min(staging.size(), record->byte_size - done);
      read(staging.data(), *record, done, n);
      ok = write_block(out.stream(), staging.data(), n);
      done += n;
    }
    if (!ok) break;
  }
  if (!ok || !out.commit()) throw out.failure(false, with_reason);
}

bool write_header(std::ostream& out, const std::string& text) {
  const auto n = static_cast<std::uint64_t>(text.size());
  unsigned char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(n >> (8 * i));
  return write_block(out, prefix, sizeof prefix) && write_block(out, text.data(), text.size());
}

bool write_block(std::ostream& out, const void* data, std::size_t n) {
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  return static_cast<bool>(out);
}

std::vector<file_identity> identities_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {file_identity{st.st_dev, st.st_ino}};
}

std::vector<file_identity> identities_of(const std::string& path,
                                         const std::vector<std::string>& shards) {
  std::vector<file_identity> all = identities_of(path);
  for (const auto& shard : shards)
    for (const auto& id : identities_of(shard)) all.push_back(id);
  return all;
}

namespace {

constexpr int max_link_hops = 40;
const char* const not_regular = "not a regular file";
const char* const is_source = "it is the source file being read";

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from `path` to the file they end at. `exists` false
// when nothing is there (a dangling link names what to create). False, with
// errno set, when the path cannot be examined.
bool follow_links(std::string& path, struct stat& st, bool& exists) {
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      exists = false;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return true;
    }
    if (hops == max_link_hops) {
      errno = ELOOP;
      return false;
    }
    std::string link(4096, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), &link[0], link.size());
      if (n < 0) return false;
      if (static_cast<std::size_t>(n) < link.size()) {
        link.resize(static_cast<std::size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    if (link.empty()) {
      errno = ENOENT;
      return false;
    }
    path = link[0] == '/' ? link : folder_of(path) + "/" + link;
  }
}

// A short name for a file of our own in the destination's folder: its length
// does not depend on the destination's.
std::string temporary_name() {
  std::random_device entropy;
  const unsigned long long bits = (static_cast<unsigned long long>(entropy()) << 32) ^
                                  static_cast<unsigned long long>(entropy());
  char name[32];
  std::snprintf(name, sizeof name, ".gorvel-%016llx.tmp", bits);
  return name;
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// A stream buffer over the staged file's descriptor. Blocks larger than its
// buffer go to the file directly; the first failure's errno is kept, and every
// write after it fails.
class staged_file::fd_buffer : public std::streambuf {
 public:
  explicit fd_buffer(int fd) : fd_(fd), space_(std::size_t{1} << 16) { reset(); }

  int error() const { return error_; }
  std::uint64_t written() const { return written_; }

  void fail(int error) {
    if (error_ == 0) error_ = error;
    setp(nullptr, nullptr);
  }

  // The descriptor is closed: every later write fails, with no reason of its
  // own.
  void close_down() {
    closed_ = true;
    setp(nullptr, nullptr);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize count) override {
    if (error_ != 0 || closed_ || count <= 0) return 0;
    const auto n = static_cast<std::size_t>(count);
    if (n > static_cast<std::size_t>(epptr() - pptr())) {
      if (!drain()) return 0;
      if (n >= space_.size()) return put_all(s, n) ? count : 0;
    }
    std::memcpy(pptr(), s, n);
    pbump(static_cast<int>(n));
    return count;
  }

  int sync() override { return drain() ? 0 : -1; }

 public:
  bool put_at(std::uint64_t offset, const char* s, std::size_t n) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      fail(EFBIG);
      return false;
    }
    return drain() && put(s, n, static_cast<off_t>(offset));
  }

 private:
  void reset() { setp(space_.data(), space_.data() + space_.size()); }

  bool drain() {
    if (error_ != 0 || closed_) return false;
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    if (n > 0 && !put_all(pbase(), n)) return false;
    reset();
    return true;
  }

  bool put_all(const char* s, std::size_t n) { return put(s, n, -1); }

  // Writes all `n` bytes at the file's position, or from `at` on when it is
  // not negative.
  bool put(const char* s, std::size_t n, off_t at) {
    while (n > 0) {
      const std::size_t step = std::min(n, std::size_t{1} << 30);
      const ssize_t done = at < 0 ? ::write(fd_, s, step) : ::pwrite(fd_, s, step, at);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        fail(done < 0 ? errno : EIO);
        return false;
      }
      s += done;
      n -= static_cast<std::size_t>(done);
      if (at >= 0) at += done;
      written_ += static_cast<std::uint64_t>(done);
    }
    return true;
  }

  int fd_;
  std::vector<char> space_;
  int error_ = 0;
  bool closed_ = false;
  std::uint64_t written_ = 0;
};

bool staged_file::write_at(std::uint64_t offset, const void* data, std::size_t n) {
  if (!is_open() || !stream_) return false;
  if (!buffer_->put_at(offset, static_cast<const char*>(data), n)) {
    stream_.setstate(std::ios::badbit);
    return false;
  }
  return true;
}

staged_file::staged_file(std::string destination, std::uint64_t final_size,
                         const gorvel::write_options& options, std::vector<file_identity> sources,
                         staging how)
    : destination_(std::move(destination)),
      final_size_(final_size),
      options_(options),
      sources_(std::move(sources)) {
  if (destination_.empty()) {
    refuse("the path is empty");
    return;
  }
  target_ = destination_;
  struct stat st {};
  bool exists = false;
  if (!follow_links(target_, st, exists)) {
    fail_with(errno);
    return;
  }
  folder_ = folder_of(target_);
  name_ = base_of(target_);
  if (name_.empty() || name_ == "." || name_ == "..") {
    refuse(std::strerror(EISDIR));
    return;
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      refuse(std::strerror(EISDIR));
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      refuse(not_regular);
      return;
    }
    for (const auto& source : sources_)
      if (source.device == st.st_dev && source.inode == st.st_ino) {
        refuse(is_source);
        return;
      }
  }

  folder_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) {
    fail_with(errno);
    return;
  }
  // An unnamed file: nothing in the folder until it is linked in at the
  // commit. Linking it needs its /proc/self/fd entry.
  int fd = -1;
  errno = EOPNOTSUPP;
  if (how == staging::unnamed_if_possible)
    fd = ::openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0 && ::access(proc_path(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    fd = -1;
    errno = EOPNOTSUPP;
  }
  if (fd < 0) {
    // EOPNOTSUPP: the file system has no unnamed files; EISDIR or EINVAL:
    // the kernel predates them. Else the folder takes no file at all.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      fail_with(errno);
      discard();
      return;
    }
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
      std::string name = temporary_name();
      // O_EXCL: never write through a file or link that someone else put there.
      fd = ::openat(folder_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        temp_name_ = std::move(name);
        temp_path_ = folder_ + "/" + temp_name_;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (fd < 0) {
      fail_with(errno);
      discard();
      return;
    }
  }
  fd_ = fd;
  buffer_ = std::make_unique<fd_buffer>(fd_);
  // The ofstream's own file buffer stays unused: every write goes through
  // buffer_, which knows why a write failed.
  stream_.std::basic_ios<char>::rdbuf(buffer_.get());

  // Reserving the blocks up front spares the file system the bookkeeping of
  // growing the file write by write, and finds a full disk before any data
  // is written. The file is new: nothing is ever truncated (on ext4, a
  // truncation makes the close wait for the allocation of every block
  // written).
  if (final_size_ > 0) {
    int rc = -1;
    if (final_size_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      errno = EFBIG;
    } else {
      do {
        rc = ::fallocate(fd_, 0, 0, static_cast<off_t>(final_size_));
      } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      const int error = errno;
      fail_with(error);
      explained_ = error == ENOSPC || error == EDQUOT;
      buffer_->fail(error);
      stream_.setstate(std::ios::badbit);
    }
  }
}

staged_file::~staged_file() { discard(); }

std::string staged_file::error() const {
  if (!error_.empty()) return error_;
  if (buffer_ && buffer_->error() != 0) return std::strerror(buffer_->error());
  return "";
}

std::string staged_file::explanation() const { return explained_ ? ": " + error() : ""; }

gorvel::error staged_file::failure(bool opening, bool with_reason) const {
  if (durability_unknown_)
    return gorvel::error(
        gorvel::errc::io,
        "Output file written, its durability unknown: " + destination_ + ": " + error(),
        destination_);
  std::string reason = error();
  if (reason.empty()) reason = "the stream failed";
  return gorvel::error(
      refused_ ? gorvel::errc::invalid_argument : gorvel::errc::io,
      (opening ? "Failed to open output file: " : "Failed to write output file: ") + destination_ +
          (with_reason ? ": " + reason : explanation()),
      destination_);
}

bool staged_file::refuse(const std::string& why) {
  fail_with(why);
  explained_ = true;
  refused_ = true;
  return false;
}

bool staged_file::fail_with(int error) { return fail_with(std::string(std::strerror(error))); }

bool staged_file::fail_with(const std::string& why) {
  if (error_.empty()) error_ = why;
  return false;
}

// The target as it is now: absent, or a regular file that is no source.
bool staged_file::target_is_acceptable() {
  struct stat st {};
  if (::fstatat(folder_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || fail_with(errno);
  if (S_ISDIR(st.st_mode)) return refuse(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse(not_regular);
  for (const auto& source : sources_)
    if (source.device == st.st_dev && source.inode == st.st_ino) return refuse(is_source);
  return true;
}

// Gives the staged file the owner, group and mode of the regular file it is
// to replace, before its data are flushed. An owner the process may not give
// (EPERM) is left as it is; the mode is set afterwards, as a change of owner
// may clear the set-ID bits. Anything but a regular file at the target is
// left to target_is_acceptable.
bool staged_file::keep_owner_and_mode() {
  struct stat replaced {};
  if (::fstatat(folder_fd_, name_.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(replaced.st_mode))
    return true;
  struct stat own {};
  if (::fstat(fd_, &own) != 0) return fail_with(errno);
  if ((own.st_uid != replaced.st_uid || own.st_gid != replaced.st_gid) &&
      ::fchown(fd_, replaced.st_uid, replaced.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) return fail_with(errno);
    // Not the owner: the group alone may still be allowed (one of ours).
    if (own.st_gid != replaced.st_gid) (void)::fchown(fd_, static_cast<uid_t>(-1), replaced.st_gid);
  }
  const mode_t mode = replaced.st_mode & 07777;
  if (::fchmod(fd_, mode) != 0) return fail_with(errno);
  return true;
}

// Gives the staged file the target's name. The unnamed file is linked in
// directly when the name is free (no moment with a second name); onto an
// existing file it is linked under a short temporary name and renamed, as a
// link cannot replace a file.
bool staged_file::make_visible() {
  if (!temp_name_.empty()) {
    if (::renameat(folder_fd_, temp_name_.c_str(), folder_fd_, name_.c_str()) != 0)
      return fail_with(errno);
    temp_name_.clear();
    temp_path_.clear();
    return true;
  }
  const std::string self = proc_path(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return true;
  if (errno != EEXIST) return fail_with(errno);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string name = temporary_name();
    if (::linkat(AT_FDCWD, self.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return fail_with(errno);
    }
    if (::renameat(folder_fd_, name.c_str(), folder_fd_, name_.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(folder_fd_, name.c_str(), 0);
      return fail_with(error);
    }
    return true;
  }
  return fail_with(EEXIST);
}

bool staged_file::flush_data() {
  if (fd_ < 0) return false;
  stream_.flush();
  if (!stream_ || buffer_->error() != 0)
    return buffer_->error() != 0 ? fail_with(buffer_->error()) : fail_with("the stream failed");
  if (::fsync(fd_) != 0) return fail_with(errno);
  data_flushed_ = true;
  return true;
}

bool staged_file::commit() {
  if (fd_ < 0) return false;
  stream_.flush();
  bool ok = true;
  if (!stream_ || buffer_->error() != 0) {
    ok = buffer_->error() != 0 ? fail_with(buffer_->error()) : fail_with("the stream failed");
  } else if (final_size_ > 0 && buffer_->written() != final_size_) {
    ok = fail_with("wrote " + std::to_string(buffer_->written()) + " bytes of the " +
                   std::to_string(final_size_) + " announced");
  } else if (!keep_owner_and_mode()) {
    ok = false;
  } else if (options_.durable && !data_flushed_ && ::fsync(fd_) != 0) {
    ok = fail_with(errno);
  } else {
    ok = target_is_acceptable();
  }
  const bool named = !temp_name_.empty();
  if (ok && named) {
    // Closed before the rename, so that a failure reported at close (as on
    // network file systems) never reaches the destination.
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) ok = fail_with(errno);
  }
  if (!ok || !make_visible()) {
    discard();
    return false;
  }
  // From here on the file is at the target. A failed close of the unnamed
  // file means its data may not all have reached it: it is removed again.
  in_place_ = true;
  if (!named) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      fail_with(errno);
      ::unlinkat(folder_fd_, name_.c_str(), 0);
      in_place_ = false;
      if (options_.durable) ::fsync(folder_fd_);
      discard();
      return false;
    }
  }
  // The file is complete; the older one it replaced is gone. A failed flush
  // of the folder leaves it in place, only its durability unknown.
  if (options_.durable && ::fsync(folder_fd_) != 0) {
    const int error = errno;
    fail_with("the complete file is in place, but flushing its folder to the disk failed: " +
              std::string(std::strerror(error)));
    durability_unknown_ = true;
    ok = false;
  }
  discard();
  return ok;
}

void staged_file::discard() noexcept {
  if (buffer_) buffer_->close_down();
  if (fd_ >= 0) {
    stream_.setstate(std::ios::badbit);
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_name_.empty()) {
    ::unlinkat(folder_fd_, temp_name_.c_str(), 0);
    temp_name_.clear();
    temp_path_.clear();
  }
  if (folder_fd_ >= 0) {
    ::close(folder_fd_);
    folder_fd_ = -1;
  }
}

}  // namespace gorvel_detail

// --- The public writer --------------------------------------------------------

namespace gorvel {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw error(errc::invalid_argument, "container_writer: " + why);
}

// Checks one tensor's dtype and byte size against its shape.
void check_tensor(const container_tensor& t) {
  if (t.name == "__metadata__") refuse("a tensor cannot be named __metadata__");
  const gorvel_detail::dtype_info* type = gorvel_detail::find_dtype(t.dtype);
  if (type == nullptr) refuse("tensor " + t.name + " has an unknown dtype: " + t.dtype);
  std::uint64_t count = 1;
  std::uint64_t bytes = 0;
  bool exact = true;
  for (const std::size_t dim : t.shape)
    if (__builtin_mul_overflow(count, std::max<std::uint64_t>(dim, 1), &count))
      refuse("tensor " + t.name + ": shape " + gorvel_detail::shape_text(t.shape) +
             " overflows 64 bits");
  if (!gorvel_detail::dtype_byte_size(*type, count, bytes, exact))
    refuse("tensor " + t.name + ": shape " + gorvel_detail::shape_text(t.shape) + " of " + t.dtype +
           " overflows 64 bits");
  if (!exact)
    refuse("tensor " + t.name + ": shape " + gorvel_detail::shape_text(t.shape) + " of " + t.dtype +
           " does not fill whole bytes");
  if (bytes != t.byte_size)
    refuse("tensor " + t.name + ": byte size " + std::to_string(t.byte_size) +
           " does not match shape " + gorvel_detail::shape_text(t.shape) + " of " + t.dtype + " (" +
           std::to_string(bytes) + " bytes)");
}

}  // namespace

struct container_writer::state {
  state(std::string destination, std::uint64_t size, std::uint64_t data,
        const write_options& options)
      : path(std::move(destination)), file_size(size), remaining(data), file(path, size, options) {}

  [[noreturn]] void fail_to_write() {
    const error e = file.failure(false, true);
    file.discard();
    throw e;
  }

  std::string path;
  std::uint64_t file_size;
  std::uint64_t remaining;
  bool committed = false;
  gorvel_detail::staged_file file;
};

container_writer::container_writer(std::string path, const nlohmann::json& metadata,
                                   std::vector<container_tensor> tensors,
                                   const write_options& options) {
  std::vector<tensor_metadata> records;
  records.reserve(tensors.size());
  std::unordered_set<std::string> names;
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    check_tensor(t);
    if (!names.insert(t.name).second) refuse("tensor " + t.name + " is listed twice");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, t.byte_size, &end))
      refuse("the tensors' bytes overflow 64 bits");
    records.push_back({t.name, t.shape, t.dtype, {offset, end}, 0, t.byte_size});
    offset = end;
  }
  std::string text;
  try {
    text = gorvel_detail::padded_header_text(gorvel_detail::header_json(metadata, records));
  } catch (const nlohmann::json::exception& e) {
    refuse(std::string("the header is not valid UTF-8 text: ") + e.what());
  }
  std::uint64_t size = 0;
  if (__builtin_add_overflow(offset, 8 + text.size(), &size))
    refuse("the file's size overflows 64 bits");

  state_ = std::make_unique<state>(std::move(path), size, offset, options);
  if (!state_->file.is_open()) throw state_->file.failure(true, true);
  if (!gorvel_detail::write_header(state_->file.stream(), text)) state_->fail_to_write();
}

container_writer::~container_writer() = default;
container_writer::container_writer(container_writer&&) noexcept = default;
container_writer& container_writer::operator=(container_writer&&) noexcept = default;

void container_writer::write(const void* data, std::size_t n) {
  if (!state_ || state_->committed) refuse("already committed");
  if (n > state_->remaining)
    refuse("writing " + std::to_string(n) + " bytes where " + std::to_string(state_->remaining) +
           " of the announced data remain, to " + state_->path);
  if (!gorvel_detail::write_block(state_->file.stream(), data, n)) state_->fail_to_write();
  state_->remaining -= n;
}

void container_writer::commit() {
  if (!state_ || state_->committed) refuse("already committed");
  if (state_->remaining != 0)
    refuse("commit with " + std::to_string(state_->remaining) +
           " bytes of the announced data unwritten, to " + state_->path);
  const bool ok = state_->file.commit();
  // A file in place is committed, whatever the flush of its folder said.
  state_->committed = state_->file.in_place();
  if (!ok) state_->fail_to_write();
}

void container_writer::discard() noexcept {
  if (state_) state_->file.discard();
}

const std::string& container_writer::path() const { return state_->path; }

std::uint64_t container_writer::file_size() const { return state_->file_size; }

std::uint64_t container_writer::remaining() const { return state_->remaining; }

const std::string& container_writer::staged_path() const { return state_->file.temporary_path(); }

}  // namespace gorvel
