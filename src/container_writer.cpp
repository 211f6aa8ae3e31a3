#include "container_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace gorvel_detail {

std::string header_text(const nlohmann::json& header) {
  return header.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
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

namespace {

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

}  // namespace

staged_file::staged_file(std::string destination) : destination_(std::move(destination)) {
  std::random_device entropy;
  const std::string stem =
      folder_of(destination_) + "/." + base_of(destination_) + ".tmp-" + std::to_string(getpid());
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(entropy()));
    std::string candidate = stem + suffix;
    // O_EXCL: never write through a file or link that someone else put there.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    ::close(fd);
    temp_path_ = std::move(candidate);
    // Opened without truncation: on ext4, truncating a file makes its close
    // wait for the allocation of every block written, which would cost a
    // large conversion more than its writes. The file is new and empty.
    stream_.open(temp_path_, std::ios::in | std::ios::out | std::ios::binary);
    if (!stream_.is_open()) discard();
    return;
  }
}

staged_file::~staged_file() { discard(); }

bool staged_file::commit() {
  if (temp_path_.empty()) return false;
  stream_.flush();
  const bool written = static_cast<bool>(stream_);
  stream_.close();
  if (!written || stream_.fail() || ::rename(temp_path_.c_str(), destination_.c_str()) != 0) {
    discard();
    return false;
  }
  temp_path_.clear();
  return true;
}

void staged_file::discard() {
  if (stream_.is_open()) stream_.close();
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

}  // namespace gorvel_detail
