// gorvel inspect: the metadata and tensor table of a container file or of a
// model directory (one file, or every shard of a sharded model), read without
// ending on what the reader would refuse.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/check.hpp"

namespace gorvel_tool {

const char inspect_usage[] =
    "usage: gorvel inspect PATH [--json]\n"
    "\n"
    "Lists the \"__metadata__\" and every tensor (name, dtype, shape, data\n"
    "offsets, bytes) of a container file, with totals. PATH is the file, or a\n"
    "model directory: its model.gorv when that can be read, else its\n"
    "model.safetensors, else every shard that its model.safetensors.index.json\n"
    "lists (with the shard of each tensor and each shard's totals). Tensors are\n"
    "listed in the order of their data; offsets count from the start of their\n"
    "file's data region, which follows the header. A tensor the library cannot\n"
    "read (an unknown dtype, an ill-typed entry) is listed as its header holds\n"
    "it, marked, and every problem is printed on standard error.\n"
    "\n"
    "  --json   print the same as one JSON document\n"
    "\n"
    "Exit status: 0 listed; 1 the file cannot be read, or a problem was found\n"
    "(after everything readable is listed); 2 bad usage.\n";

namespace {

// One tensor entry, with its data range relative to its file's data region.
struct row {
  std::string name;
  std::string dtype;
  bool known = true;  // a record the reader accepts
  bool unknown_dtype = false;
  nlohmann::json shape;  // array, or null when unreadable
  bool has_range = false;
  // begin and end mean something only while has_range is set. A row without a range keeps 0 in
  // both and so sorts to the front of its file.
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // Kept apart from has_range because a refused entry can have a readable range whose end lies
  // before its begin, and then no size can be given.
  bool has_bytes = false;
  std::uint64_t bytes = 0;
  std::size_t file = 0;  // index into the listing's files
  std::string problem;   // why the reader refuses it
};

struct total {
  std::uint64_t tensors = 0;
  std::uint64_t bytes = 0;
};

// What inspect shows.
struct listing {
  std::string path;  // the file, or the sharded model's index
  bool sharded = false;
  nlohmann::json index_metadata;
  std::vector<gorvel::container_listing> files;
  std::vector<row> rows;  // by file, then in data order
  // An ordered map, so the totals come out sorted by dtype name.
  std::map<std::string, total> by_dtype;
  // Runs parallel to files: entry k belongs to files[k].
  std::vector<total> by_file;
  total all;
  // Counts the refused rows. These are in none of the totals, so the tensors listed number
  // all.tensors plus this.
  std::uint64_t unreadable = 0;
  std::vector<std::string> problems;
};

// The data follows an 8-byte length field and the header itself: with a header of 1000 bytes it
// starts at byte 1008.
std::uint64_t data_start(const gorvel::container_listing& f) { return 8 + f.header_length; }

// The minimum keeps the unsigned subtraction from wrapping. A 500-byte file whose length field
// claims a 1000-byte header gives 0 here, not a huge number.
std::uint64_t data_region(const gorvel::container_listing& f) {
  return f.file_size - std::min(f.file_size, data_start(f));
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Turns a record the reader accepted into a row. Its offsets count from the start of the file,
// while a row counts from the start of the data region, so data_start is taken off: with a
// 1000-byte header, 1008 to 1072 becomes 0 to 64.
row accepted_row(const tensor_metadata& t, const gorvel::container_listing& f, std::size_t k) {
  row r;
  r.name = t.name;
  r.dtype = t.dtype;
  r.shape = t.shape;
  const std::uint64_t start = data_start(f);
  // A record without offsets keeps has_range false, and its range is then shown as unknown while
  // its size is still given.
  if (!t.data_offsets.empty()) {
    const std::uint64_t b = t.data_offsets[0];
    // When only the start is recorded, the end is worked out from the tensor's size.
    const std::uint64_t e = t.data_offsets.size() > 1 ? t.data_offsets[1] : b + t.byte_size;
    r.has_range = true;
    // An offset smaller than the data start is shown as 0, because the subtraction would wrap
    // otherwise.
    r.begin = b - std::min(b, start);
    r.end = e - std::min(e, start);
  }
  r.has_bytes = true;
  r.bytes = t.byte_size;
  r.file = k;
  return r;
}

// An entry the reader refuses, shown as far as its header value can be read.
row refused_row(const gorvel::refused_entry& e, std::size_t k) {
  row r;
  r.name = e.name;
  r.known = false;
  r.file = k;
  r.problem = e.problem.message;
  // contains() is also false when the entry is not an object at all. The check must come first,
  // since the const operator[] of the JSON type may not be used with a key that is absent.
  const nlohmann::json& dtype = e.entry.contains("dtype") ? e.entry["dtype"] : nlohmann::json();
  // A dtype that is not a string is shown as its JSON text: the number 7 as "7", an absent one as
  // "null".
  r.dtype = dtype.is_string() ? dtype.get<std::string>() : dtype.dump();
  // The kind of the error decides between the marks "(unknown)" and "(unreadable)" in the table,
  // and sets "dtype_known" in the JSON.
  r.unknown_dtype = e.problem.kind == gorvel::errc::unsupported;
  // Accepts an array whose elements are all non-negative integers, so that the values can be read
  // as unsigned numbers afterwards. [2, -1] and [1.5] fail; an empty array passes, which is why
  // the offsets are also tested for a length of 2.
  const auto all_sizes = [](const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& x : v)
      if (!x.is_number_unsigned()) return false;
    return true;
  };
  if (e.entry.contains("shape") && all_sizes(e.entry["shape"])) r.shape = e.entry["shape"];
  if (e.entry.contains("data_offsets") && all_sizes(e.entry["data_offsets"]) &&
      e.entry["data_offsets"].size() == 2) {
    // These offsets come straight from the header, where they already count from the start of the
    // data region, so data_start is not taken off as it is in accepted_row.
    r.has_range = true;
    r.begin = e.entry["data_offsets"][0].get<std::uint64_t>();
    r.end = e.entry["data_offsets"][1].get<std::uint64_t>();
    // A reversed pair such as [64, 0] is still shown as a range, but its size stays unknown
    // instead of wrapping below zero.
    r.has_bytes = r.end >= r.begin;
    r.bytes = r.has_bytes ? r.end - r.begin : 0;
  }
  return r;
}

// Reads the whole file into memory, so the caller checks the size first. A file that cannot be
// opened gives an empty string, which then fails to parse as JSON.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An index the library refuses (an ill-typed entry, say) may still name
// shards that can be listed: the shard names of its weight_map that are
// plain file names of `dir`, each once, in name order; and its "metadata".
// Nothing when the index cannot be read as JSON.
std::vector<std::string> shards_named_by(const std::string& index_path, const std::string& dir,
                                         nlohmann::json& metadata) {
  constexpr std::uint64_t max_index_bytes = std::uint64_t{64} << 20;
  struct stat st;
  // The order of the tests matters: st is filled only when stat succeeds. Anything but a regular
  // file, and anything above 64 MiB, is turned down before it is opened.
  if (::stat(index_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_index_bytes)
    return {};
  const std::string text = read_small_file(index_path);
  // With exceptions switched off, bad JSON gives a discarded value. That is not an object either,
  // so one test covers both unreadable text and a document of the wrong shape.
  const nlohmann::json index = nlohmann::json::parse(text, nullptr, false);
  if (!index.is_object()) return {};
  const auto meta = index.find("metadata");
  // Set before weight_map is looked at, so the caller gets the metadata even when no shard can be
  // named.
  if (meta != index.end()) metadata = *meta;
  const auto map = index.find("weight_map");
  if (map == index.end() || !map->is_object()) return {};
  // Many tensors name the same shard; the set keeps each name once and puts them in order.
  std::set<std::string> names;
  for (const auto& item : map->items()) {
    if (!item.value().is_string()) continue;
    const std::string name = item.value().get<std::string>();
    // A name with a slash, or one of the two dot names, could lead out of the model folder, so
    // only names directly inside it are kept.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      continue;
    struct stat shard;
    if (::stat((dir + "/" + name).c_str(), &shard) == 0 && S_ISREG(shard.st_mode))
      names.insert(name);
  }
  return {names.begin(), names.end()};
}

// Collects the files first and then the rows. The files come from the library's model listing,
// from the shard names of a refused index, or from the one file given. Each file's entries are
// then turned into rows, sorted and added up. Problems are gathered along the way and do not end
// the listing.
listing make_listing(const std::string& arg) {
  listing l;
  struct stat st;
  if (::stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    gorvel::model_listing m = gorvel::list_model(arg);
    l.path = m.location.path;
    l.sharded = m.location.file == gorvel::model_file::sharded_index;
    l.index_metadata = m.index_metadata;
    l.files = std::move(m.files);
    for (const auto& p : m.problems) l.problems.push_back(p.message);
    // Reached when the library found a sharded model but listed none of its files. The library's
    // own problems have been kept above, and those of each shard are added after them.
    if (l.sharded && l.files.empty()) {
      nlohmann::json metadata;
      for (const auto& name : shards_named_by(l.path, arg, metadata)) {
        l.files.push_back(gorvel::list_container(arg + "/" + name));
        for (const auto& p : l.files.back().problems) l.problems.push_back(p.message);
      }
      // The metadata read here only fills a gap; what the library already returned is kept.
      if (l.index_metadata.is_null()) l.index_metadata = metadata;
    }
  } else {
    // A path that does not exist comes here as well, so reporting it is left to list_container.
    l.path = arg;
    l.files.push_back(gorvel::list_container(arg));
    for (const auto& p : l.files.back().problems) l.problems.push_back(p.message);
  }
  // Sized before the loop, which adds to by_file[k] by index.
  l.by_file.resize(l.files.size());
  for (std::size_t k = 0; k < l.files.size(); ++k) {
    const auto& f = l.files[k];
    std::vector<row> rows;
    for (const auto& t : f.records) rows.push_back(accepted_row(t, f, k));
    for (const auto& e : f.refused) rows.push_back(refused_row(e, k));
    // Both kinds of row count from the data region by now, so their begins can be compared. The
    // stable sort keeps the order of insertion where begins are equal, as with an empty tensor at
    // the start of the next one, and puts accepted rows before refused ones.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const row& a, const row& b) { return a.begin < b.begin; });
    for (const auto& r : rows) {
      // A refused row is still listed, but its dtype and size are not reliable enough to be added
      // to the totals.
      if (!r.known) {
        ++l.unreadable;
        continue;
      }
      l.by_dtype[r.dtype].tensors += 1;
      l.by_dtype[r.dtype].bytes += r.bytes;
      l.by_file[k].tensors += 1;
      l.by_file[k].bytes += r.bytes;
      l.all.tensors += 1;
      l.all.bytes += r.bytes;
    }
    // Sorting is done per file and the result appended, because offsets of different files cannot
    // be compared.
    l.rows.insert(l.rows.end(), rows.begin(), rows.end());
  }
  return l;
}

// An unknown number becomes null, so that a reader of the JSON can tell it from a real 0.
nlohmann::json or_null(bool has, std::uint64_t v) {
  return has ? nlohmann::json(v) : nlohmann::json();
}

nlohmann::json file_json(const gorvel::container_listing& f) {
  return {{"path", f.path},
          {"file_bytes", f.file_size},
          {"header_bytes", f.header_length},
          {"data_start", data_start(f)},
          {"data_region_bytes", data_region(f)},
          {"metadata", f.metadata}};
}

void print_json(const listing& l) {
  nlohmann::json doc;
  doc["schema_version"] = json_schema_version;
  doc["command"] = "inspect";
  // Everything but a plain listing of exactly one file takes the form with shards, which is what
  // makes files[0] valid in the other branch.
  if (l.sharded || l.files.size() != 1) {
    doc["path"] = l.path;
    doc["sharded"] = true;
    doc["index_metadata"] = l.index_metadata;
    doc["shards"] = nlohmann::json::array();
    for (std::size_t k = 0; k < l.files.size(); ++k) {
      nlohmann::json shard = file_json(l.files[k]);
      shard["tensors"] = l.by_file[k].tensors;
      shard["bytes"] = l.by_file[k].bytes;
      doc["shards"].push_back(shard);
    }
  } else {
    // This assignment replaces the whole document, so the version and command set above have to be
    // set again.
    doc = file_json(l.files[0]);
    doc["schema_version"] = json_schema_version;
    doc["command"] = "inspect";
    doc["sharded"] = false;
  }
  doc["tensors"] = nlohmann::json::array();
  for (const auto& r : l.rows) {
    // "readable" is false for every refused entry, but "dtype_known" only for one refused because
    // its dtype is unsupported. Shape, offsets and size are null where the header value could not
    // be read.
    nlohmann::json t = {
        {"name", r.name},
        {"dtype", r.dtype},
        {"dtype_known", r.known || !r.unknown_dtype},
        {"readable", r.known},
        {"shape", r.shape},
        {"data_offsets", r.has_range ? nlohmann::json({r.begin, r.end}) : nlohmann::json()},
        {"bytes", or_null(r.has_bytes, r.bytes)}};
    if (l.sharded) t["shard"] = base_name(l.files[r.file].path);
    if (!r.known) t["problem"] = r.problem;
    doc["tensors"].push_back(t);
  }
  nlohmann::json dtypes = nlohmann::json::object();
  for (const auto& [dtype, t] : l.by_dtype)
    dtypes[dtype] = {{"tensors", t.tensors}, {"bytes", t.bytes}};
  doc["totals"] = {{"tensors", l.all.tensors},
                   {"bytes", l.all.bytes},
                   {"by_dtype", dtypes},
                   {"unreadable", l.unreadable}};
  doc["problems"] = l.problems;
  // Agrees with the exit status: run_inspect returns exit_ok exactly when this list is empty.
  doc["ok"] = l.problems.empty();
  emit_json(doc);
}

std::string metadata_value(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Copes with metadata of any JSON type: null is shown as "none", an object as one line per key,
// and anything else as its JSON text.
void print_metadata(const char* what, const nlohmann::json& metadata) {
  if (metadata.is_null()) {
    std::printf("%s: none\n", what);
  } else if (metadata.is_object()) {
    std::printf("%s:\n", what);
    for (const auto& item : metadata.items())
      std::printf("  %s: %s\n", item.key().c_str(), metadata_value(item.value()).c_str());
  } else {
    std::printf("%s: %s\n", what, metadata.dump().c_str());
  }
}

void print_file(const gorvel::container_listing& f) {
  std::printf(
      "%s: %llu bytes: 8-byte header length, %llu-byte header, data region of %llu bytes "
      "from byte %llu\n",
      f.path.c_str(), static_cast<unsigned long long>(f.file_size),
      static_cast<unsigned long long>(f.header_length),
      static_cast<unsigned long long>(data_region(f)),
      static_cast<unsigned long long>(data_start(f)));
}

// For a single file this uses files[0] unchecked. That holds because run_inspect calls it only
// after readable() has found at least one file.
void print_summary(const listing& l) {
  if (l.sharded) {
    std::printf("%s: a sharded model in %zu files\n", l.path.c_str(), l.files.size());
    print_metadata("index metadata", l.index_metadata);
    for (const auto& f : l.files) print_file(f);
    if (!l.files.empty()) print_metadata("metadata (first shard)", l.files[0].metadata);
    return;
  }
  print_file(l.files[0]);
  print_metadata("metadata", l.files[0].metadata);
}

std::string dtype_cell(const row& r) {
  if (r.known) return r.dtype;
  return r.dtype + (r.unknown_dtype ? " (unknown)" : " (unreadable)");
}

// Converting to a vector of sizes works for refused rows too, since refused_row keeps a shape only
// when all its elements are non-negative integers.
std::string shape_cell(const row& r) {
  if (!r.shape.is_array()) return "?";
  return shape_text(r.shape.get<std::vector<std::size_t>>());
}

std::string number_cell(bool has, std::uint64_t v) { return has ? std::to_string(v) : "?"; }

void print_table(const listing& l) {
  // The starting widths are the lengths of the headings, so an empty table still lines up.
  int name_w = 4, dtype_w = 5, shape_w = 5, num_w = 5, shard_w = 5;
  for (const auto& r : l.rows) {
    name_w = std::max(name_w, static_cast<int>(r.name.size()));
    dtype_w = std::max(dtype_w, static_cast<int>(dtype_cell(r).size()));
    shape_w = std::max(shape_w, static_cast<int>(shape_cell(r).size()));
    // The begin, end and bytes columns share one width, measured from the end offset: a range of 0
    // to 1048576 makes it 7.
    num_w = std::max(num_w, static_cast<int>(std::to_string(r.end).size()));
    if (l.sharded)
      shard_w = std::max(shard_w, static_cast<int>(base_name(l.files[r.file].path).size()));
  }
  std::printf("\n%-*s  %-*s  %-*s  %*s  %*s  %*s", name_w, "name", dtype_w, "dtype", shape_w,
              "shape", num_w, "begin", num_w, "end", num_w, "bytes");
  // Both formats take one argument, so the same call serves either case; without shards it prints
  // an empty string and ends the line.
  std::printf(l.sharded ? "  %s\n" : "%s\n", l.sharded ? "shard" : "");
  for (const auto& r : l.rows) {
    std::printf(
        "%-*s  %-*s  %-*s  %*s  %*s  %*s", name_w, r.name.c_str(), dtype_w, dtype_cell(r).c_str(),
        shape_w, shape_cell(r).c_str(), num_w, number_cell(r.has_range, r.begin).c_str(), num_w,
        number_cell(r.has_range, r.end).c_str(), num_w, number_cell(r.has_bytes, r.bytes).c_str());
    if (l.sharded)
      std::printf("  %s\n", base_name(l.files[r.file].path).c_str());
    else
      std::printf("\n");
  }
}

void print_totals(const listing& l) {
  if (l.sharded) {
    std::printf("\nshards:\n");
    for (std::size_t k = 0; k < l.files.size(); ++k)
      std::printf("  %s  %6llu tensors  %14llu bytes\n", base_name(l.files[k].path).c_str(),
                  static_cast<unsigned long long>(l.by_file[k].tensors),
                  static_cast<unsigned long long>(l.by_file[k].bytes));
  }
  std::printf("\ntotals:\n");
  for (const auto& [dtype, t] : l.by_dtype)
    std::printf("  %-5s  %6llu tensors  %14llu bytes\n", dtype.c_str(),
                static_cast<unsigned long long>(t.tensors),
                static_cast<unsigned long long>(t.bytes));
  if (l.unreadable != 0)
    std::printf("  %-5s  %6llu tensors that cannot be read\n", "?",
                static_cast<unsigned long long>(l.unreadable));
  // This sum covers accepted tensors only; refused ones appear just in the "?" line above it.
  std::printf("  %-5s  %6llu tensors  %14llu bytes (%s)\n", "all",
              static_cast<unsigned long long>(l.all.tensors),
              static_cast<unsigned long long>(l.all.bytes), format_mb(l.all.bytes).c_str());
}

// Whether anything of the file or model could be read at all.
bool readable(const listing& l) {
  // A file counts as readable when its header length is not 0 and it either has an entry, accepted
  // or refused, or has no problem. A sound file with no tensors therefore passes, while one whose
  // header failed to yield any entry does not.
  for (const auto& f : l.files)
    if (f.header_length != 0 && (!f.records.empty() || !f.refused.empty() || f.problems.empty()))
      return true;
  return false;
}

}  // namespace

// Only a directory goes through model_dir_of and find_model; any other path is given to
// make_listing as typed. The listing is complete before anything is printed, so both forms of
// output show the same rows and problems.
int run_inspect(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--json", nullptr, false}});
  require_positional(args, {"PATH"});
  const std::string given = args.positional[0];
  struct stat st;
  const bool directory = ::stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string path = directory ? model_dir_of(given) : given;
  if (directory) find_model(path, false);
  listing l = make_listing(path);
  // Makes sure that a listing with nothing in it has a problem to show, so it cannot end with
  // exit_ok.
  if (l.problems.empty() && !readable(l)) l.problems.push_back("nothing to list in " + l.path);
  if (args.has("--json")) {
    // What can be listed, and every problem, in one document.
    print_json(l);
    // Standard output is buffered, so it is flushed before the problems go to standard error;
    // otherwise they could show up ahead of the document.
    std::fflush(stdout);
    for (const auto& p : l.problems) say(p);
    return l.problems.empty() ? exit_ok : exit_bad_input;
  }
  if (!readable(l)) {
    // Nothing to list: the problems are the whole answer.
    for (const auto& p : l.problems) say(p);
    return exit_bad_input;
  } else {
    print_summary(l);
    print_table(l);
    print_totals(l);
  }
  // Flushed for the same reason as in the JSON branch. The status is 1 if there was any problem,
  // even though the tables have been printed in full.
  std::fflush(stdout);
  for (const auto& p : l.problems) say(p);
  return l.problems.empty() ? exit_ok : exit_bad_input;
}

}  // namespace gorvel_tool
