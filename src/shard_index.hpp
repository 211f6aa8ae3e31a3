#pragma once

// The index of a sharded model, "model.safetensors.index.json":
// {"metadata": {...}, "weight_map": {"tensor name": "shard file name", ...}}.
// Its content is untrusted: every shard name must be a plain file name, so
// that nothing outside the model directory is ever opened.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_scan.hpp"

namespace gorvel_detail {

struct shard_index {
  nlohmann::json metadata;          // the index's "metadata" value, or null
  std::vector<std::string> shards;  // the distinct shard file names, sorted
  // Each tensor with the position of its shard in `shards`, sorted by name.
  std::vector<std::pair<std::string, std::size_t>> weight_map;
};

// A name that stays inside its folder: not empty, no '/', no NUL, not "." or
// "..".
bool plain_file_name(const std::string& name);

// Reads and checks the index at `index_path`. Appends one line to `problems`
// for each problem found and returns false when there was any.
bool read_shard_index(const std::string& index_path, shard_index& index,
                      std::vector<std::string>& problems);

// A sharded model as its index and its shards' headers describe it.
struct sharded_model {
  std::vector<std::string> shard_paths;    // the model folder + "/" + each shard name
  std::vector<std::uint64_t> shard_sizes;  // their sizes when their headers were read
  std::vector<tensor_metadata> records;    // every shard's records, sorted by name
  std::vector<std::uint32_t> shard_of;     // for each record, its shard in shard_paths
  nlohmann::json metadata;                 // the "__metadata__" of the first shard
};

// Reads the index at `index_path` and the header of every shard it names,
// opening one shard at a time, and checks that index and shards agree: each
// listed tensor is in the shard it is mapped to, in no other shard, and every
// shard tensor is listed. Problems go to `report`, as the reader's do; after a
// reported problem the model is incomplete.
void scan_sharded(const std::string& index_path, sharded_model& model,
                  const problem_handler& report);

// Every problem that opening the sharded model at `index_path` and loading
// each of its tensors would hit, as check_container gives them for one file.
std::vector<std::string> check_sharded(const std::string& index_path);

}  // namespace gorvel_detail
