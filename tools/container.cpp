#include "container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.hpp"

namespace gorvel_tool {

raw_file::raw_file(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = fd_ < 0 ? std::strerror(errno) : "not a regular file";
    if (fd_ >= 0) ::close(fd_);
    throw tool_error("cannot read " + path + ": " + why, exit_cannot_run);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

raw_file::~raw_file() { ::close(fd_); }

void raw_file::read_at(void* dst, std::uint64_t at, std::size_t n, const std::string& what) const {
  if (at > size_ || n > size_ - at)
    throw tool_error("cannot read " + what + " in " + path_ + ": bytes " + std::to_string(at) +
                         " to " + std::to_string(at + n) + " lie beyond the end of the file (" +
                         std::to_string(size_) + " bytes)",
                     exit_cannot_run);
  auto* p = static_cast<unsigned char*>(dst);
  while (n != 0) {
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

}  // namespace gorvel_tool
