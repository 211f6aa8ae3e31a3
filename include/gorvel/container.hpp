#pragma once

// gorvel::container: a container file (an 8-byte little-endian header length,
// a JSON header naming every tensor with its dtype, shape and byte range, then
// the tensors' bytes), or a sharded model described by its
// "model.safetensors.index.json", opened for reading by a host that must
// survive a bad file.
//
// Failure style: every call below either succeeds or throws gorvel::error
// (<gorvel/error.hpp>) of the kinds its comment names, or std::bad_alloc when
// memory runs out. Nothing here ends the process, prints, or lets an
// exception of the JSON library out. Every byte of the file is untrusted:
// sizes and offsets are checked before anything is allocated or read.
//
// Threads: the calls below may run on several threads at once on one object
// (it is never changed after the constructor). A single file's reads run side
// by side; a sharded model's reads take turns on the descriptor of the shard
// last read. Moving or destroying an object must not overlap any call on it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/buffer.hpp"
#include "gorvel/error.hpp"
#include "gorvel/export.hpp"
#include "gorvel/safetensors.hpp"

namespace gorvel {

// One tensor for container::read_many to read, and where its bytes go.
struct read_request {
  std::string name;
  void* dst = nullptr;
  std::size_t size = 0;  // must be the tensor's byte size
};

// The same into a buffer (bytes, buffer<T>, or a buffer that owns an XRT
// buffer object).
struct buffer_request {
  std::string name;
  bytes& dst;
};

class GORVEL_API container {
 public:
  // Opens the container file at `path`, or, when its name ends in
  // ".index.json" (as "model.safetensors.index.json" does), the sharded model
  // that index describes (every shard it names, in the index's folder). Reads the headers only.
  // Throws gorvel::error:
  // - not_found: the file, or a shard, is not there;
  // - io: it cannot be opened or read (the system's reason in the message),
  //   it is not a regular file;
  // - format: the file is too short for a header length, the header length
  //   reaches past the end of the file, the header is not a JSON object
  //   (the message starts "not a safetensors-layout file: " + path), it nests
  //   too deeply, a tensor entry is ill-typed or its shape, size or offsets
  //   overflow 64 bits; for a sharded model a bad index (beyond 16 MiB,
  //   262144 names in its objects or 65536 shard files, which bounds reading
  //   it, the shards' headers aside, to under 2 seconds and 200 MB; shard
  //   names that leave the folder), a tensor in two shards, one the index
  //   does not list or maps to another shard;
  // - unsupported: a tensor's dtype is not one the library knows.
  // A record whose bytes lie outside the file is not refused here: reading it
  // is.
  explicit container(const std::string& path);

  ~container();
  container(container&&) noexcept;
  container& operator=(container&&) noexcept;
  container(const container&) = delete;
  container& operator=(const container&) = delete;
  // A moved-from object may only be destroyed or assigned to.

  // Every record, in name order (ascending byte-wise), data offsets absolute
  // in the file that holds the tensor. The view lasts as long as the object.
  // Cannot fail.
  const std::vector<tensor_metadata>& records() const;

  // The tensor names, in name order. Fails only for memory.
  std::vector<std::string> names() const;

  // Whether a tensor of that exact name exists. Cannot fail.
  bool contains(const std::string& name) const;

  // The record of that name. Throws not_found when there is none.
  const tensor_metadata& record(const std::string& name) const;

  // The header's "__metadata__" value (for a sharded model, the first
  // shard's), or JSON null. Cannot fail.
  const nlohmann::json& metadata() const;

  // Copies the named tensor's bytes into `dst`: an empty `dst` is sized to
  // the tensor (and stays empty for a tensor of no bytes), a sized one must
  // have exactly the tensor's size. Throws not_found for an unknown name,
  // size_mismatch for a `dst` of another size, format when the file does not
  // hold the tensor's bytes, io when a read fails or a shard was replaced
  // since it was opened; std::runtime_error from bytes::resize may also
  // arrive (allocation).
  void read(const std::string& name, bytes& dst) const;

  // Copies the named tensor's bytes into the `size` bytes at `dst`, which must
  // be the tensor's byte size. Throws as read above (size_mismatch when
  // `size` differs).
  void read(const std::string& name, void* dst, std::size_t size) const;

  // Copies `n` bytes from `offset` bytes into the named tensor's data into
  // `dst`. Throws not_found for an unknown name, invalid_argument for a range
  // outside the tensor, and format and io as read above.
  void read_range(const std::string& name, std::uint64_t offset, void* dst, std::size_t n) const;

  // Reads every requested tensor into its destination, with positional reads
  // on up to `threads` threads (0: as many as the machine has; 1: on the
  // caller's thread, starting none), large tensors split into ranges that
  // the threads share. Every name, size and byte range is checked before any
  // byte is read; every thread is joined before the call returns. Touches no
  // state of the object, so several calls may run at once (a sharded model's
  // shards are opened again for the call). Destinations must not overlap.
  // Throws gorvel::error: not_found for an unknown name, size_mismatch for a
  // `size` other than the tensor's, invalid_argument for a null `dst` with a
  // nonzero size, format when the file does not hold a tensor's bytes (all
  // before reading), io when a read fails or a shard was replaced since it
  // was opened (the first failure; the other threads stop at the range they
  // are reading, and the destinations then hold partial data);
  // std::system_error when a thread cannot be started.
  void read_many(const std::vector<read_request>& requests, unsigned threads) const;

  // The same into buffers: an empty `bytes` (or buffer<T>) is sized to its
  // tensor once every check has passed; a sized one, a view or a buffer that
  // owns an XRT buffer object (its host-visible bytes) must hold exactly the
  // tensor's bytes (size_mismatch otherwise). Throws as above, and
  // std::runtime_error from bytes::resize (allocation).
  void read_many(const std::vector<buffer_request>& requests, unsigned threads) const;

  // The path given to the constructor. Cannot fail.
  const std::string& path() const;

  // The distinct shard files of a sharded model, in name order (names that
  // lead to one file count once); empty for a single file. Cannot fail.
  const std::vector<std::string>& shard_files() const;

  // The file that holds the named tensor: path() or its shard. Throws
  // not_found for an unknown name.
  const std::string& tensor_file(const std::string& name) const;

  // The records whose bytes the header lays out wrongly, each a problem of
  // kind format naming its tensor: a "data_offsets" span that differs from
  // the byte size its dtype and shape give (a dimension of 0 reads as 1, so a
  // tensor with no bytes would read its neighbour's), or bytes that overlap
  // another record's (each shard of a sharded model on its own). The reads
  // above take such records as their size says; a conversion or a
  // quantization refuses them. Fails only for memory.
  std::vector<problem> layout_problems() const;

  // The size of the file, measured when it was opened, and the byte length of
  // its header text; both 0 for a sharded model. Cannot fail.
  std::uint64_t file_size() const;
  std::uint64_t header_length() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace gorvel
