#include "shard_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <numeric>

namespace gorvel_detail {

namespace {

// Real indexes of the largest published models hold a few hundred kilobytes.
constexpr std::size_t max_index_bytes = std::size_t{64} << 20;

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// The whole file, or false with the reason in `why`.
bool slurp(const std::string& path, std::string& text, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_index_bytes) {
    why = "it holds " + std::to_string(st.st_size) + " bytes, more than an index may (" +
          std::to_string(max_index_bytes) + ")";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  text.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      why = got < 0 ? std::strerror(errno) : "the file shrank while it was read";
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return true;
}

}  // namespace

bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool read_shard_index(const std::string& index_path, shard_index& index,
                      std::vector<std::string>& problems) {
  const std::size_t problems_before = problems.size();
  const std::string what = "Bad shard index: " + index_path + ": ";

  std::string text;
  std::string why;
  if (!slurp(index_path, text, why)) {
    problems.push_back("Failed to open file: " + index_path + ": " + why);
    return false;
  }

  nlohmann::json doc;
  try {
    // Values nested deeper than any index needs are refused while parsing,
    // before they are built.
    doc = parse_bounded(text);
  } catch (const nested_too_deeply&) {
    problems.push_back(what + "nested deeper than " + std::to_string(max_json_depth) + " levels");
    return false;
  } catch (const nlohmann::json::exception& e) {
    problems.push_back(what + "not a JSON document: " + e.what());
    return false;
  }
  if (!doc.is_object()) {
    problems.push_back(what + "not a JSON object");
    return false;
  }

  const auto meta = doc.find("metadata");
  index.metadata = meta == doc.end() ? nlohmann::json() : *meta;

  const auto map = doc.find("weight_map");
  if (map == doc.end() || !map->is_object()) {
    problems.push_back(what + "no \"weight_map\" object of tensor names and shard files");
    return false;
  }

  std::map<std::string, std::size_t> shard_numbers;
  for (const auto& item : map->items()) {
    if (!item.value().is_string()) {
      problems.push_back(what + "tensor " + item.key() + " maps to " + item.value().dump() +
                         ", not a shard file name");
      continue;
    }
    const auto& shard = item.value().get_ref<const std::string&>();
    if (!plain_file_name(shard)) {
      problems.push_back(what + "tensor " + item.key() + " maps to shard " + quoted(shard) +
                         ", which is not a plain file name inside the model directory");
      continue;
    }
    shard_numbers.emplace(shard, 0);
  }
  if (problems.size() != problems_before) return false;

  index.shards.clear();
  for (auto& entry : shard_numbers) {
    entry.second = index.shards.size();
    index.shards.push_back(entry.first);
  }
  index.weight_map.clear();
  index.weight_map.reserve(map->size());
  // The JSON object keeps its keys sorted, so the map comes out sorted.
  for (const auto& item : map->items())
    index.weight_map.emplace_back(item.key(),
                                  shard_numbers.at(item.value().get_ref<const std::string&>()));
  return true;
}

void scan_sharded(const std::string& index_path, sharded_model& model,
                  const problem_handler& report) {
  model = sharded_model();
  shard_index index;
  std::vector<std::string> problems;
  if (!read_shard_index(index_path, index, problems)) {
    for (auto& p : problems) report({std::move(p), nullptr});
    return;
  }
  const auto slash = index_path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : index_path.substr(0, slash);

  // The first tensor the index maps to each shard, to name in messages.
  std::vector<const std::string*> first_listed(index.shards.size(), nullptr);
  for (const auto& entry : index.weight_map)
    if (first_listed[entry.second] == nullptr) first_listed[entry.second] = &entry.first;

  struct located {
    tensor_metadata record;
    std::uint32_t shard;
  };
  std::vector<located> all;
  bool complete = true;
  for (std::size_t k = 0; k < index.shards.size(); ++k) {
    const std::string path = folder + "/" + index.shards[k];
    model.shard_paths.push_back(path);
    const problem_handler in_shard = [&](header_problem problem) {
      complete = false;
      if (!problem.json_error)
        problem.message += ": a shard of " + index_path + " (it holds " + *first_listed[k] + ")";
      report(std::move(problem));
    };
    std::uint64_t size = 0;
    const int fd = open_container(path, size, in_shard);
    model.shard_sizes.push_back(size);
    if (fd < 0) continue;
    std::uint64_t header_length = 0;
    nlohmann::json metadata;
    std::vector<tensor_metadata> records;
    const problem_handler in_header = [&](header_problem problem) {
      complete = false;
      report(std::move(problem));
    };
    read_header(fd, size, path, header_length, metadata, records, in_header);
    ::close(fd);
    if (k == 0) model.metadata = std::move(metadata);
    for (auto& record : records) all.push_back({std::move(record), static_cast<std::uint32_t>(k)});
  }

  // Shards are read in name order and each shard's records come sorted, so a
  // stable sort by name keeps the shards' order among equal names.
  std::stable_sort(all.begin(), all.end(), [](const located& a, const located& b) {
    return a.record.name < b.record.name;
  });
  auto listed = index.weight_map.begin();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& rec = all[i].record;
    const std::string& shard = index.shards[all[i].shard];
    if (i > 0 && all[i - 1].record.name == rec.name) {
      report({"Tensor in two shards: " + rec.name + " is in " + index.shards[all[i - 1].shard] +
                  " and in " + shard + " (" + index_path + ")",
              nullptr});
      continue;
    }
    while (listed != index.weight_map.end() && listed->first < rec.name) ++listed;
    if (listed == index.weight_map.end() || listed->first != rec.name) {
      report({"Tensor missing from the index: " + rec.name + " is in shard " + shard +
                  " but not listed in " + index_path,
              nullptr});
      continue;
    }
    if (listed->second != all[i].shard) {
      report({"Tensor not in its shard: " + index_path + " maps " + rec.name + " to " +
                  index.shards[listed->second] + ", but shard " + shard + " holds it",
              nullptr});
      continue;
    }
  }
  // Listed tensors that no shard holds (a shard that could not be read has
  // already been reported).
  if (complete) {
    auto held = all.begin();
    for (const auto& entry : index.weight_map) {
      while (held != all.end() && held->record.name < entry.first) ++held;
      if (held == all.end() || held->record.name != entry.first)
        report({"Tensor not in its shard: " + index_path + " maps " + entry.first + " to " +
                    index.shards[entry.second] + ", which does not hold it",
                nullptr});
    }
  }

  model.records.reserve(all.size());
  model.shard_of.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i - 1].record.name == all[i].record.name) continue;
    model.records.push_back(std::move(all[i].record));
    model.shard_of.push_back(all[i].shard);
  }
}

std::vector<std::string> check_sharded(const std::string& index_path) {
  std::vector<std::string> problems;
  sharded_model model;
  scan_sharded(index_path, model,
               [&](header_problem problem) { problems.push_back(std::move(problem.message)); });
  for (std::size_t i = 0; i < model.records.size(); ++i) {
    const std::size_t k = model.shard_of[i];
    std::string problem = data_range_problem(model.records[i], 0, model.records[i].byte_size,
                                             model.shard_sizes[k], model.shard_paths[k]);
    if (!problem.empty()) problems.push_back(std::move(problem));
  }
  return problems;
}

}  // namespace gorvel_detail
