// The shard index: the input is a model.safetensors.index.json beside a fixed
// folder of shards.
//
// The folder holds three good shards, one of them also under a hard link and
// another under a symbolic link (as download caches lay them out), a file
// that is no container and a sub-folder. gorvel::list_model decides first.
// gorvel::container then opens the index: it throws nothing but gorvel::error,
// and refuses with exactly the listing's first problem; an index the listing
// passes opens, holds no tensor twice, and every tensor reads as the bytes its
// shard holds. SafeTensors, the original reader, opens it too with the same
// records, and writes it out as one file that passes the check and holds the
// same bytes. Every JSON text the target emits (the listing as a --json
// document, the joined file's header) is valid UTF-8 and parses.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "gorvel/check.hpp"
#include "gorvel/container.hpp"
#include "gorvel/error.hpp"
#include "gorvel/safetensors.hpp"

namespace {

struct tensor {
  std::string name, dtype;
  std::vector<std::uint64_t> shape;
  std::string data;
};

std::string header_of(const std::vector<tensor>& tensors) {
  nlohmann::json header = {{"__metadata__", {{"format", "pt"}}}};
  std::uint64_t at = 0;
  for (const auto& t : tensors) {
    header[t.name] = {
        {"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {at, at + t.data.size()}}};
    at += t.data.size();
  }
  std::string data;
  for (const auto& t : tensors) data += t.data;
  return fuzz_support::container_image(header.dump(), data);
}

// The tensors of the folder's shards, by name: what each must read as.
const std::map<std::string, std::string>& shard_bytes() {
  static const std::map<std::string, std::string> bytes = {
      {"a", "ab"},
      {"b", "cdefghij"},
      {"c", std::string(12, 'k')},
      {"e", "lmno"},
      {"model.norm.weight", "pqrstuvw"},
  };
  return bytes;
}

// The fixed folder, made once per process.
const std::string& model_dir() {
  static const std::string dir = [] {
    const std::string d = fuzz_support::fresh_subdir("shards");
    const auto& b = shard_bytes();
    fuzz_support::write_file(
        d + "/model-00001-of-00003.safetensors",
        header_of({{"a", "U8", {2}, b.at("a")}, {"b", "BF16", {2, 2}, b.at("b")}}));
    fuzz_support::write_file(d + "/model-00002-of-00003.safetensors",
                             header_of({{"c", "F32", {3}, b.at("c")}}));
    fuzz_support::write_file(
        d + "/model-00003-of-00003.safetensors",
        header_of({{"e", "I32", {1}, b.at("e")},
                   {"model.norm.weight", "F32", {2}, b.at("model.norm.weight")}}));
    if (::link((d + "/model-00001-of-00003.safetensors").c_str(),
               (d + "/linked.safetensors").c_str()) != 0 ||
        ::symlink("model-00002-of-00003.safetensors", (d + "/alias.safetensors").c_str()) != 0 ||
        ::mkdir((d + "/sub").c_str(), 0755) != 0) {
      std::perror("shard folder");
      std::abort();
    }
    fuzz_support::write_file(d + "/sub/model-00001-of-00003.safetensors",
                             header_of({{"a", "U8", {2}, b.at("a")}}));
    fuzz_support::write_file(d + "/README.md", "not a container\n");
    return d;
  }();
  return dir;
}

std::string read_all(const gorvel::container& file, const std::string& name) {
  bytes dst;
  file.read(name, dst);
  return std::string(reinterpret_cast<const char*>(dst.data()), dst.size());
}

std::string read_all(SafeTensors& file, const tensor_metadata& record) {
  if (record.byte_size == 0) return "";
  bytes dst;
  file.load_weights(dst, record.name);
  return std::string(reinterpret_cast<const char*>(dst.data()), dst.size());
}

// The listing as a --json document prints it: paths, names and problems
// (which may quote the index's bytes) with bytes that are not UTF-8
// replaced.
std::string listing_document(const gorvel::model_listing& listing) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : listing.files) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& r : f.records) names.push_back(r.name);
    files.push_back({{"path", f.path},
                     {"tensors", names},
                     {"metadata", f.metadata},
                     {"problems", fuzz_support::problems_json(f.problems)}});
  }
  const nlohmann::json doc = {{"path", listing.location.path},
                              {"metadata", listing.index_metadata},
                              {"files", files},
                              {"problems", fuzz_support::problems_json(listing.problems)}};
  return fuzz_support::document_text(doc);
}

bool same_record(const tensor_metadata& x, const tensor_metadata& y) {
  return x.name == y.name && x.dtype == y.dtype && x.shape == y.shape &&
         x.byte_size == y.byte_size && x.data_offsets == y.data_offsets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = model_dir();
  const std::string index = dir + "/model.safetensors.index.json";
  fuzz_support::write_file(index, data, size);

  const gorvel::model_listing listing = gorvel::list_model(dir);
  for (const auto& problem : listing.problems) FUZZ_REQUIRE(!problem.message.empty());
  fuzz_support::require_json_text(listing_document(listing));

  bool opened = false;
  try {
    const gorvel::container model(index);
    opened = true;
    if (listing.problems.empty()) {
      std::set<std::string> files;
      for (const auto& f : model.shard_files()) FUZZ_REQUIRE(files.insert(f).second);
      FUZZ_REQUIRE(files.size() == listing.files.size());
      std::set<std::string> seen;
      for (const tensor_metadata& record : model.records()) {
        FUZZ_REQUIRE(seen.insert(record.name).second);
        FUZZ_REQUIRE(files.count(model.tensor_file(record.name)) == 1);
        const auto expected = shard_bytes().find(record.name);
        FUZZ_REQUIRE(expected != shard_bytes().end());
        FUZZ_REQUIRE(read_all(model, record.name) == expected->second);
      }
    }
  } catch (const gorvel::error& e) {
    FUZZ_REQUIRE(!listing.problems.empty());
    FUZZ_REQUIRE(e.kind() == listing.problems.front().kind);
    FUZZ_REQUIRE(e.what() == listing.problems.front().message);
  }
  if (!listing.problems.empty()) return 0;
  FUZZ_REQUIRE(opened);

  // The original reader on the same index, and its joined copy.
  const gorvel::container model(index);
  SafeTensors original;
  original.switch_sharded(index);
  FUZZ_REQUIRE(original.records().size() == model.records().size());
  for (std::size_t i = 0; i < model.records().size(); ++i) {
    const tensor_metadata* same = original.find_tensor(model.records()[i].name);
    FUZZ_REQUIRE(same != nullptr && same_record(*same, model.records()[i]));
  }
  const std::string joined = fuzz_support::fresh_subdir("joined") + "/model.safetensors";
  original.write_safetensors(joined);
  fuzz_support::require_json_text(fuzz_support::header_text_of(joined));
  FUZZ_REQUIRE(gorvel::check_container(joined).empty());
  SafeTensors copy(joined);
  FUZZ_REQUIRE(copy.records().size() == model.records().size());
  for (const tensor_metadata& record : copy.records())
    FUZZ_REQUIRE(read_all(copy, record) == shard_bytes().at(record.name));
  return 0;
}
