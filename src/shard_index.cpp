#include "shard_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace gorvel_detail {

namespace {

// Real indexes of the largest published models hold a few hundred kilobytes.
constexpr std::size_t max_index_bytes = std::size_t{64} << 20;
constexpr std::size_t max_index_depth = 128;

struct too_deep {};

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
    doc = nlohmann::json::parse(
        text,
        [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (static_cast<std::size_t>(depth) > max_index_depth) throw too_deep{};
          return true;
        },
        true, false);
  } catch (const too_deep&) {
    problems.push_back(what + "nested deeper than " + std::to_string(max_index_depth) + " levels");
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

}  // namespace gorvel_detail
