#pragma once

// Helpers shared by the tests: scratch folders, small container files, typed
// buffers filled from vectors, little-endian decoding, and checks of what an
// exception says.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gorvel/buffer.hpp"
#include "gorvel/error.hpp"

class GORV;

namespace test_support {

// A new, empty folder under the test temporary directory.
std::string fresh_dir();

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// The names in a folder, "." and ".." left out, sorted.
std::vector<std::string> folder_entries(const std::string& dir);

// A container file image: the 8-byte little-endian length of `header`, the
// header, then `data`.
std::string container(const std::string& header, const std::string& data = "");

// The bytes of a little-endian value.
std::string le64(std::uint64_t v);

// The little-endian 64-bit value at byte `at` of `s`.
std::uint64_t read_le64(const std::string& s, std::size_t at = 0);

// A GORV object on an empty model, for the helpers that use no member state.
GORV& scratch_model();

// `b` resized to the elements of `v`, which it then holds.
template <typename T, typename U>
void fill(buffer<T>& b, const std::vector<U>& v) {
  static_assert(sizeof(T) == sizeof(U), "same element width");
  b.resize(v.size());
  std::memcpy(static_cast<void*>(b.data()), v.data(), v.size() * sizeof(U));
}

// `text` as a death-test pattern that matches exactly that text.
std::string regex_literal(const std::string& text);

// The messages of a check's problems, in order.
std::vector<std::string> messages(const std::vector<gorvel::problem>& problems);

// Whether `s` contains `part`, saying what `s` is when it does not.
testing::AssertionResult contains(const std::string& s, const std::string& part);

// Runs `f`, which must throw an `E` whose message contains `text`.
template <typename E, typename F>
void expect_throws_with(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "nothing thrown; expected a message containing: " << text;
  } catch (const E& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

// Lowers the soft limit on the size of a file this process writes to
// `bytes` (a full disk, as the writer sees it) while in scope; a write past it
// fails with EFBIG instead of raising SIGXFSZ.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{bytes, old_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace test_support
