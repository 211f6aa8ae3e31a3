#pragma once

// The tool's own reader of a converted model file, for gorvel verify: bytes by
// position from any number of threads at once, apart from the library's
// reader, so that verify checks the file the way a different program would.

#include <cstddef>
#include <cstdint>
#include <string>

namespace gorvel_tool {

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

}  // namespace gorvel_tool
