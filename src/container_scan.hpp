#pragma once

// The one reading of a container file's header, shared by SafeTensors,
// gorvel::container and gorvel::check_container. Every problem found is
// handed to a handler: the readers' handler throws it (raise), so a reader
// stops at the first problem; check_container's handler collects it, and the
// reading goes on with the next record. All of them therefore meet the same
// problems, in the same order, with the same kinds and words.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/error.hpp"
#include "gorvel/safetensors.hpp"

namespace gorvel_detail {

// One problem, and for the JSON library's parse and type errors the exception
// itself, which the original classes let through to their caller.
struct header_problem {
  gorvel::error error;
  std::exception_ptr json_error;
};

using problem_handler = std::function<void(header_problem)>;

// Throws the problem: a json_failure (fail.hpp) when it carries a JSON
// library exception, else its gorvel::error.
[[noreturn]] void raise(header_problem problem);

// The handler of the readers: raise. Usable at any time, also while static
// objects are made or destroyed.
const problem_handler& raise_problem();

// What a reader refuses beyond the original reader's rules. SafeTensors reads
// with the defaults; gorvel::container and the checks are strict.
struct header_rules {
  // A header length that reaches past the end of the file is refused (the
  // original reader reads what is there as NUL padding).
  bool header_within_file = false;
  // A header that is JSON but not an object is refused (the original reader
  // finds no tensors in it).
  bool header_is_object = false;

  static header_rules strict() { return {true, true}; }
};

// Real headers and indexes nest 3 or 4 levels deep; far deeper ones are
// refused before they are built, since copying or destroying such a value
// recurses once per level.
constexpr std::size_t max_json_depth = 128;

// Thrown by parse_bounded for a text nested deeper than max_json_depth.
struct nested_too_deeply {};

// Thrown by parse_bounded for a text holding more object members than it
// allows.
struct too_many_members {};

// Parses `text` as the reader does (exceptions on, no comments), throwing
// nested_too_deeply while parsing a value deeper than max_json_depth, and
// too_many_members once more than `max_members` object keys were read.
nlohmann::json parse_bounded(const std::string& text,
                             std::size_t max_members = static_cast<std::size_t>(-1));

// Which file was opened, and its size and modification time then: a file
// reopened later must still have the same stamp.
struct file_stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;

  bool same_file(const file_stamp& o) const { return device == o.device && inode == o.inode; }
  bool operator==(const file_stamp& o) const {
    return same_file(o) && size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec;
  }
  bool operator!=(const file_stamp& o) const { return !(*this == o); }
};

// Opens `path` for reading when it is a regular file or a symbolic link to
// one, and measures it. Anything else (a folder, a FIFO, a device) is refused
// without being opened for reading, so nothing blocks. Returns the
// descriptor, or -1 after reporting "Failed to open file: " + path + ": why"
// (not_found for a missing file, io otherwise).
int open_container(const std::string& path, file_stamp& stamp, const problem_handler& report);
int open_container(const std::string& path, std::uint64_t& file_size,
                   const problem_handler& report);

// Reads the header of the container open on `fd` (`file_size` bytes, named
// `path` in messages): sets `header_length`, then, once the header parses,
// `metadata`, and appends one record per tensor to `records`. A record with a
// problem is reported (naming its tensor) and left out.
void read_header(int fd, std::uint64_t file_size, const std::string& path,
                 std::uint64_t& header_length, nlohmann::json& metadata,
                 std::vector<tensor_metadata>& records, const problem_handler& report,
                 const header_rules& rules = {});

// Why a read of `n` bytes from `at` bytes into `record`'s data cannot be made
// in a file of `file_size` bytes (no data offsets: format; outside the
// tensor: invalid_argument; past the end of the file: format), or nothing
// when it can.
std::optional<gorvel::error> data_range_problem(const tensor_metadata& record, std::uint64_t at,
                                                std::uint64_t n, std::uint64_t file_size,
                                                const std::string& path);

// Throws the data range problem, if any.
void require_data_range(const tensor_metadata& record, std::uint64_t at, std::uint64_t n,
                        std::uint64_t file_size, const std::string& path);

// Reads `n` bytes at absolute position `offset` of `fd` (named `path`, for
// tensor `tensor`, in messages) into `dst`; throws io naming the numbers and
// the system's reason when fewer bytes could be read.
void read_exactly(int fd, void* dst, std::uint64_t offset, std::size_t n, const std::string& path,
                  const std::string& tensor);

// Reads up to `n` bytes at absolute position `offset`, retrying interrupted
// and partial reads. Returns how many bytes were read; `error` is the errno
// value of a failed read, or 0 when the file simply ended.
std::size_t read_fully(int fd, void* dst, std::uint64_t offset, std::size_t n, int& error);

// The records whose bytes the header lays out wrongly: a "data_offsets" span
// that differs from the byte size the dtype and shape give (a dimension of 0
// is read as 1, so a tensor with no bytes would read its neighbour's), and
// two records whose bytes overlap. The reader opens such files; a conversion
// or a quantization must refuse them. `records` are one file's, offsets
// absolute; `path` names the file. Kind `format`, each naming its tensor.
std::vector<gorvel::problem> layout_problems(const std::vector<tensor_metadata>& records,
                                             const std::string& path);

// The same for a sharded model: each shard's records on their own, since
// offsets count in their own file. `shard_of` gives each record's shard in
// `shard_paths`.
std::vector<gorvel::problem> layout_problems(const std::vector<tensor_metadata>& records,
                                             const std::vector<std::uint32_t>& shard_of,
                                             const std::vector<std::string>& shard_paths);

// Throws the first of layout_problems(records, path), if any.
void require_sound_layout(const std::vector<tensor_metadata>& records, const std::string& path);

// The system's text for an errno value.
std::string system_reason(int error);

}  // namespace gorvel_detail
