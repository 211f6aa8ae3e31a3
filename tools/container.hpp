#pragma once

// A container file opened through the library's reader, with the parts of it
// the tool looks at: every tensor record, the header length and raw reads of
// byte ranges.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gorvel/safetensors.hpp"

namespace gorvel_tool {

class container : public SafeTensors {
 public:
  explicit container(const std::string& path) : SafeTensors(path) {
    unsigned char prefix[8];
    _read_at(prefix, 0, sizeof prefix, "header length");
    for (int i = 7; i >= 0; --i) header_length_ = (header_length_ << 8) | prefix[i];
  }

  const std::string& path() const { return model_path; }
  std::uint64_t file_size() const { return file_size_; }

  // Bytes of header text after the 8-byte length; the data region starts at
  // 8 + header_length().
  std::uint64_t header_length() const { return header_length_; }
  std::uint64_t data_start() const { return 8 + header_length_; }

  // Every tensor record, in header (name) order. Data offsets are absolute.
  const std::vector<tensor_metadata>& records() const { return tensors; }

  // The record of that name, or null.
  const tensor_metadata* find(const std::string& name) const { return _find(name); }

  // `n` bytes of the tensor `t`, starting `at` bytes into its data. Ends the
  // process with a message when the file is too short.
  void read(void* dst, const tensor_metadata& t, std::uint64_t at, std::size_t n) {
    _read_at(dst, t.data_offsets.at(0) + at, n, t.name);
  }

 private:
  std::uint64_t header_length_ = 0;
};

}  // namespace gorvel_tool
