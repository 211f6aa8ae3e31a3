#pragma once

// The one reading of a container file's header, shared by SafeTensors and
// gorvel::check_container. Every problem found is handed to a handler: the
// reader's handler ends the process (or lets the JSON library's exception go
// on), so the reader stops at the first problem; check_container's handler
// collects the message, and the reading goes on with the next record. Both
// therefore meet the same problems, in the same order, in the same words.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/safetensors.hpp"

namespace gorvel_detail {

// One problem: the line the reader prints before it ends the process, and,
// for the JSON library's parse and type errors, the exception the reader lets
// through to its caller in place of printing.
struct header_problem {
  std::string message;
  std::exception_ptr json_error;
};

using problem_handler = std::function<void(header_problem)>;

// Real headers and indexes nest 3 or 4 levels deep; far deeper ones are
// refused before they are built, since copying or destroying such a value
// recurses once per level.
constexpr std::size_t max_json_depth = 128;

// Thrown by parse_bounded for a text nested deeper than max_json_depth.
struct nested_too_deeply {};

// Parses `text` as the reader does (exceptions on, no comments), throwing
// nested_too_deeply while parsing a value deeper than max_json_depth.
nlohmann::json parse_bounded(const std::string& text);

// The element width of a dtype, or 0 when the name is not in the table.
std::size_t dtype_width(const std::string& dtype);

// Opens `path` for reading when it is a regular file or a symbolic link to
// one, and measures its size. Anything else (a folder, a FIFO, a device) is
// refused without being opened for reading, so nothing blocks. Returns the
// descriptor, or -1 after reporting "Failed to open file: " + path + ": why".
int open_container(const std::string& path, std::uint64_t& file_size,
                   const problem_handler& report);

// Reads the header of the container open on `fd` (`file_size` bytes, named
// `path` in messages): sets `header_length`, then, once the header parses,
// `metadata`, and appends one record per tensor to `records`. A record with a
// problem is reported and left out.
void read_header(int fd, std::uint64_t file_size, const std::string& path,
                 std::uint64_t& header_length, nlohmann::json& metadata,
                 std::vector<tensor_metadata>& records, const problem_handler& report);

// Why a read of `n` bytes from `at` bytes into `record`'s data cannot be made
// in a file of `file_size` bytes (no data offsets, outside the tensor, past
// the end of the file), or empty when it can.
std::string data_range_problem(const tensor_metadata& record, std::uint64_t at, std::uint64_t n,
                               std::uint64_t file_size, const std::string& path);

// Reads up to `n` bytes at absolute position `offset`, retrying interrupted
// and partial reads. Returns how many bytes were read; `error` is the errno
// value of a failed read, or 0 when the file simply ended.
std::size_t read_fully(int fd, void* dst, std::uint64_t offset, std::size_t n, int& error);

// The system's text for an errno value.
std::string system_reason(int error);

}  // namespace gorvel_detail
