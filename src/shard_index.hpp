#pragma once

// The index of a sharded model, "model.safetensors.index.json":
// {"metadata": {...}, "weight_map": {"tensor name": "shard file name", ...}}.
// Its content is untrusted: every shard name must be a plain file name, so
// that nothing outside the model directory is ever opened, and its size is
// bounded (max_index_bytes, max_index_entries), so that reading it takes
// bounded time and memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_scan.hpp"
#include "gorvel/error.hpp"

namespace gorvel_detail {

// Real indexes, even of models with many thousands of tensors, hold at most a
// few megabytes and name a few hundred shards. At these bounds (16 MiB,
// 262144 names in all of its objects, 65536 shard files) reading and checking
// an index, shards' headers aside, takes under 2 seconds and 200 MB (1.7 s
// and 125 MB measured for 65536 shard names of 200 bytes, 1.0 s and 175 MB
// for 262144 tensor names).
constexpr std::size_t max_index_bytes = std::size_t{16} << 20;
constexpr std::size_t max_index_entries = std::size_t{1} << 18;
constexpr std::size_t max_index_shards = std::size_t{1} << 16;

struct shard_index {
  nlohmann::json metadata;          // the index's "metadata" value, or null
  std::vector<std::string> shards;  // the distinct shard file names, sorted
  // Each tensor with the position of its shard in `shards`, sorted by name.
  std::vector<std::pair<std::string, std::size_t>> weight_map;
};

// A name that stays inside its folder: not empty, no '/', no NUL, not "." or
// "..".
bool plain_file_name(const std::string& name);

// The folder of an index path ("." for a bare name).
std::string folder_of(const std::string& index_path);

// Reads and checks the index at `index_path`. Appends each problem found to
// `problems` and returns false when there was any.
bool read_shard_index(const std::string& index_path, shard_index& index,
                      std::vector<gorvel::problem>& problems);

// A sharded model as its index and its shards' headers describe it. Shard
// names that lead to one file (links) are one shard, named by the first of
// them.
struct sharded_model {
  std::vector<std::string> shard_paths;  // each distinct shard file: folder + "/" + name
  std::vector<file_stamp> shard_stamps;  // their stamps when their headers were read
  std::vector<tensor_metadata> records;  // every shard's records, sorted by name
  std::vector<std::uint32_t> shard_of;   // for each record, its shard in shard_paths
  nlohmann::json metadata;               // the "__metadata__" of the first shard
};

// Reads the index at `index_path` and the header of every shard it names,
// opening one shard at a time, and checks that index and shards agree: each
// listed tensor is in the shard it is mapped to, in no other shard, and every
// shard tensor is listed. Problems go to `report`, as the reader's do; after a
// reported problem the model is incomplete. `rules` are the headers' rules.
void scan_sharded(const std::string& index_path, sharded_model& model,
                  const problem_handler& report, const header_rules& rules = {});

// Opens shard `k` of `model` again for reading, refusing (io) a file that is
// no longer the one whose header was read: "Shard changed since it was
// opened: ...".
int reopen_shard(const sharded_model& model, std::size_t k, const std::string& index_path);

// Every problem that opening the sharded model at `index_path` with the
// container reader and loading each of its tensors would hit, as
// check_container gives them for one file, then those of layout_problems;
// these go to `*layout` instead when it is given.
std::vector<gorvel::problem> check_sharded(const std::string& index_path,
                                           std::vector<gorvel::problem>* layout = nullptr);

// check_container(path), its layout problems to `*layout` when it is given.
std::vector<gorvel::problem> check_single(const std::string& path,
                                          std::vector<gorvel::problem>* layout);

}  // namespace gorvel_detail
