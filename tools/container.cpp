/*
 * Reads and writes container files for the tool, turning the failures it detects into tool_error
 * with an exit status. A container pairs the library's reader, which supplies the tensor records,
 * with a raw_file that fetches the bytes those records point to by position. Writing goes through
 * a staged file that is committed after the last block. The layer count comes from the library's
 * own model handle, which is lent a temporary directory when it would not pick the given file by
 * itself.
 */
#include "container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli.hpp"
#include "container_writer.hpp"
#include "gorvel/gorvel.hpp"

namespace gorvel_tool {

// The library's reader, with the parts of it that the tool looks at.
class container::reader : public SafeTensors {
 public:
  explicit reader(const std::string& path) : SafeTensors(path) {}
  const std::vector<tensor_metadata>& records() const { return tensors; }
  const tensor_metadata* find(const std::string& name) const { return _find(name); }
  std::uint64_t size() const { return file_size_; }
};

raw_file::raw_file(const std::string& path) : path_(path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test then
  // turns such a path away.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The text is built before close, which may change errno. The close is done by hand because a
    // destructor does not run when its constructor throws.
    const std::string why = fd_ < 0 ? std::strerror(errno) : "not a regular file";
    if (fd_ >= 0) ::close(fd_);
    throw tool_error("cannot read " + path + ": " + why, exit_cannot_run);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

raw_file::~raw_file() { ::close(fd_); }

void raw_file::read_at(void* dst, std::uint64_t at, std::size_t n, const std::string& what) const {
  // Subtracting from size_ avoids the overflow that at + n could hit. In a 100-byte file, 10 bytes
  // at 90 pass (10 > 10 is false) and 11 are refused.
  if (at > size_ || n > size_ - at)
    throw tool_error("cannot read " + what + " in " + path_ + ": bytes " + std::to_string(at) +
                         " to " + std::to_string(at + n) + " lie beyond the end of the file (" +
                         std::to_string(size_) + " bytes)",
                     exit_cannot_run);
  auto* p = static_cast<unsigned char*>(dst);
  while (n != 0) {
    // pread leaves the shared file offset alone, so threads can use one descriptor. It may return
    // fewer bytes than asked, hence the loop; 0 here means the file shrank after size_ was taken.
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      throw tool_error("cannot read " + what + " in " + path_ + " at byte " + std::to_string(at) +
                           ": " + (got < 0 ? std::strerror(errno) : "the file ended early"),
                       exit_cannot_run);
    p += got;
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
}

namespace {

// The reader, with what it throws for a bad file reported as bad input that
// names the file.
SafeTensors* open_reader(const std::string& path, SafeTensors* (*make)(const std::string&)) {
  try {
    return make(path);
  } catch (const nlohmann::json::exception& e) {
    throw tool_error(path + " is not a valid container file: " + e.what(), exit_bad_input);
  }
}

}  // namespace

// reader is private to container, so open_reader deals in the base type; the downcast holds
// because the lambda makes nothing but a reader.
container::container(const std::string& path)
    : reader_(static_cast<reader*>(
          open_reader(path, [](const std::string& p) -> SafeTensors* { return new reader(p); }))),
      file_(path) {
  unsigned char prefix[8];
  read_at(prefix, 0, sizeof prefix, "header length");
  // The length is little-endian, so the walk starts at the most significant byte: hex 10 01
  // followed by zeros gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_length_ = (header_length_ << 8) | prefix[i];
}

// Defined here, where reader is a complete type, as unique_ptr needs in order to delete it.
container::~container() = default;

const std::vector<tensor_metadata>& container::records() const { return reader_->records(); }

const tensor_metadata* container::find(const std::string& name) const {
  return reader_->find(name);
}

nlohmann::json container::metadata() const { return reader_->get_metadata(); }

void container::read(void* dst, const tensor_metadata& t, std::uint64_t at, std::size_t n) const {
  // The first test guards data_offsets[0] below, since a record may have no offsets.
  if (t.data_offsets.size() != 2 || at > t.byte_size || n > t.byte_size - at)
    throw tool_error("cannot read bytes " + std::to_string(at) + " to " + std::to_string(at + n) +
                         " of " + t.name + " in " + path() + ": it holds " +
                         std::to_string(t.byte_size) + " bytes",
                     exit_cannot_run);
  read_at(dst, t.data_offsets[0] + at, n, t.name);
}

void write_container(const std::string& path, const nlohmann::json& header,
                     const std::function<bool(const void*& data, std::size_t& n)>& next_block) {
  gorvel_detail::staged_file out(path);
  if (!out.is_open()) throw tool_error("cannot create " + path, exit_bad_input);
  const auto failed = [&] { return tool_error("failed to write " + path, exit_bad_input); };
  if (!gorvel_detail::write_header(out.stream(), gorvel_detail::header_text(header)))
    throw failed();
  const void* data = nullptr;
  std::size_t n = 0;
  while (next_block(data, n))
    if (!gorvel_detail::write_block(out.stream(), data, n)) throw failed();
  // A throw above skips this commit, which is what puts the file in place.
  if (!out.commit()) throw failed();
}

std::string model_file(const std::string& model_dir) {
  const std::string converted = model_dir + "/model.gorv";
  return readable_file(converted) ? converted : model_dir + "/model.safetensors";
}

namespace {

// The model handle, for its layer count.
int layers_of_directory(const std::string& dir) {
  const GORV model(dir);
  return model.num_layers;
}

}  // namespace

int layer_count(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string dir = file.has_parent_path() ? file.parent_path().string() : ".";
  // With m/model.gorv readable, m/model.safetensors fails this test: the handle would open the
  // other file, so the path goes through the link below.
  if (model_file(dir) == dir + "/" + file.filename().string() &&
      (file.filename() == "model.safetensors" || file.filename() == "model.gorv"))
    return layers_of_directory(dir);
  // The handle opens model directories only: give it one that holds nothing
  // but a link to the file.
  std::string scratch = (std::filesystem::temp_directory_path() / "gorvel-layers-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr)
    throw tool_error("cannot make a temporary folder: " + std::string(std::strerror(errno)),
                     exit_cannot_run);
  std::error_code error;
  // This name serves for a .gorv file too: the scratch folder has no model.gorv, so the handle
  // falls back to model.safetensors.
  const std::string link = scratch + "/model.safetensors";
  // The target is made absolute because a relative one would be resolved from the scratch folder.
  std::filesystem::create_symlink(std::filesystem::absolute(file, error), link, error);
  if (error) {
    std::filesystem::remove_all(scratch, error);
    throw tool_error("cannot link " + path + " into a temporary folder", exit_cannot_run);
  }
  const int layers = layers_of_directory(scratch);
  std::filesystem::remove_all(scratch, error);
  return layers;
}

}  // namespace gorvel_tool
