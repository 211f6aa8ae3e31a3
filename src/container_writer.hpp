#pragma once

// The library's one writer of container files: the 8-byte little-endian
// header length, the header text and the data region, staged in the
// destination's folder and made to appear under the destination's name only
// once every byte has reached the file. gorvel::container_writer (public,
// gorvel/writer.hpp) is built on staged_file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/error.hpp"
#include "gorvel/writer.hpp"

struct tensor_metadata;

namespace gorvel_detail {
struct file_identity;
}

namespace gorvel_detail {

// The header text of a model.gorv, byte for byte as that file's layout
// fixes it: indent 4, no ASCII escaping, strict UTF-8. Throws
// nlohmann::json::type_error for text that is not valid UTF-8.
std::string header_text(const nlohmann::json& header);

// The header text of every other container file the library writes:
// header_text followed by spaces, so that the data region (8 + the text's
// size) starts at a multiple of 8 and a reader may map each tensor aligned.
// Throws what header_text throws.
std::string padded_header_text(const nlohmann::json& header);

// The one builder of a container header from records: `metadata` as the
// "__metadata__" value unless it is null, then one entry per record, keyed by
// its name, holding its "shape", "dtype" and "data_offsets" as given (a later
// record of a name replaces an earlier one). Only std::bad_alloc escapes.
nlohmann::json header_json(const nlohmann::json& metadata,
                           const std::vector<tensor_metadata>& records);

// The record of an output tensor `name` of `dtype` and `shape`, `width` bytes
// an element, laid at `offset` in the data region; `offset` moves past it.
tensor_metadata output_record(const std::string& name, const std::string& dtype,
                              std::vector<std::size_t> shape, std::size_t width,
                              std::uint64_t& offset);

// Writes a container file at `path`: `metadata` (unless null) and the
// `records`, their bytes laid end to end in the list's order, each read
// through `read`. Every record's range is passed to `check_range` before
// anything is created. Throws gorvel::error: what the two functions throw,
// errc::format for names that are not UTF-8 text, and the staged file's
// failure (with the system's reason always when `with_reason`, else only for
// a refused destination or a full disk).
void write_copy(
    const std::string& path, const nlohmann::json& metadata,
    const std::vector<const tensor_metadata*>& records,
    const std::vector<file_identity>& identities,
    const std::function<void(const tensor_metadata&)>& check_range,
    const std::function<void(void*, const tensor_metadata&, std::uint64_t, std::size_t)>& read,
    const gorvel::write_options& options, bool with_reason);

// Writes the length prefix and the header text. False when the stream failed.
bool write_header(std::ostream& out, const std::string& text);

// Writes `n` bytes. False when the stream failed.
bool write_block(std::ostream& out, const void* data, std::size_t n);

// Which file a path names, links followed: device and inode.
struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The identity of the file at `path`, as a list of none (no such file) or one,
// to pass as staged_file's `sources`.
std::vector<file_identity> identities_of(const std::string& path);

// The identities of the files of a model: `path` and, for a sharded model,
// every shard.
std::vector<file_identity> identities_of(const std::string& path,
                                         const std::vector<std::string>& shards);

// A file staged in the destination's folder. Unless `commit` succeeds, the
// staged file is removed and the destination is left as it was, with one
// exception: once the file has replaced the destination, it is never removed
// again (the older file is gone by then), so a failed flush of the folder
// after the rename leaves the complete file in place (in_place() true).
//
// A file that replaces an existing one takes its mode, and its owner and
// group where the process may set them, as cp leaves a copy.
//
// The constructor never ends the process. It refuses (is_open() false, the
// reason in error()) an empty path, an existing destination that is not a
// regular file, one that is one of `sources`, and a folder where nothing can
// be created. A symbolic link at the destination is followed to its final
// target, which is what gets replaced. The file is unnamed (O_TMPFILE) where
// the file system allows, else a hidden ".gorvel-XXXXXXXXXXXXXXXX.tmp" created
// exclusively; both names are short, whatever the destination's length.
//
// `final_size`, when not 0, is the size of the complete file: the staged file
// is pre-allocated to it (file systems without the call are skipped), and
// commit fails unless exactly that many bytes were written. A pre-allocation
// that fails (a full disk) leaves is_open() true but the stream failed, so the
// caller's first write fails and commit reports the reason; nothing is
// written.
class staged_file {
 public:
  // How the file is staged: unnamed where the file system allows (always, but
  // for the tests of the fallback), or as the hidden named file.
  enum class staging { unnamed_if_possible, named };

  explicit staged_file(std::string destination, std::uint64_t final_size = 0,
                       const gorvel::write_options& options = {},
                       std::vector<file_identity> sources = {},
                       staging how = staging::unnamed_if_possible);
  ~staged_file();
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;

  // False when the destination was refused or nothing could be created.
  bool is_open() const { return fd_ >= 0; }

  // The file's stream. Its writes go straight to the staged file through a
  // buffer that records the system's reason for a failure.
  std::ofstream& stream() { return stream_; }

  const std::string& destination() const { return destination_; }

  // Writes `n` bytes at byte `offset` of the file, once the stream's buffered
  // bytes are out: for a writer that fills several regions of the file side
  // by side. Each byte of the file is still to be written once. False when
  // this or an earlier write failed.
  bool write_at(std::uint64_t offset, const void* data, std::size_t n);

  // The file the commit replaces: the destination, links followed.
  const std::string& target() const { return target_; }

  // The hidden fallback file's path; empty when the file is unnamed.
  const std::string& temporary_path() const { return temp_path_; }

  // Why the constructor refused, a write failed or the commit failed: the
  // system's reason ("No space left on device") or the refusal ("not a
  // regular file"). Empty while nothing failed.
  std::string error() const;

  // For the messages of write_safetensors and convert_model, whose ordinary
  // failures keep their fixed text: ": " + error() for a refusal of the
  // destination and for a full disk found by the pre-allocation, else empty.
  std::string explanation() const;

  // True once a commit made the complete file appear at the target, even if
  // the flush of the folder after it failed.
  bool in_place() const { return in_place_; }

  // The error for a failed open (`opening`) or a failed write or commit:
  // `opening` gives "Failed to open output file: " + destination, else
  // "Failed to write output file: " + destination; then ": " + error() when
  // `with_reason` or explanation() says so. A refused destination is
  // errc::invalid_argument, every other failure errc::io. A commit whose
  // file is in place but whose folder flush failed gives "Output file written,
  // its durability unknown: " + destination + ": " + error(), errc::io.
  gorvel::error failure(bool opening, bool with_reason) const;

  // Flushes the stream and the file's data to the disk ahead of the commit,
  // for a caller that names several files together and wants every flush
  // done before any of them is named; nothing may be written after it, and
  // the commit then does not flush the data again. False, the reason in
  // error(), when that or an earlier write failed; the file stays staged
  // either way.
  bool flush_data();

  // Flushes the stream and, when every write succeeded and the size is the
  // announced one, makes the file appear at the target (durable: flushing the
  // file's data to the disk before and the folder after). False, staged file
  // removed and destination as it was, otherwise; but a failed flush of the
  // folder after the rename leaves the complete file in place (in_place()).
  bool commit();

  // Removes the staged file. Never fails.
  void discard() noexcept;

 private:
  class fd_buffer;

  bool refuse(const std::string& why);
  bool fail_with(int error);
  bool fail_with(const std::string& why);
  bool target_is_acceptable();
  bool keep_owner_and_mode();
  bool make_visible();

  std::string destination_;
  std::string target_;  // the destination, links followed
  std::string folder_;  // the target's folder
  std::string name_;    // the target's name in that folder
  std::uint64_t final_size_;
  gorvel::write_options options_;
  std::vector<file_identity> sources_;
  int folder_fd_ = -1;
  int fd_ = -1;
  std::string temp_path_;  // the fallback file, named; empty when unnamed
  std::string temp_name_;  // its name in the folder
  std::string error_;
  bool explained_ = false;
  bool refused_ = false;
  bool in_place_ = false;
  bool durability_unknown_ = false;
  bool data_flushed_ = false;  // by flush_data
  std::unique_ptr<fd_buffer> buffer_;
  std::ofstream stream_;
};

}  // namespace gorvel_detail
