#pragma once

// The one exception the library's own API throws, and the same facts as a
// plain value for the checks that report problems instead of throwing.
//
// Every call in namespace gorvel that can fail on what a file holds, on the
// file system or on its arguments throws gorvel::error (or std::bad_alloc when
// memory runs out); its header says which kinds. Nothing in that API ends the
// process or prints.

#include <stdexcept>
#include <string>

#include "gorvel/export.hpp"

namespace gorvel {

// What went wrong, for a host to act on without reading the message.
enum class errc {
  io,      // open, read, write, flush, link or rename failed; the system's reason is in the message
  format,  // a file's bytes break the container or model layout
  not_found,      // a tensor, weight, shard or model file that is not there
  size_mismatch,  // a buffer or tensor size that disagrees
  unsupported,    // a valid file this operation cannot take (unknown dtype, unpackable shape, ...)
  invalid_argument,  // the caller's mistake
  cancelled,         // a progress callback stopped the work
};

// The kind's name as written in messages and JSON: "io", "format",
// "not_found", "size_mismatch", "unsupported", "invalid_argument",
// "cancelled". Never fails.
GORVEL_API const char* errc_name(errc kind) noexcept;

// A failure of a library call. what() is the whole message line, its fixed
// text first and any explanation after it; path() and tensor() name the file
// and the tensor concerned, each empty when there is none. Copying it cannot
// fail beyond memory allocation.
class GORVEL_API error : public std::runtime_error {
 public:
  error(errc kind, const std::string& message, std::string path = {}, std::string tensor = {});

  errc kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& tensor() const noexcept { return tensor_; }

 private:
  errc kind_;
  std::string path_;
  std::string tensor_;
};

// One problem a check found: the facts of the error that the checked call
// would throw for it. A plain value.
struct problem {
  errc kind = errc::format;
  std::string path;
  std::string tensor;
  std::string message;

  // The problem that `e` reports. Never fails beyond memory allocation.
  static problem from(const error& e) { return {e.kind(), e.path(), e.tensor(), e.what()}; }
};

}  // namespace gorvel
