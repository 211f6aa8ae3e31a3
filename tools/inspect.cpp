// gorvel inspect: the metadata and tensor table of a container file.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "container.hpp"
#include "fail.hpp"

namespace gorvel_tool {

const char inspect_usage[] =
    "usage: gorvel inspect PATH [--json]\n"
    "\n"
    "Lists the \"__metadata__\" and every tensor (name, dtype, shape, data offsets, bytes) of a\n"
    "container file, with totals. PATH is the file, or a model directory: its model.gorv when\n"
    "that can be read, else its model.safetensors. Tensors are listed in the order of their\n"
    "data; offsets count from the start of the data region, which follows the header.\n"
    "\n"
    "  --json   print the same as one JSON document\n";

namespace {

std::string resolve(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
  const std::string converted = path + "/model.gorv";
  std::ifstream probe(converted, std::ios::in | std::ios::binary);
  return probe.good() ? converted : path + "/model.safetensors";
}

struct row {
  const tensor_metadata* t;
  std::uint64_t begin;  // relative to the data region
  std::uint64_t end;
};

using gorvel_detail::shape_text;

std::string metadata_value(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

int run_inspect(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--json", nullptr, false}});
  if (args.positional.empty()) throw usage_error("missing PATH");
  if (args.positional.size() > 1)
    throw usage_error("unexpected argument '" + args.positional[1] + "'");

  const std::string path = resolve(args.positional[0]);
  require_readable(path);
  container file(path);
  const std::uint64_t data_start = file.data_start();
  std::vector<row> rows;
  for (const auto& t : file.records()) {
    const std::uint64_t begin = t.data_offsets.empty() ? data_start : t.data_offsets[0];
    const std::uint64_t end = t.data_offsets.size() > 1 ? t.data_offsets[1] : begin + t.byte_size;
    rows.push_back({&t, begin - data_start, end - data_start});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const row& a, const row& b) { return a.begin < b.begin; });

  struct total {
    std::uint64_t tensors = 0;
    std::uint64_t bytes = 0;
  };
  std::map<std::string, total> by_dtype;
  total all;
  for (const auto& r : rows) {
    by_dtype[r.t->dtype].tensors += 1;
    by_dtype[r.t->dtype].bytes += r.t->byte_size;
    all.tensors += 1;
    all.bytes += r.t->byte_size;
  }
  const std::uint64_t data_region = file.file_size() - std::min(file.file_size(), data_start);
  const nlohmann::json metadata = file.get_metadata();

  if (args.has("--json")) {
    nlohmann::json doc;
    doc["path"] = file.path();
    doc["file_bytes"] = file.file_size();
    doc["header_bytes"] = file.header_length();
    doc["data_start"] = data_start;
    doc["data_region_bytes"] = data_region;
    doc["metadata"] = metadata;
    doc["tensors"] = nlohmann::json::array();
    for (const auto& r : rows)
      doc["tensors"].push_back({{"name", r.t->name},
                                {"dtype", r.t->dtype},
                                {"shape", r.t->shape},
                                {"data_offsets", {r.begin, r.end}},
                                {"bytes", r.t->byte_size}});
    nlohmann::json dtypes = nlohmann::json::object();
    for (const auto& [dtype, t] : by_dtype)
      dtypes[dtype] = {{"tensors", t.tensors}, {"bytes", t.bytes}};
    doc["totals"] = {{"tensors", all.tensors}, {"bytes", all.bytes}, {"by_dtype", dtypes}};
    std::printf("%s\n", doc.dump(2).c_str());
    return 0;
  }

  std::printf(
      "%s: %llu bytes: 8-byte header length, %llu-byte header, data region of %llu bytes "
      "from byte %llu\n",
      file.path().c_str(), static_cast<unsigned long long>(file.file_size()),
      static_cast<unsigned long long>(file.header_length()),
      static_cast<unsigned long long>(data_region), static_cast<unsigned long long>(data_start));
  if (metadata.is_null()) {
    std::printf("metadata: none\n");
  } else if (metadata.is_object()) {
    std::printf("metadata:\n");
    for (const auto& item : metadata.items())
      std::printf("  %s: %s\n", item.key().c_str(), metadata_value(item.value()).c_str());
  } else {
    std::printf("metadata: %s\n", metadata.dump().c_str());
  }

  int name_w = 4, shape_w = 5, num_w = 5;
  for (const auto& r : rows) {
    name_w = std::max(name_w, static_cast<int>(r.t->name.size()));
    shape_w = std::max(shape_w, static_cast<int>(shape_text(r.t->shape).size()));
    num_w = std::max(num_w, static_cast<int>(std::to_string(r.end).size()));
  }
  std::printf("\n%-*s  %-5s  %-*s  %*s  %*s  %*s\n", name_w, "name", "dtype", shape_w, "shape",
              num_w, "begin", num_w, "end", num_w, "bytes");
  for (const auto& r : rows)
    std::printf("%-*s  %-5s  %-*s  %*llu  %*llu  %*llu\n", name_w, r.t->name.c_str(),
                r.t->dtype.c_str(), shape_w, shape_text(r.t->shape).c_str(), num_w,
                static_cast<unsigned long long>(r.begin), num_w,
                static_cast<unsigned long long>(r.end), num_w,
                static_cast<unsigned long long>(r.t->byte_size));

  std::printf("\ntotals:\n");
  for (const auto& [dtype, t] : by_dtype)
    std::printf("  %-5s  %6llu tensors  %14llu bytes\n", dtype.c_str(),
                static_cast<unsigned long long>(t.tensors),
                static_cast<unsigned long long>(t.bytes));
  std::printf("  %-5s  %6llu tensors  %14llu bytes (%s)\n", "all",
              static_cast<unsigned long long>(all.tensors),
              static_cast<unsigned long long>(all.bytes), format_mb(all.bytes).c_str());
  return 0;
}

}  // namespace gorvel_tool
