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

}  // namespace gorvel_detail
