#pragma once

// Helpers shared by the fuzz targets: a scratch folder per process, file
// writing, and a check that stops the run with a message.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

// A property the target asserts; a broken one is a finding.
#define FUZZ_REQUIRE(cond)                                          \
  do {                                                              \
    if (!(cond)) ::fuzz_support::broken(#cond, __FILE__, __LINE__); \
  } while (0)

namespace fuzz_support {

[[noreturn]] inline void broken(const char* cond, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, cond);
  std::fflush(stderr);
  std::abort();
}

// A folder of this process's own under $TMPDIR (or /tmp), removed at exit.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/gorvel-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    // Removed by this process only, not by a child that exits.
    static std::string removed_at_exit;
    static pid_t owner;
    removed_at_exit = pattern;
    owner = ::getpid();
    std::atexit([] {
      if (::getpid() != owner) return;
      std::error_code ignored;
      std::filesystem::remove_all(removed_at_exit, ignored);
    });
    return pattern;
  }();
  return dir;
}

// An empty folder `name` inside the scratch folder, emptied if it was there.
inline std::string fresh_subdir(const std::string& name) {
  const std::string dir = scratch_dir() + "/" + name;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directory(dir);
  return dir;
}

inline void write_file(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

inline void write_file(const std::string& path, const std::string& content) {
  write_file(path, content.data(), content.size());
}

// A container file image: the 8-byte little-endian header length, the
// header text, then `data`.
inline std::string container_image(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + header + data;
}

}  // namespace fuzz_support
