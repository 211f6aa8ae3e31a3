#pragma once

// The tool's one way into container files and model directories: a container
// opened through the library's reader, with its records, sizes and raw byte
// reads; the rule that picks a model directory's file; and the layer count.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/safetensors.hpp"

namespace gorvel_tool {

// A file read by position, from any number of threads at once.
class raw_file {
 public:
  // Throws tool_error (exit status 2) when `path` cannot be opened.
  explicit raw_file(const std::string& path);
  ~raw_file();
  raw_file(const raw_file&) = delete;
  raw_file& operator=(const raw_file&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // `n` bytes from position `at`. Throws tool_error (exit status 2) naming
  // the file and `what` when the range is outside the file or the read fails.
  void read_at(void* dst, std::uint64_t at, std::size_t n, const std::string& what) const;

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class container {
 public:
  // Opens `path` with the library's reader, which ends the process with its
  // own message (exit status 1) when the file is not a valid container.
  explicit container(const std::string& path);
  ~container();
  container(const container&) = delete;
  container& operator=(const container&) = delete;

  const std::string& path() const { return file_.path(); }
  std::uint64_t file_size() const { return file_.size(); }

  // Bytes of header text after the 8-byte length; the data region starts at
  // 8 + header_length().
  std::uint64_t header_length() const { return header_length_; }
  std::uint64_t data_start() const { return 8 + header_length_; }

  // Every tensor record, in header (name) order. Data offsets are absolute;
  // a record without "data_offsets" has none.
  const std::vector<tensor_metadata>& records() const;

  // The record of that name, or null.
  const tensor_metadata* find(const std::string& name) const;

  // The file's "__metadata__" value (null when it has none).
  nlohmann::json metadata() const;

  // `n` bytes from absolute file position `at`. Safe to call from several
  // threads at once. Throws tool_error (exit status 2) naming the file and
  // `what` when the range is outside the file or the read fails.
  void read_at(void* dst, std::uint64_t at, std::size_t n, const std::string& what) const {
    file_.read_at(dst, at, n, what);
  }

  // `n` bytes of the tensor `t`, starting `at` bytes into its data; as
  // read_at, and the range must lie inside the tensor.
  void read(void* dst, const tensor_metadata& t, std::uint64_t at, std::size_t n) const;

 private:
  class reader;
  std::unique_ptr<reader> reader_;
  raw_file file_;
  std::uint64_t header_length_ = 0;
};

// Writes a container file at `path` through the library's writer: the
// header, then the data blocks that `next_block` hands out (it returns false
// when there are no more). The file appears only once it is complete. Throws
// tool_error naming the file when it cannot be created or written.
void write_container(const std::string& path, const nlohmann::json& header,
                     const std::function<bool(const void*& data, std::size_t& n)>& next_block);

// The file that the library's model handle opens for `model_dir`: its
// model.gorv when that is a readable regular file, else its
// model.safetensors.
std::string model_file(const std::string& model_dir);

// The number of decoder layers that the library reads from the container
// file at `path` (the rule the converter uses to list its tensors).
int layer_count(const std::string& path);

}  // namespace gorvel_tool
