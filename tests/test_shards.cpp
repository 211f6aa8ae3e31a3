// Sharded models: the index file and its checks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/check.hpp"
#include "gorvel/container.hpp"
#include "gorvel/gorvel.hpp"
#include "model_builder.hpp"
#include "shard_index.hpp"
#include "support.hpp"

using namespace test_support;
using gorvel_detail::read_shard_index;
using gorvel_detail::shard_index;

namespace {

// How many descriptors the process holds open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  // fcntl with F_GETFD fails for a number that is not open, so each success is one open
  // descriptor. Descriptors numbered 4096 or higher would not be counted.
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

std::string index_file(const std::string& content) {
  const std::string path = fresh_dir() + "/model.safetensors.index.json";
  write_file(path, content);
  return path;
}

TEST(ShardIndex, ListsShardsAndMapsTensorsToThem) {
  // The index lists b before a and c, yet the checks below expect sorted results: shards by file
  // name, tensors by tensor name.
  const std::string path = index_file(R"({"metadata": {"total_size": 96},
    "weight_map": {"b": "model-00002-of-00002.safetensors", "a": "model-00001-of-00002.safetensors",
                   "c": "model-00001-of-00002.safetensors"}})");
  shard_index index;
  std::vector<gorvel::problem> problems;
  ASSERT_TRUE(read_shard_index(path, index, problems));
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(index.metadata["total_size"], 96);
  EXPECT_EQ(index.shards, (std::vector<std::string>{"model-00001-of-00002.safetensors",
                                                    "model-00002-of-00002.safetensors"}));
  using entry = std::pair<std::string, std::size_t>;
  // The number in each entry is a position in index.shards. Tensors a and c share shard 0,
  // although that file is named twice in the index, and b gets 1.
  EXPECT_EQ(index.weight_map, (std::vector<entry>{{"a", 0}, {"b", 1}, {"c", 0}}));
}

TEST(ShardIndex, HostileIndexesAreRefusedNamingIndexAndTensor) {
  struct hostile {
    const char* what;
    std::string content;
    std::string expected;  // a part of the one message
  };
  // 200 opening brackets and their 200 closing ones are well-formed JSON, so only the limit of 128
  // levels can refuse them.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<hostile> cases = {
      {"a slash", R"({"weight_map": {"w": "sub/x.safetensors"}})",
       "tensor w maps to shard \"sub/x.safetensors\", which is not a plain file name"},
      {"a parent", R"({"weight_map": {"w": ".."}})", "tensor w maps to shard \"..\""},
      {"an absolute path", R"({"weight_map": {"w": "/etc/passwd"}})",
       "tensor w maps to shard \"/etc/passwd\""},
      {"an empty name", R"({"weight_map": {"w": ""}})", "tensor w maps to shard \"\""},
      {"a NUL", std::string(R"({"weight_map": {"w": "a\u0000b"}})"), "tensor w maps to shard"},
      {"a number", R"({"weight_map": {"w": 7}})", "tensor w maps to 7, not a shard file name"},
      {"no weight_map", R"({"metadata": {}})", "no \"weight_map\" object"},
      {"an array", R"([1, 2])", "not a JSON object"},
      {"cut JSON", R"({"weight_map": {"w": )", "not a JSON document"},
      {"deep nesting", deep, "nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = index_file(c.content);
    shard_index index;
    std::vector<gorvel::problem> problems;
    EXPECT_FALSE(read_shard_index(path, index, problems));
    // One bad entry must give exactly one problem. The ASSERT also guards the problems[0] accesses
    // that follow.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, gorvel::errc::format);
    EXPECT_NE(problems[0].message.find(path), std::string::npos) << problems[0].message;
    EXPECT_NE(problems[0].message.find(c.expected), std::string::npos) << problems[0].message;
  }
}

TEST(ShardIndex, AnIndexThatIsNotARegularFileIsNotRead) {
  const std::string dir = fresh_dir();
  const std::string fifo = dir + "/model.safetensors.index.json";
  // Opening a FIFO for reading normally blocks until a writer arrives, and none does here. A
  // reader that opened it the plain way would hang this test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  shard_index index;
  std::vector<gorvel::problem> problems;
  EXPECT_FALSE(read_shard_index(fifo, index, problems));
  ASSERT_EQ(problems.size(), 1u);
  // The kind is io, not format as for the bad contents above, because nothing was read that could
  // be judged.
  EXPECT_EQ(problems[0].kind, gorvel::errc::io);
  EXPECT_EQ(problems[0].message, "Failed to open file: " + fifo + ": not a regular file");
}

// --- Sharded models ----------------------------------------------------------

std::string shard_name(std::size_t k, std::size_t n) {
  // The buffer fits even two 20-digit numbers: 22 fixed characters plus 40 digits plus the
  // terminator make 63 bytes. k counts from 0 but the name counts from 1, so shard_name(0, 2)
  // gives model-00001-of-00002.safetensors.
  char name[64];
  std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", k + 1, n);
  return name;
}

// The tensors of `tensors_given` spread over `n` shards round-robin, with an index
// that maps each to its shard; `edit` may change the index before it is
// written.
void write_sharded(const std::string& dir, const std::vector<tensor_spec>& tensors_given,
                   std::size_t n, const std::function<void(nlohmann::json&)>& edit = {}) {
  // n must not be zero, since it is the divisor in i % n below. When n exceeds the number of
  // tensors, the surplus shards are still written, with no tensors in them.
  std::vector<std::vector<tensor_spec>> shards(n);
  // total_size stays 0 whatever the tensors hold, so tests that expect success also show that this
  // value is not held against the model. The explicit object() makes an empty map dump as {}
  // rather than null.
  nlohmann::json index = {{"metadata", {{"total_size", 0}}},
                          {"weight_map", nlohmann::json::object()}};
  for (std::size_t i = 0; i < tensors_given.size(); ++i) {
    shards[i % n].push_back(tensors_given[i]);
    index["weight_map"][tensors_given[i].name] = shard_name(i % n, n);
  }
  for (std::size_t k = 0; k < n; ++k)
    write_file(dir + "/" + shard_name(k, n), build_container(shards[k], {{"format", "pt"}}));
  // The shards are already on disk at this point, so an edit makes the index disagree with them
  // and never changes the shards themselves.
  if (edit) edit(index);
  write_file(dir + "/model.safetensors.index.json", index.dump());
}

TEST(ShardedModel, ConvertsToTheBytesOfTheSameModelInOneFile) {
  // Both folders are built from this one list, so any difference between the converted files can
  // come only from the split into shards.
  const std::vector<tensor_spec> tensors_given = source_model(model_shape{});
  const std::string single = fresh_dir();
  write_file(single + "/model.safetensors", build_container(tensors_given, {{"format", "pt"}}));
  const std::string sharded = fresh_dir();
  write_sharded(sharded, tensors_given, 3);

  GORV model(sharded);
  EXPECT_FALSE(model.is_a_quantized_model);
  EXPECT_EQ(model.num_layers, 2);
  EXPECT_EQ(model.path(), sharded + "/model.safetensors.index.json");
  ASSERT_EQ(model.shard_files().size(), 3u);
  EXPECT_EQ(model.tensor_names(), GORV(single).tensor_names());
  // This is the metadata that every shard carries, not the total_size object from the index.
  EXPECT_EQ(model.get_metadata(), (nlohmann::json{{"format", "pt"}}));
  for (std::size_t i = 0; i < tensors_given.size(); ++i) {
    SCOPED_TRACE(tensors_given[i].name);
    // i % 3 repeats the round-robin placement of write_sharded, so tensors 0, 3 and 6 are expected
    // in the first shard.
    EXPECT_EQ(model.tensor_file(tensors_given[i].name), sharded + "/" + shard_name(i % 3, 3));
    bytes loaded;
    EXPECT_EQ(model.load_weights(loaded, tensors_given[i].name), tensors_given[i].dtype);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(loaded.data()), loaded.size()) ==
                tensors_given[i].data);
  }
  // This check runs before the conversion, while the index is still the only model description in
  // the folder.
  EXPECT_TRUE(gorvel::check_model(sharded).empty());

  GORV(single).convert_model(single + "/model.gorv");
  model.convert_model(sharded + "/model.gorv");
  EXPECT_TRUE(read_file(sharded + "/model.gorv") == read_file(single + "/model.gorv"));
  // The converted file now comes first, unless the source is asked for.
  EXPECT_TRUE(GORV(sharded).is_a_quantized_model);
  // locate_source still finds the index although model.gorv now lies beside it.
  EXPECT_EQ(gorvel::locate_source(sharded).file, gorvel::model_file::sharded_index);
  const GORV source(sharded, gorvel::source_model);
  EXPECT_FALSE(source.is_a_quantized_model);
  EXPECT_EQ(source.num_layers, 2);
}

TEST(ShardedModel, WritesBackAsOneFile) {
  const std::vector<tensor_spec> tensors_given = source_model(model_shape{});
  const std::string dir = fresh_dir();
  write_sharded(dir, tensors_given, 2);
  SafeTensors model;
  model.switch_sharded(dir + "/model.safetensors.index.json");
  model.write_safetensors(dir + "/joined.safetensors");
  // The joined file is opened by its own path, so the index and shards in the same folder play no
  // part in reading it back.
  SafeTensors joined(dir + "/joined.safetensors");
  EXPECT_EQ(joined.tensor_names(), model.tensor_names());
  for (const auto& t : tensors_given) {
    bytes loaded;
    joined.load_weights(loaded, t.name);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(loaded.data()), loaded.size()) == t.data);
  }
}

TEST(ShardedModel, ManyShardsNeedOneDescriptor) {
  std::vector<tensor_spec> tensors_given;
  // Names run from t1000 to t1299, all of equal length, so sorting them as text keeps their
  // numeric order. Each tensor repeats one byte that differs from its neighbours', so reading the
  // wrong neighbouring shard shows up; values recur after 256, as in t1000 and t1256.
  for (int i = 0; i < 300; ++i)
    tensors_given.push_back({"t" + std::to_string(1000 + i), "U8", {3}, std::string(3, char(i))});
  const std::string dir = fresh_dir();
  write_sharded(dir, tensors_given, tensors_given.size());
  const std::string index = dir + "/model.safetensors.index.json";

  // Both readers, opened and read with room for a few descriptors more than
  // the process holds already: far fewer than the 300 shards.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The destructor puts the old limit back on every way out, including an early return from a
  // failed ASSERT. Without it, later tests in this process would run with the lowered limit.
  struct restore {
    rlimit limit;
    ~restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restored{before};
  rlimit few = before;
  // The limit bounds descriptor numbers: with 0, 1 and 2 open it becomes 11, leaving 3 to 10 free.
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  few.rlim_cur = static_cast<rlim_t>(open_descriptors() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);

  SafeTensors original;
  // Both readers stay open together and share those few descriptors, so neither can keep one open
  // per shard.
  original.switch_sharded(index);
  const gorvel::container model(index);
  for (const auto& t : tensors_given) {
    SCOPED_TRACE(t.name);
    bytes loaded, read;
    original.load_weights(loaded, t.name);
    model.read(t.name, read);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded.data()), loaded.size()), t.data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data()), read.size()), t.data);
  }
}

TEST(ShardedModelDeathTest, HostileIndexesEndWithOneLine) {
  // Round-robin over two shards puts a and c in the first and b in the second. The messages
  // expected below depend on that layout.
  const std::vector<tensor_spec> tensors_given = {
      {"a", "U8", {2}, "ab"}, {"b", "U8", {2}, "cd"}, {"c", "U8", {2}, "ef"}};
  struct hostile {
    const char* what;
    // edit changes the index before it is written, while after changes the files on disk once the
    // whole model is there. Either may be null.
    std::function<void(nlohmann::json&)> edit;
    std::function<void(const std::string& dir)> after;
    std::string expected;  // regex of the message, after the index path is known
    gorvel::errc kind = gorvel::errc::format;
  };
  const std::string s1 = shard_name(0, 2), s2 = shard_name(1, 2);
  const std::vector<hostile> cases = {
      {"a shard outside the folder",
       [](nlohmann::json& i) { i["weight_map"]["a"] = "../model-00001-of-00002.safetensors"; },
       nullptr, "tensor a maps to shard \"../model-00001-of-00002.safetensors\", which is not"},
      {"an absolute shard", [](nlohmann::json& i) { i["weight_map"]["a"] = "/etc/hostname"; },
       nullptr, "tensor a maps to shard \"/etc/hostname\""},
      {"a missing shard", nullptr,
       [=](const std::string& dir) { ::unlink((dir + "/" + s2).c_str()); },
       "Failed to open file: .*" + s2 +
           ": No such file or directory: a shard of .* \\(it holds b\\)",
       gorvel::errc::not_found},
      {"a tensor mapped to the wrong shard", [=](nlohmann::json& i) { i["weight_map"]["a"] = s2; },
       nullptr, "Tensor not in its shard: .* maps a to " + s2 + ", but shard " + s1 + " holds it"},
      {"a listed tensor no shard holds", [=](nlohmann::json& i) { i["weight_map"]["zz"] = s1; },
       nullptr, "Tensor not in its shard: .* maps zz to " + s1 + ", which does not hold it"},
      {"a shard tensor the index does not list",
       [](nlohmann::json& i) { i["weight_map"].erase("c"); }, nullptr,
       "Tensor missing from the index: c is in shard " + s1 + " but not listed in .*"},
      {"a tensor in two shards", nullptr,
       [=](const std::string& dir) {
         // The second shard is rewritten with b unchanged and an extra c of another shape. The
         // index still maps c correctly to the first shard, so the duplicate is the only thing
         // wrong.
         write_file(dir + "/" + s2,
                    build_container({{"b", "U8", {2}, "cd"}, {"c", "U8", {1}, "x"}}));
       },
       "Tensor in two shards: c is in " + s1 + " and in " + s2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh_dir();
    write_sharded(dir, tensors_given, 2, c.edit);
    if (c.after) c.after(dir);
    const std::vector<gorvel::problem> found = gorvel::check_model(dir);
    const std::vector<std::string> problems = messages(found);
    // Only the first problem is compared from here on; further ones are allowed.
    ASSERT_FALSE(problems.empty());
    EXPECT_TRUE(
        testing::internal::RE::PartialMatch(problems.front(), testing::internal::RE(c.expected)))
        << problems.front();
    // The library's reader throws that same problem; the original one ends
    // the process with it.
    try {
      gorvel::container{dir + "/model.safetensors.index.json"};
      ADD_FAILURE() << "opened";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), found.front().kind);
      // The kind is format for each case except the missing shard, which sets not_found.
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.what(), problems.front());
    }
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
    // program. The pattern is anchored at both ends, so the error output must be exactly that one
    // line, with exit code 1.
    EXPECT_EXIT(GORV{dir}, testing::ExitedWithCode(1),
                "^" + regex_literal(problems.front()) + "\n$");
  }
}

}  // namespace
