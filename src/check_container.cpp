// gorvel::check_container: the reader's own reading of a header, with every
// problem collected instead of the first one ending the process; and the
// listings built on the same reading.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "container_scan.hpp"
#include "container_writer.hpp"
#include "conversion.hpp"
#include "gorvel/check.hpp"
#include "shard_index.hpp"

namespace {

struct closing {
  int fd;
  ~closing() { ::close(fd); }
};

// The entries of the header that read_header left out, each with the problem
// it reported for it (every such problem names its entry's tensor).
std::vector<gorvel::refused_entry> refused_entries(int fd, const gorvel::container_listing& l,
                                                   const std::vector<gorvel::problem>& problems) {
  std::vector<gorvel::refused_entry> refused;
  if (l.file_size < 8 || problems.empty()) return refused;
  std::string text(
      static_cast<std::size_t>(std::min<std::uint64_t>(l.header_length, l.file_size - 8)), '\0');
  int error = 0;
  text.resize(gorvel_detail::read_fully(fd, text.data(), 8, text.size(), error));
  nlohmann::json header;
  try {
    header = gorvel_detail::parse_bounded(text);
  } catch (...) {
    return refused;  // the header itself is the problem
  }
  if (!header.is_object()) return refused;
  auto accepted = l.records.begin();
  for (const auto& item : header.items()) {
    if (item.key() == "__metadata__" || !item.value().contains("dtype")) continue;
    if (accepted != l.records.end() && accepted->name == item.key()) {
      ++accepted;
      continue;
    }
    gorvel::refused_entry e{item.key(), item.value(), {}};
    for (const auto& p : problems)
      if (p.tensor == e.name) {
        e.problem = p;
        break;
      }
    refused.push_back(std::move(e));
  }
  return refused;
}

gorvel::container_listing read_listing(const std::string& path, bool with_refused,
                                       std::vector<gorvel::problem>* layout = nullptr) {
  gorvel::container_listing l;
  l.path = path;
  std::vector<gorvel::problem> header_problems;
  const gorvel_detail::problem_handler collect = [&](gorvel_detail::header_problem p) {
    header_problems.push_back(gorvel::problem::from(p.error));
  };

  const int fd = gorvel_detail::open_container(path, l.file_size, collect);
  if (fd < 0) {
    l.problems = std::move(header_problems);
    return l;
  }
  const closing guard{fd};
  gorvel_detail::read_header(fd, l.file_size, path, l.header_length, l.metadata, l.records, collect,
                             gorvel_detail::header_rules::strict());
  if (with_refused) l.refused = refused_entries(fd, l, header_problems);
  l.problems = std::move(header_problems);

  // What reading each tensor checks before it reads: the byte range of the
  // whole tensor. A zero-byte tensor is no problem of the file's (the offset
  // overload of load_weights takes it), so only its position is checked.
  for (const auto& record : l.records)
    if (auto problem =
            gorvel_detail::data_range_problem(record, 0, record.byte_size, l.file_size, path))
      l.problems.push_back(gorvel::problem::from(*problem));
  for (auto& p : gorvel_detail::layout_problems(l.records, path))
    (layout != nullptr ? *layout : l.problems).push_back(std::move(p));
  return l;
}

}  // namespace

namespace gorvel_detail {

std::vector<gorvel::problem> check_single(const std::string& path,
                                          std::vector<gorvel::problem>* layout) {
  return read_listing(path, false, layout).problems;
}

}  // namespace gorvel_detail

namespace gorvel {

// A "model.safetensors.index.json" is read like any other path: as a
// container file, which it is not, so its problems are a container's.
std::vector<problem> check_container(const std::string& path) {
  return read_listing(path, false).problems;
}

container_listing list_container(const std::string& path) { return read_listing(path, true); }

namespace {

// The files' problems without their layout problems, which a conversion
// meets after its own refusals: check_model lists them there.
model_listing list_located(const model_location& where) {
  std::vector<problem> layout;
  model_listing m;
  m.location = where;
  switch (m.location.file) {
    case model_file::none:
      m.problems.push_back(
          {errc::not_found, m.location.path, "", gorvel_detail::unopenable_model(m.location)});
      break;
    case model_file::gorv:
    case model_file::safetensors:
      m.files.push_back(read_listing(m.location.path, true, &layout));
      m.problems = m.files.back().problems;
      break;
    case model_file::sharded_index: {
      gorvel_detail::shard_index index;
      std::vector<problem> ignored;  // check_sharded reports them too
      if (gorvel_detail::read_shard_index(m.location.path, index, ignored)) {
        m.index_metadata = index.metadata;
        const std::string folder = gorvel_detail::folder_of(m.location.path);
        // Names that lead to one file are listed once, as the first of them.
        std::vector<gorvel_detail::file_stamp> seen;
        for (const auto& shard : index.shards) {
          const std::string file = folder + "/" + shard;
          struct stat st {};
          if (::stat(file.c_str(), &st) == 0) {
            gorvel_detail::file_stamp stamp;
            stamp.device = static_cast<std::uint64_t>(st.st_dev);
            stamp.inode = static_cast<std::uint64_t>(st.st_ino);
            if (std::any_of(seen.begin(), seen.end(),
                            [&](const gorvel_detail::file_stamp& s) { return s.same_file(stamp); }))
              continue;
            seen.push_back(stamp);
          }
          m.files.push_back(read_listing(file, true, &layout));
        }
      }
      m.problems = gorvel_detail::check_sharded(m.location.path, &layout);
      break;
    }
  }
  return m;
}

}  // namespace

model_listing list_model(const std::string& model_dir) {
  return list_located(locate_model(model_dir));
}

model_listing list_source(const std::string& model_dir) {
  return list_located(locate_source(model_dir));
}

std::uint64_t container_file_size(const nlohmann::json& metadata,
                                  const std::vector<tensor_metadata>& records) {
  std::uint64_t data_end = 0;
  for (const auto& record : records)
    if (record.data_offsets.size() > 1)
      data_end = std::max<std::uint64_t>(data_end, record.data_offsets[1]);
  try {
    return 8 + gorvel_detail::header_text(gorvel_detail::header_json(metadata, records)).size() +
           data_end;
  } catch (const nlohmann::json::exception& e) {
    throw error(errc::invalid_argument,
                std::string("A header cannot hold these names: ") + e.what());
  }
}

}  // namespace gorvel
