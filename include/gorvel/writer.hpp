#pragma once

// Writing tensor container files: the 8-byte little-endian header length, the
// JSON header, then the tensors' bytes end to end.
//
// Every file this library writes is staged: its bytes go to an unnamed file in
// the destination's folder (or, where the file system cannot make unnamed
// files, to a hidden temporary file there, ".gorvel-" followed by 16 hex
// digits and ".tmp"), which appears under the destination's name only once it
// is complete. A failed or interrupted write leaves the destination as it was
// (a process killed while an unnamed file is staged leaves nothing; one killed
// while the hidden fallback file is staged leaves that file, see
// `container_writer::staged_path`). An unnamed file replacing an existing one
// is linked under such a hidden name for the instant before its rename, as a
// link cannot replace a file.
//
// The destination:
// - an existing destination must be a regular file; a folder, FIFO, device or
//   socket there is refused, and so is an empty path;
// - a symbolic link is written through: the file is staged beside the link's
//   final target and renamed onto that target (a dangling link creates it);
// - the file the data is read from is never the destination (same device and
//   inode, whatever the name or link).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/export.hpp"

namespace gorvel {

// How a file is committed.
struct write_options {
  // False: the file is renamed into place once written, as `cp` leaves a copy:
  // fast, but after a power cut or a kernel crash shortly after the call the
  // file may be missing or hold zeros. True: the file's data are flushed to
  // the disk before the rename and the folder after it, so that once the call
  // returns the new file is there with its bytes whatever happens next. A
  // failed flush of the file is a write failure; a failed flush of the folder
  // leaves the complete file in place and is reported as such.
  bool durable = false;
};

// One tensor of a container file, as the header records it.
struct container_tensor {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;  // outermost first
  std::size_t byte_size = 0;       // bytes of data the writer will be given
};

// Writes one container file from bytes given in order.
//
//   gorvel::container_writer out(path, {{"format", "pt"}}, tensors);
//   for (...) out.write(data, n);   // every tensor's bytes, in the list's order
//   out.commit();                   // now the file is at `path`
//
// The header is a JSON object, stored with an indent of 4, non-ASCII text as
// UTF-8: its keys ("__metadata__" and the tensors' names) come out sorted, as
// in every file this library writes. It is followed by spaces up to the next
// multiple of 8 bytes of the file, so that the data region (and every tensor
// whose offset is a multiple of 8) starts aligned, as in every container file
// this library writes but model.gorv, whose header is fixed byte for byte.
// The data region holds the tensors in the order of the list (data_offsets
// laid end to end in that order), whatever the order of their names.
//
// Failure style: every failure throws gorvel::error (<gorvel/error.hpp>);
// nothing ends the process or prints.
// - errc::invalid_argument, from the constructor before anything is created:
//   a tensor named "__metadata__", a name given twice or not valid UTF-8; a
//   dtype outside BOOL, U8, I8, F8_E5M2, F8_E4M3 (1 byte), I16, U16, F16,
//   FP16, BF16 (2), I32, U32, F32 (4), I64, U64, F64 (8) and GORV (5 bytes per
//   8 elements); a byte size other than the shape's element count (a
//   dimension of 0 counts as 1, as the reader reads it) times the dtype's
//   width; text in `metadata` that is not valid UTF-8. Also a destination
//   refused as described above ("Failed to open output file: PATH: REASON",
//   path() the destination).
// - errc::io, "Failed to open output file: PATH: REASON": a destination that
//   cannot be created, REASON the system's.
// - errc::io, "Failed to write output file: PATH: REASON": a failed write,
//   pre-allocation (a full disk is found before any data is written), flush,
//   link or rename, the staged file removed first.
// - errc::io, "Output file written, its durability unknown: PATH: REASON":
//   with write_options::durable, the flush of the folder after the rename
//   failed. The complete file stays in place (the file it replaced is gone by
//   then) and the writer counts as committed.
// - errc::invalid_argument: `write` beyond the announced bytes (nothing of
//   that block is written), `commit` before every announced byte was written,
//   and `write` or `commit` after a commit. The writer stays uncommitted, and
//   its destruction removes the staged file.
// A file that replaces an existing one keeps that file's mode, and its owner
// and group where the process may set them, as cp leaves a copy.
class GORVEL_API container_writer {
 public:
  // Checks the arguments, creates the staged file beside the destination
  // `path`, pre-allocates it to its final size and writes the header.
  // `metadata` is stored as the header's "__metadata__" value unless it is
  // null.
  container_writer(std::string path, const nlohmann::json& metadata,
                   std::vector<container_tensor> tensors, const write_options& options = {});

  // Removes the staged file unless `commit` succeeded.
  ~container_writer();

  // A moved-from writer may only be destroyed or assigned to.
  container_writer(container_writer&&) noexcept;
  container_writer& operator=(container_writer&&) noexcept;
  container_writer(const container_writer&) = delete;
  container_writer& operator=(const container_writer&) = delete;

  // Appends `n` bytes of tensor data.
  void write(const void* data, std::size_t n);

  // Makes the complete file appear at the destination.
  void commit();

  // Removes the staged file; the destination stays as it was. Never fails.
  void discard() noexcept;

  // The path given to the constructor.
  const std::string& path() const;

  // The size of the complete file: 8 + header + data.
  std::uint64_t file_size() const;

  // Data bytes announced but not yet written.
  std::uint64_t remaining() const;

  // The staged file's name when it is the hidden fallback file, empty when it
  // is unnamed (or after commit or discard). A host program that ends on a
  // signal without unwinding can unlink this path from its handler; an
  // unnamed file vanishes with the process by itself.
  const std::string& staged_path() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

class container;

// Writes a container file at `path` holding `source`'s "__metadata__" value
// unchanged and every tensor, laid end to end in name order: the copy that
// SafeTensors::write_safetensors makes, with this library's failure style.
// The file is staged and appears at `path` only once complete; the
// destination rules above apply (the source's own files are refused).
// Throws gorvel::error before anything is created when a tensor's bytes lie
// outside its file (errc::format), and for a refused destination
// (errc::invalid_argument) or one that cannot be created (errc::io, "Failed
// to open output file: PATH: REASON"); afterwards a failed read (errc::io or
// errc::format, from gorvel::container) or write (errc::io, "Failed to write
// output file: PATH: REASON") leaves the destination as it was. With
// `options.durable`, a failed flush of the folder after the rename is
// errc::io, "Output file written, its durability unknown: ...", the complete
// file in place.
GORVEL_API void write_safetensors(container& source, const std::string& path,
                                  const write_options& options = {});

}  // namespace gorvel
