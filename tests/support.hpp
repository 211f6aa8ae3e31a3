#pragma once

// Helpers shared by the tests: scratch folders and small container files.

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace test_support
