#pragma once

// Reader of tensor container files: an 8-byte little-endian header length, a
// JSON header naming every tensor with its dtype, shape and byte range, then
// the tensors' bytes.

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/buffer.hpp"
#include "gorvel/export.hpp"
#include "gorvel/writer.hpp"

// The record of one tensor of a container file.
struct GORVEL_API tensor_metadata {
  std::string name;
  std::vector<size_t> shape;  // outermost first; every 0 read as 1
  std::string dtype;
  std::vector<size_t> data_offsets;  // absolute file positions; entry 0 is where the data begins
  size_t element_count;
  size_t byte_size;
};

class GORVEL_API SafeTensors {
 public:
  SafeTensors();
  explicit SafeTensors(const std::string& path);
  ~SafeTensors();

  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  // Reopens the object on another container file.
  void switch_model(std::string path);

  // Copies the named tensor's bytes into `dst`, sizing an empty `dst`; returns
  // the tensor's dtype.
  std::string load_weights(bytes& dst, std::string name);

  // Copies the named tensor's bytes into `dst` from byte `offset` on; never
  // resizes `dst`. Returns the tensor's dtype.
  std::string load_weights(bytes& dst, std::string name, size_t offset);

  tensor_metadata get_tensor_metadata(std::string name);
  nlohmann::json get_metadata();

  // Writes a container file at `path` holding this file's "__metadata__" and
  // every tensor. The file appears at `path` only once it is complete.
  void write_safetensors(std::string path);

  // As above; `options.durable` flushes the file and its folder to the disk
  // (gorvel/writer.hpp).
  void write_safetensors(std::string path, const gorvel::write_options& options);

 protected:
  std::string model_path;
  std::ifstream file;
  nlohmann::json metadata;
  std::vector<tensor_metadata> tensors;

  void _open_file();
  void _load_tensors();
  size_t _get_data_size(tensor_metadata tensor_meta);

  // The record of that name, or null.
  const tensor_metadata* _find(const std::string& name) const;

  // Reads `n` bytes at absolute file position `offset` into `dst`. Ends the
  // process, naming the tensor, when the file holds fewer bytes there.
  void _read_at(void* dst, size_t offset, size_t n, const std::string& tensor_name);

  // Reads up to `n` bytes at absolute position `offset`; returns how many
  // were read.
  std::streamsize _read_block(void* dst, size_t offset, size_t n);

  // Ends the process, naming the tensor, unless the file holds all of the
  // record's bytes.
  void _check_data_range(const tensor_metadata& record) const;

  // Size of the open file in bytes, measured when it was opened.
  size_t file_size_ = 0;
};
