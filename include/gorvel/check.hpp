#pragma once

// Checks that a host can run before it opens a file or a model directory:
// they report what opening, loading or converting would refuse, and never end
// the process. The listings below show what such a file or directory holds,
// damaged or not, for tools that display it. Every call here keeps no state
// and may run on any thread, also several at once.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/error.hpp"
#include "gorvel/export.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/safetensors.hpp"

namespace gorvel {

// Every problem that opening the container file at `path` with
// gorvel::container (or SafeTensors) and reading each of its tensors would
// hit, each with the kind, file, tensor and message of the error the reader
// throws for it; and the records whose bytes the header lays out wrongly (a
// "data_offsets" span that differs from the tensor's size, overlapping
// tensors), which the reader opens but a conversion or a quantization
// refuses. Empty when the file opens and every tensor reads. Reads the
// header and checks byte ranges; reads no tensor data. Never ends the process
// and throws nothing for what the file holds (only the machine's own failures,
// such as std::bad_alloc, escape).
GORVEL_API std::vector<problem> check_container(const std::string& path);

// The same for a model directory (as GORV opens it), plus, for a source model,
// every problem that GORV::convert_model would refuse before writing, each
// naming what was expected and what was found, in the order a conversion
// meets them: the files' problems (the check stops there when there are
// any), the conversion's refusals, then the records laid out wrongly. Empty
// when the model opens and, for a source model, converts. Same guarantees as
// check_container.
GORVEL_API std::vector<problem> check_model(const std::string& model_dir);

// A tensor entry of a header that the reader refuses (an unknown dtype:
// kind unsupported; an ill-typed entry, a shape or size that overflows: kind
// format): its name, the entry as the header holds it, and the reader's
// problem with it.
struct refused_entry {
  std::string name;
  nlohmann::json entry;
  gorvel::problem problem;
};

// A container file's header as the reader reads it, with every problem
// collected instead of the first one ending the process.
struct container_listing {
  std::string path;
  std::uint64_t file_size = 0;      // 0 when the file cannot be opened
  std::uint64_t header_length = 0;  // the length prefix; 0 when it cannot be read
  nlohmann::json metadata;          // the "__metadata__" value, or null
  // The entries the reader accepts, in name order, data offsets absolute (as
  // SafeTensors::records gives them).
  std::vector<tensor_metadata> records;
  // The entries it refuses, in name order.
  std::vector<refused_entry> refused;
  // Every problem, as check_container(path) gives them.
  std::vector<problem> problems;
};

// Lists the container file at `path`: what SafeTensors(path) would read, and
// also what would make it end the process. Reads the header only. Same
// guarantees as check_container.
GORVEL_API container_listing list_container(const std::string& path);

// A model directory listed as GORV(model_dir) would open it.
struct model_listing {
  model_location location;  // the file locate_model(model_dir) picks
  // For a sharded model, the index's "metadata" value (null when it has
  // none); null otherwise.
  nlohmann::json index_metadata;
  // The single file, or every shard file the index names, in name order,
  // names that lead to one file listed once (empty when the directory holds
  // no model or the index cannot be read).
  std::vector<container_listing> files;
  // Every problem of the files: check_container of the single file, or for a
  // sharded model those of the index, of each shard and of their agreement;
  // the directory's own problem when it holds no model. Conversion refusals,
  // and records laid out wrongly (which a conversion meets after its own
  // refusals), are check_model's, not listed here (nor in `files`).
  std::vector<problem> problems;
};

// Lists the model directory `model_dir`. Same guarantees as check_container.
GORVEL_API model_listing list_model(const std::string& model_dir);

// The same for the directory's source model, as locate_source finds it and
// GORV(model_dir, gorvel::source_model) opens it: a "model.gorv" beside it is
// passed over.
GORVEL_API model_listing list_source(const std::string& model_dir);

// The size in bytes of the model.gorv that GORV::convert_model writes for a
// header holding `metadata` as its "__metadata__" value (none when null) and
// `records`, whose data offsets count from the start of the data region, as
// GORV::conversion_plan gives them: 8 + the header text + the end of the
// last record's data. The library's other container files (write_safetensors,
// container_writer, quantize_model, import_model, dequantize_model) pad their
// header with spaces so that the data region starts at a multiple of 8: 8 +
// the header text rounded up to a multiple of 8, + the data. Throws
// gorvel::error (invalid_argument) when a name or metadata text is not valid
// UTF-8; nothing else but std::bad_alloc.
GORVEL_API std::uint64_t container_file_size(const nlohmann::json& metadata,
                                             const std::vector<tensor_metadata>& records);

}  // namespace gorvel
