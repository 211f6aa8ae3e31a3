/*
 * Turns a shard index and the shard files beside it into one table of tensor records sorted by
 * name, and checks that index and shards agree. The index is parsed first into numbered shard
 * names and a sorted tensor list; then each distinct file's header is read and the merged records
 * are walked against that list. Problems go to the caller's handler, which decides whether the
 * scan goes on. The stamps taken during the scan are kept, and a later reopen compares against
 * them before it hands out a descriptor.
 */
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

using gorvel::errc;

// Dumping as JSON adds quotes and escapes control characters, so an odd name from the index stays
// on one line of the message.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// The whole file, or false with the reason in `why` and its kind in `kind`.
bool slurp(const std::string& path, std::string& text, std::string& why, errc& kind) {
  kind = errc::io;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a part of the path is not a directory, so it counts as a missing file
    // too.
    if (errno == ENOENT || errno == ENOTDIR) kind = errc::not_found;
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  // Checked before the text is allocated, so the size of the file cannot force a huge buffer.
  if (static_cast<std::uint64_t>(st.st_size) > max_index_bytes) {
    kind = errc::format;
    why = "it holds " + std::to_string(st.st_size) + " bytes, more than an index may (" +
          std::to_string(max_index_bytes) + ")";
    return false;
  }
  // Opening a FIFO for reading can block until a writer comes. O_NONBLOCK prevents that if the
  // path is replaced after the stat above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  text.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // One read may return less than was asked for, so the loop goes on from `done`. An interrupted
  // read is tried again, and a read of 0 before the expected size means the file became shorter.
  // Bytes added after the stat are not read.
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

// Owns a descriptor for one scope, so each `continue` and each exception in the shard loop closes
// it. A negative value means there is nothing to close. A copy would close the same descriptor
// twice.
struct closing {
  int fd;
  ~closing() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Keeps each shard inside the folder of the index: "sub/a" and ".." are refused. A NUL byte is
// refused because a C path would end there and name a different file.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// "models/x.json" gives "models" and "x.json" gives ".". "/x.json" gives an empty string, which
// still works because the caller puts a slash before the shard name.
std::string folder_of(const std::string& index_path) {
  const auto slash = index_path.find_last_of('/');
  return slash == std::string::npos ? "." : index_path.substr(0, slash);
}

// Returns false after adding at least one problem to the list, which is appended to and not
// cleared. On failure `index` may already be partly filled and should not be used.
bool read_shard_index(const std::string& index_path, shard_index& index,
                      std::vector<gorvel::problem>& problems) {
  const std::size_t problems_before = problems.size();
  const std::string what = "Bad shard index: " + index_path + ": ";
  const auto bad = [&](const std::string& why, const std::string& tensor = {}) {
    problems.push_back({errc::format, index_path, tensor, what + why});
  };

  std::string text;
  std::string why;
  errc kind = errc::io;
  if (!slurp(index_path, text, why, kind)) {
    problems.push_back({kind, index_path, "", "Failed to open file: " + index_path + ": " + why});
    return false;
  }

  nlohmann::json doc;
  try {
    // Values nested deeper than any index needs, and more entries than any
    // index holds, are refused while parsing, before they are built.
    doc = parse_bounded(text, max_index_entries);
  } catch (const nested_too_deeply&) {
    bad("nested deeper than " + std::to_string(max_json_depth) + " levels");
    return false;
  } catch (const too_many_members&) {
    bad("more than " + std::to_string(max_index_entries) +
        " names in its objects, more than an index may hold");
    return false;
  } catch (const nlohmann::json::exception& e) {
    bad(std::string("not a JSON document: ") + e.what());
    return false;
  }
  if (!doc.is_object()) {
    bad("not a JSON object");
    return false;
  }

  const auto meta = doc.find("metadata");
  // An index without this key is accepted, and its metadata is then a null JSON value.
  index.metadata = meta == doc.end() ? nlohmann::json() : *meta;

  const auto map = doc.find("weight_map");
  if (map == doc.end() || !map->is_object()) {
    bad("no \"weight_map\" object of tensor names and shard files");
    return false;
  }

  // The ordered map drops repeated shard names and sorts them. The 0 stored with each name is a
  // placeholder until all names are known.
  std::map<std::string, std::size_t> shard_numbers;
  for (const auto& item : map->items()) {
    if (!item.value().is_string()) {
      bad("tensor " + item.key() + " maps to " + item.value().dump() + ", not a shard file name",
          item.key());
      continue;
    }
    const auto& shard = item.value().get_ref<const std::string&>();
    if (!plain_file_name(shard)) {
      bad("tensor " + item.key() + " maps to shard " + quoted(shard) +
              ", which is not a plain file name inside the model directory",
          item.key());
      continue;
    }
    shard_numbers.emplace(shard, 0);
  }
  // Bad entries are gathered first, so one pass reports them all. The count is compared with its
  // starting value because the caller's list may already hold problems.
  if (problems.size() != problems_before) return false;
  if (shard_numbers.size() > max_index_shards) {
    bad("names " + std::to_string(shard_numbers.size()) + " shard files, more than an index may (" +
        std::to_string(max_index_shards) + ")");
    return false;
  }

  index.shards.clear();
  // Numbers follow name order, not the order of the tensors: entries mapping to b, a and b give a
  // the number 0 and b the number 1.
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

// A handler that returns lets the scan go on to the next shard, so the model then holds whatever
// could be read. A handler that throws stops it at the first problem. The model is reset at the
// start, so nothing of an earlier scan remains.
void scan_sharded(const std::string& index_path, sharded_model& model,
                  const problem_handler& report, const header_rules& rules) {
  model = sharded_model();
  shard_index index;
  std::vector<gorvel::problem> problems;
  if (!read_shard_index(index_path, index, problems)) {
    for (auto& p : problems) report({gorvel::error(p.kind, p.message, p.path, p.tensor), nullptr});
    return;
  }
  const std::string folder = folder_of(index_path);

  // The first tensor the index maps to each shard name, to name in messages.
  std::vector<const std::string*> first_listed(index.shards.size(), nullptr);
  // The shard names were taken from this same map, so every slot gets a tensor name and the
  // handler below can dereference it.
  for (const auto& entry : index.weight_map)
    if (first_listed[entry.second] == nullptr) first_listed[entry.second] = &entry.first;

  // `shard` is a position in model.shard_paths, counting distinct files. It is not a shard number
  // of the index; file_of translates between the two.
  struct located {
    tensor_metadata record;
    std::uint32_t shard;
  };
  std::vector<located> all;
  // The distinct file of each shard name: names that lead to one file (links,
  // as download caches make) are read once, as the first of them.
  std::vector<std::uint32_t> file_of(index.shards.size(), 0);
  std::vector<std::string> file_names;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> file_by_identity;
  bool complete = true;
  for (std::size_t k = 0; k < index.shards.size(); ++k) {
    const std::string path = folder + "/" + index.shards[k];
    // Any problem marks the scan as incomplete. The text gains the index and one tensor of the
    // shard, so that the reader can tell which model is affected; a problem carrying a JSON
    // exception is passed on as it is.
    const problem_handler in_shard = [&](header_problem problem) {
      complete = false;
      if (!problem.json_error)
        problem.error = gorvel::error(problem.error.kind(),
                                      std::string(problem.error.what()) + ": a shard of " +
                                          index_path + " (it holds " + *first_listed[k] + ")",
                                      problem.error.path(), problem.error.tensor());
      report(std::move(problem));
    };
    file_stamp stamp;
    const closing fd{open_container(path, stamp, in_shard)};
    if (fd.fd < 0) {
      // A shard that cannot be opened still takes a slot, which keeps shard_paths, shard_stamps
      // and file_names in step. It adds no records.
      file_of[k] = static_cast<std::uint32_t>(model.shard_paths.size());
      model.shard_paths.push_back(path);
      model.shard_stamps.push_back(stamp);
      file_names.push_back(index.shards[k]);
      continue;
    }
    const auto shard = static_cast<std::uint32_t>(model.shard_paths.size());
    // emplace leaves an existing entry alone, so a second name for the same device and inode gets
    // the first one's number. Without this, each tensor of a linked shard would be reported as
    // being in two shards.
    const auto known = file_by_identity.emplace(std::make_pair(stamp.device, stamp.inode), shard);
    if (!known.second) {
      file_of[k] = known.first->second;
      continue;
    }
    file_of[k] = shard;
    model.shard_paths.push_back(path);
    model.shard_stamps.push_back(stamp);
    file_names.push_back(index.shards[k]);
    std::uint64_t header_length = 0;
    nlohmann::json metadata;
    std::vector<tensor_metadata> records;
    const problem_handler in_header = [&](header_problem problem) {
      complete = false;
      report(std::move(problem));
    };
    read_header(fd.fd, stamp.size, path, header_length, metadata, records, in_header, rules);
    // The metadata comes from the first shard by name. If that one cannot be opened, the model
    // keeps its default value.
    if (k == 0) model.metadata = std::move(metadata);
    for (auto& record : records) all.push_back({std::move(record), shard});
  }

  // Shards are read in name order and each shard's records come sorted, so a
  // stable sort by name keeps the shards' order among equal names.
  std::stable_sort(all.begin(), all.end(), [](const located& a, const located& b) {
    return a.record.name < b.record.name;
  });
  const auto format = [&](const std::string& message, const std::string& tensor) {
    report({gorvel::error(errc::format, message, index_path, tensor), nullptr});
  };
  // Both lists are sorted by name, so one forward pass matches them and `listed` never has to step
  // back.
  auto listed = index.weight_map.begin();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& rec = all[i].record;
    const std::string& shard = file_names[all[i].shard];
    // Equal names are neighbours after the sort, so comparing with the previous record is enough.
    // Three copies of a tensor give two reports.
    if (i > 0 && all[i - 1].record.name == rec.name) {
      format("Tensor in two shards: " + rec.name + " is in " + file_names[all[i - 1].shard] +
                 " and in " + shard + " (" + index_path + ")",
             rec.name);
      continue;
    }
    while (listed != index.weight_map.end() && listed->first < rec.name) ++listed;
    if (listed == index.weight_map.end() || listed->first != rec.name) {
      format("Tensor missing from the index: " + rec.name + " is in shard " + shard +
                 " but not listed in " + index_path,
             rec.name);
      continue;
    }
    // File numbers are compared, not names, so a tensor mapped to a link passes when the linked
    // file holds it.
    if (file_of[listed->second] != all[i].shard) {
      format("Tensor not in its shard: " + index_path + " maps " + rec.name + " to " +
                 index.shards[listed->second] + ", but shard " + shard + " holds it",
             rec.name);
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
        format("Tensor not in its shard: " + index_path + " maps " + entry.first + " to " +
                   index.shards[entry.second] + ", which does not hold it",
               entry.first);
    }
  }

  // Both vectors grow together, so position i in one belongs to position i in the other. The name
  // order carries over, and lookups by binary search depend on it.
  model.records.reserve(all.size());
  model.shard_of.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i - 1].record.name == all[i].record.name) continue;
    model.records.push_back(std::move(all[i].record));
    model.shard_of.push_back(all[i].shard);
  }
}

// Record offsets come from the header as it was scanned, so a file changed since then could yield
// the wrong bytes. The fresh stamp must equal the stored one. On success the caller owns the
// descriptor; on a mismatch it is closed before the throw.
int reopen_shard(const sharded_model& model, std::size_t k, const std::string& index_path) {
  const std::string& path = model.shard_paths[k];
  file_stamp now;
  const int fd = open_container(path, now, raise_problem());
  const file_stamp& then = model.shard_stamps[k];
  if (now == then) return fd;
  ::close(fd);
  std::string what;
  // The tests run from the broadest change to the narrowest, so the message names the most telling
  // one. A shard that went from 100 to 120 bytes is reported by size, not just as modified.
  if (!now.same_file(then))
    what = "it is another file now";
  else if (now.size != then.size)
    what = "its size was " + std::to_string(then.size) + " bytes, now " + std::to_string(now.size);
  else
    what = "it was modified";
  throw gorvel::error(
      errc::io,
      "Shard changed since it was opened: " + path + " (a shard of " + index_path + "): " + what,
      path);
}

// Collects problems instead of stopping at the first, because its handler only appends. Layout
// problems go to `layout` when the caller passes one, and otherwise join the returned list.
std::vector<gorvel::problem> check_sharded(const std::string& index_path,
                                           std::vector<gorvel::problem>* layout) {
  std::vector<gorvel::problem> problems;
  sharded_model model;
  scan_sharded(
      index_path, model,
      [&](header_problem p) { problems.push_back(gorvel::problem::from(p.error)); },
      header_rules::strict());
  for (std::size_t i = 0; i < model.records.size(); ++i) {
    const std::size_t k = model.shard_of[i];
    // Checks the whole tensor, from 0 to byte_size, against the shard size stamped during the
    // scan, so no file is opened again.
    if (auto problem = data_range_problem(model.records[i], 0, model.records[i].byte_size,
                                          model.shard_stamps[k].size, model.shard_paths[k]))
      problems.push_back(gorvel::problem::from(*problem));
  }
  for (auto& p : layout_problems(model.records, model.shard_of, model.shard_paths))
    (layout != nullptr ? *layout : problems).push_back(std::move(p));
  return problems;
}

}  // namespace gorvel_detail
