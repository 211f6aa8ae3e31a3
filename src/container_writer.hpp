#pragma once

// The library's one writer of container files: the 8-byte little-endian
// header length, the header text and the data region, written to a temporary
// file beside the destination and renamed into place only once every byte has
// reached the file.

#include <cstddef>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace gorvel_detail {

// The header as it is stored: indent 4, no ASCII escaping, strict UTF-8.
std::string header_text(const nlohmann::json& header);

// Writes the length prefix and the header text. False when the stream failed.
bool write_header(std::ostream& out, const std::string& text);

// Writes `n` bytes. False when the stream failed.
bool write_block(std::ostream& out, const void* data, std::size_t n);

// A file written at a temporary path in the destination's folder. Unless
// `commit` succeeds, the temporary file is removed and the destination is
// left as it was.
class staged_file {
 public:
  explicit staged_file(std::string destination);
  ~staged_file();
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;

  // False when no temporary file could be created beside the destination.
  bool is_open() const { return stream_.is_open(); }
  std::ofstream& stream() { return stream_; }
  const std::string& destination() const { return destination_; }

  // Closes the file and, when every write succeeded, renames it onto the
  // destination. False (temporary file removed) otherwise.
  bool commit();

  // Removes the temporary file.
  void discard();

 private:
  std::string destination_;
  std::string temp_path_;
  std::ofstream stream_;
};

}  // namespace gorvel_detail
