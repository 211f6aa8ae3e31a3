// gorvel inspect: the metadata and tensor table of a container file.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "container.hpp"

namespace gorvel_tool {

const char inspect_usage[] =
    "usage: gorvel inspect PATH [--json]\n"
    "\n"
    "Lists the \"__metadata__\" and every tensor (name, dtype, shape, data\n"
    "offsets, bytes) of a container file, with totals. PATH is the file, or a\n"
    "model directory: its model.gorv when that can be read, else its\n"
    "model.safetensors. Tensors are listed in the order of their data; offsets\n"
    "count from the start of the data region, which follows the header.\n"
    "\n"
    "  --json   print the same as one JSON document\n"
    "\n"
    "Exit status: 0 listed; 1 the file cannot be read or is not a valid\n"
    "container; 2 bad usage.\n";

namespace {

// One tensor, with its data range relative to the data region.
struct row {
  const tensor_metadata* t;
  std::uint64_t begin;
  std::uint64_t end;
};

struct total {
  std::uint64_t tensors = 0;
  std::uint64_t bytes = 0;
};

// What inspect shows of one file.
struct listing {
  std::vector<row> rows;  // in data order
  std::map<std::string, total> by_dtype;
  total all;
  std::uint64_t data_region = 0;
  nlohmann::json metadata;
};

// A directory stands for the file that the model handle opens in it.
std::string resolve(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
  return model_file(path);
}

std::string metadata_value(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

listing list_file(const container& file) {
  listing l;
  const std::uint64_t data_start = file.data_start();
  for (const auto& t : file.records()) {
    const std::uint64_t begin = t.data_offsets.empty() ? data_start : t.data_offsets[0];
    const std::uint64_t end = t.data_offsets.size() > 1 ? t.data_offsets[1] : begin + t.byte_size;
    l.rows.push_back({&t, begin - std::min(begin, data_start), end - std::min(end, data_start)});
  }
  std::stable_sort(l.rows.begin(), l.rows.end(),
                   [](const row& a, const row& b) { return a.begin < b.begin; });
  for (const auto& r : l.rows) {
    l.by_dtype[r.t->dtype].tensors += 1;
    l.by_dtype[r.t->dtype].bytes += r.t->byte_size;
    l.all.tensors += 1;
    l.all.bytes += r.t->byte_size;
  }
  l.data_region = file.file_size() - std::min(file.file_size(), data_start);
  l.metadata = file.metadata();
  return l;
}

void print_json(const container& file, const listing& l) {
  nlohmann::json doc;
  doc["schema_version"] = json_schema_version;
  doc["command"] = "inspect";
  doc["path"] = file.path();
  doc["file_bytes"] = file.file_size();
  doc["header_bytes"] = file.header_length();
  doc["data_start"] = file.data_start();
  doc["data_region_bytes"] = l.data_region;
  doc["metadata"] = l.metadata;
  doc["tensors"] = nlohmann::json::array();
  for (const auto& r : l.rows)
    doc["tensors"].push_back({{"name", r.t->name},
                              {"dtype", r.t->dtype},
                              {"shape", r.t->shape},
                              {"data_offsets", {r.begin, r.end}},
                              {"bytes", r.t->byte_size}});
  nlohmann::json dtypes = nlohmann::json::object();
  for (const auto& [dtype, t] : l.by_dtype)
    dtypes[dtype] = {{"tensors", t.tensors}, {"bytes", t.bytes}};
  doc["totals"] = {{"tensors", l.all.tensors}, {"bytes", l.all.bytes}, {"by_dtype", dtypes}};
  std::printf("%s\n", doc.dump(2).c_str());
}

void print_summary(const container& file, const listing& l) {
  std::printf(
      "%s: %llu bytes: 8-byte header length, %llu-byte header, data region of %llu bytes "
      "from byte %llu\n",
      file.path().c_str(), static_cast<unsigned long long>(file.file_size()),
      static_cast<unsigned long long>(file.header_length()),
      static_cast<unsigned long long>(l.data_region),
      static_cast<unsigned long long>(file.data_start()));
  if (l.metadata.is_null()) {
    std::printf("metadata: none\n");
  } else if (l.metadata.is_object()) {
    std::printf("metadata:\n");
    for (const auto& item : l.metadata.items())
      std::printf("  %s: %s\n", item.key().c_str(), metadata_value(item.value()).c_str());
  } else {
    std::printf("metadata: %s\n", l.metadata.dump().c_str());
  }
}

void print_table(const listing& l) {
  int name_w = 4, shape_w = 5, num_w = 5;
  for (const auto& r : l.rows) {
    name_w = std::max(name_w, static_cast<int>(r.t->name.size()));
    shape_w = std::max(shape_w, static_cast<int>(shape_text(r.t->shape).size()));
    num_w = std::max(num_w, static_cast<int>(std::to_string(r.end).size()));
  }
  std::printf("\n%-*s  %-5s  %-*s  %*s  %*s  %*s\n", name_w, "name", "dtype", shape_w, "shape",
              num_w, "begin", num_w, "end", num_w, "bytes");
  for (const auto& r : l.rows)
    std::printf("%-*s  %-5s  %-*s  %*llu  %*llu  %*llu\n", name_w, r.t->name.c_str(),
                r.t->dtype.c_str(), shape_w, shape_text(r.t->shape).c_str(), num_w,
                static_cast<unsigned long long>(r.begin), num_w,
                static_cast<unsigned long long>(r.end), num_w,
                static_cast<unsigned long long>(r.t->byte_size));
}

void print_totals(const listing& l) {
  std::printf("\ntotals:\n");
  for (const auto& [dtype, t] : l.by_dtype)
    std::printf("  %-5s  %6llu tensors  %14llu bytes\n", dtype.c_str(),
                static_cast<unsigned long long>(t.tensors),
                static_cast<unsigned long long>(t.bytes));
  std::printf("  %-5s  %6llu tensors  %14llu bytes (%s)\n", "all",
              static_cast<unsigned long long>(l.all.tensors),
              static_cast<unsigned long long>(l.all.bytes), format_mb(l.all.bytes).c_str());
}

}  // namespace

int run_inspect(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--json", nullptr, false}});
  require_positional(args, {"PATH"});
  const std::string path = resolve(args.positional[0]);
  require_readable(path);
  const container file(path);
  const listing l = list_file(file);
  if (args.has("--json")) {
    print_json(file, l);
  } else {
    print_summary(file, l);
    print_table(l);
    print_totals(l);
  }
  return exit_ok;
}

}  // namespace gorvel_tool
