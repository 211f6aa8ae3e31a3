#pragma once

// Reader of tensor container files: an 8-byte little-endian header length, a
// JSON header naming every tensor with its dtype, shape and byte range, then
// the tensors' bytes.
//
// Failure styles used below:
// - "ends the process": one line on standard error naming the file, the
//   tensor and the numbers involved, then exit status 1; the call does not
//   return. gorvel::container (<gorvel/container.hpp>) is the same reader
//   throwing gorvel::error in place of ending the process, and
//   gorvel::check_container (<gorvel/check.hpp>) tells beforehand, without
//   ending anything, whether a file would get there.
// - "throws": the named exception reaches the caller.

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/buffer.hpp"
#include "gorvel/error.hpp"
#include "gorvel/export.hpp"
#include "gorvel/writer.hpp"

namespace gorvel_detail {
struct sharded_model;
}

// The record of one tensor of a container file. A plain value; copying it
// cannot fail beyond memory allocation.
struct GORVEL_API tensor_metadata {
  std::string name;
  std::vector<size_t> shape;  // outermost first; every 0 read as 1
  std::string dtype;
  std::vector<size_t> data_offsets;  // absolute file positions; entry 0 is where the data begins
  size_t element_count;
  size_t byte_size;
};

// One open container file. Dtypes: "BOOL", "U8", "I8", "F8_E5M2", "F8_E4M3"
// (1 byte per element), "I16", "U16", "F16", "FP16", "BF16" (2), "I32",
// "U32", "F32" (4), "I64", "U64", "F64" (8), and the packed "GORV" (5 bits
// per element, rounded down to whole bytes).
//
// One object serves one thread at a time: its loads share one open file.
// Distinct objects are independent.
class GORVEL_API SafeTensors {
 public:
  // An object on no file: no tensors, null metadata. Cannot fail.
  SafeTensors();

  // Opens the container file at `path` and reads its header. Ends the process
  // when the file is missing or not a regular file (or a link to one), cannot
  // be read, is too short, or holds a record it cannot use (unknown dtype,
  // sizes or offsets that overflow); throws nlohmann::json::parse_error when
  // the header is not JSON and nlohmann::json::type_error when a tensor entry
  // is ill-typed.
  explicit SafeTensors(const std::string& path);

  // Closes the file. Cannot fail.
  ~SafeTensors();

  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  // Reopens the object on another container file; fails as the constructor
  // does (after a JSON exception the object is on the new path with the
  // records read before the failure).
  void switch_model(std::string path);

  // Copies the named tensor's bytes into `dst`, sizing an empty `dst`; returns
  // the tensor's dtype. Ends the process for an unknown name, a sized `dst`
  // of another size, a tensor whose bytes the file does not hold, or a failed
  // read; throws std::runtime_error from bytes::resize (a zero-byte tensor
  // cannot size an empty buffer).
  std::string load_weights(bytes& dst, std::string name);

  // Copies the named tensor's bytes into `dst` from byte `offset` on; never
  // resizes `dst`. Returns the tensor's dtype. Ends the process for an unknown
  // name, an empty `dst`, one too small for offset + the tensor, a tensor
  // whose bytes the file does not hold, or a failed read.
  std::string load_weights(bytes& dst, std::string name, size_t offset);

  // A copy of the named tensor's record, data offsets absolute. Ends the
  // process when no tensor has that name.
  tensor_metadata get_tensor_metadata(std::string name);

  // A copy of the header's "__metadata__" value, or JSON null. Cannot fail.
  nlohmann::json get_metadata();

  // The names of the records, in the records' order (ascending byte-wise).
  // "__metadata__" is never a tensor name. Cannot fail.
  std::vector<std::string> tensor_names() const;

  // Whether a tensor of that exact name exists. Cannot fail.
  bool has_tensor(const std::string& name) const;

  // Every record, in name order, data offsets absolute. The view lasts until
  // the object is switched or destroyed. Cannot fail.
  const std::vector<tensor_metadata>& records() const;

  // The record of that name, or null when there is none. Cannot fail.
  const tensor_metadata* find_tensor(const std::string& name) const;

  // The path of the open file ("" on no file). Cannot fail.
  const std::string& path() const;

  // Size in bytes of the open file, measured when it was opened, and the
  // byte length of its header text (the data region starts at 8 + that).
  // Both 0 on no file and on a sharded model. Cannot fail.
  std::uint64_t file_size() const;
  std::uint64_t header_length() const;

  // Opens the sharded model that the index file at `index_path`
  // ("model.safetensors.index.json": {"metadata": {...}, "weight_map":
  // {"tensor name": "shard file name", ...}}) describes. Every tensor of
  // every shard is listed, in name order; loads read the shard that holds the
  // tensor, opening one shard at a time, so any number of shards needs one
  // file descriptor. get_metadata() gives the first shard's "__metadata__";
  // path() the index. Ends the process, naming the index, the tensor and the
  // shard, when a shard name is not a plain file name inside the index's
  // folder, a shard is missing or unreadable, the index maps a tensor to a
  // shard that does not hold it, a tensor is in two shards or a shard holds a
  // tensor the index does not list; a shard's header fails as the constructor
  // does.
  void switch_sharded(std::string index_path);

  // The shard files of a sharded model, in name order; empty for a single
  // file. Cannot fail.
  const std::vector<std::string>& shard_files() const;

  // The file that holds the named tensor: the open file, or its shard; empty
  // when there is no such tensor. Cannot fail.
  const std::string& tensor_file(const std::string& name) const;

  // Copies `n` bytes from `at` bytes into `record`'s data into `dst`. Ends the
  // process, naming the file, the tensor and the numbers, when the record has
  // no data offsets, the range lies outside the tensor or the file, or the
  // read fails (with the system's reason).
  void read_tensor_bytes(void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n);

  // Writes a container file at `path` holding this file's "__metadata__"
  // value unchanged and every tensor, laid end to end in name order. The file
  // appears at `path` only once it is complete. Ends the process (leaving
  // nothing behind) when a tensor's bytes cannot be read or the output cannot
  // be opened or written.
  void write_safetensors(std::string path);

  // As above; `options.durable` flushes the file and its folder to the disk
  // (gorvel/writer.hpp).
  void write_safetensors(std::string path, const gorvel::write_options& options);

 protected:
  std::string model_path;
  int fd_ = -1;  // the open file, or -1
  nlohmann::json metadata;
  std::vector<tensor_metadata> tensors;

  void _open_file();
  void _load_tensors();
  size_t _get_data_size(tensor_metadata tensor_meta);

  // The first record of that name in the list's order, or null. A scan of
  // `tensors` as it stands, so it finds records that a derived class renamed,
  // appended or reordered.
  const tensor_metadata* _find(const std::string& name) const;

  // Reads `n` bytes at absolute file position `offset` into `dst`, as
  // read_tensor_bytes does for a range named `tensor_name`.
  void _read_at(void* dst, size_t offset, size_t n, const std::string& tensor_name);

  // Reads up to `n` bytes at absolute position `offset`; returns how many
  // were read (fewer when the file ends or a read fails).
  std::streamsize _read_block(void* dst, size_t offset, size_t n);

  // read_tensor_bytes without ending the process: the message it would end
  // with, or empty once the bytes are in `dst`.
  std::string _read_tensor(void* dst, const tensor_metadata& record, std::uint64_t at,
                           std::size_t n);

  // Ends the process, naming the tensor, unless the file holds all of the
  // record's bytes.
  void _check_data_range(const tensor_metadata& record) const;

  // Size of the open file in bytes, measured when it was opened.
  size_t file_size_ = 0;
  // Byte length of the open file's header text.
  std::uint64_t header_length_ = 0;

  // A sharded model: its shard files, the stamps they had when their headers
  // were read, and the shard of each tensor by name; null for a single file.
  std::unique_ptr<gorvel_detail::sharded_model> shards_;
  // The shard open on `fd_`.
  std::size_t open_shard_ = 0;

  // The shard of a record of this model, by name; 0 for a single file.
  std::size_t _shard_for(const tensor_metadata& record) const;
  // Makes `fd_` the descriptor of shard `k`, closing the one open before;
  // throws gorvel::error (io) when the shard is no longer the file whose
  // header was read.
  void _open_shard(std::size_t k);
  // The file and size in which `record`'s data offsets count.
  const std::string& _file_for(std::size_t shard) const;
  std::uint64_t _size_for(std::size_t shard) const;

  // read_tensor_bytes and _check_data_range for derived classes built on the
  // library's own API: they throw gorvel::error (format, invalid_argument or
  // io) in place of ending the process.
  void _read_range(void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n);
  void _require_data_range(const tensor_metadata& record) const;

  // The records whose bytes the header lays out wrongly: a "data_offsets"
  // span that differs from the record's byte size, or bytes that overlap
  // another record's (each shard of a sharded model on its own). The reader
  // opens such files; a conversion must refuse them. Never fails beyond
  // memory allocation.
  std::vector<gorvel::problem> _layout_problems() const;
};
