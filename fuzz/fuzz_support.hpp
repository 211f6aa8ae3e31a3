#pragma once

// Helpers shared by the fuzz targets: a scratch folder per process, file
// writing, a check that stops the run with a message, and the check of every
// JSON text a target emits.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/check.hpp"
#include "gorvel/error.hpp"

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

// Whether `text` is well-formed UTF-8: every sequence complete, no stray
// continuation byte, no overlong form, no surrogate, nothing above U+10FFFF.
inline bool valid_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t least;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      least = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    std::uint32_t code = c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (s[i + k] & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A JSON text a target emits (a document, a header the library wrote) must
// be valid UTF-8 and parse.
inline void require_json_text(const std::string& text) {
  FUZZ_REQUIRE(valid_utf8(text));
  FUZZ_REQUIRE(nlohmann::json::accept(text));
}

// Problems as a --json document lists them: kind, path, tensor and message,
// with bytes that are not UTF-8 (a path, a header's bytes quoted in a
// message) replaced.
inline nlohmann::json problems_json(const std::vector<gorvel::problem>& problems) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : problems)
    out.push_back({{"kind", gorvel::errc_name(p.kind)},
                   {"path", p.path},
                   {"tensor", p.tensor},
                   {"message", p.message}});
  return out;
}

inline std::string document_text(const nlohmann::json& doc) {
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The header text of a container file the library wrote.
inline std::string header_text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string prefix(8, '\0');
  in.read(prefix.data(), 8);
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(prefix[i]);
  FUZZ_REQUIRE(in && n <= (std::uint64_t{1} << 30));
  std::string text(static_cast<std::size_t>(n), '\0');
  in.read(text.data(), static_cast<std::streamsize>(n));
  FUZZ_REQUIRE(in);
  return text;
}

}  // namespace fuzz_support
