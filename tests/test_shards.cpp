// Sharded models: the index file and its checks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "shard_index.hpp"
#include "support.hpp"

using namespace test_support;
using gorvel_detail::read_shard_index;
using gorvel_detail::shard_index;

namespace {

std::string index_file(const std::string& content) {
  const std::string path = fresh_dir() + "/model.safetensors.index.json";
  write_file(path, content);
  return path;
}

TEST(ShardIndex, ListsShardsAndMapsTensorsToThem) {
  const std::string path = index_file(R"({"metadata": {"total_size": 96},
    "weight_map": {"b": "model-00002-of-00002.safetensors", "a": "model-00001-of-00002.safetensors",
                   "c": "model-00001-of-00002.safetensors"}})");
  shard_index index;
  std::vector<std::string> problems;
  ASSERT_TRUE(read_shard_index(path, index, problems));
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(index.metadata["total_size"], 96);
  EXPECT_EQ(index.shards, (std::vector<std::string>{"model-00001-of-00002.safetensors",
                                                    "model-00002-of-00002.safetensors"}));
  using entry = std::pair<std::string, std::size_t>;
  EXPECT_EQ(index.weight_map, (std::vector<entry>{{"a", 0}, {"b", 1}, {"c", 0}}));
}

TEST(ShardIndex, HostileIndexesAreRefusedNamingIndexAndTensor) {
  struct hostile {
    const char* what;
    std::string content;
    std::string expected;  // a part of the one message
  };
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
    std::vector<std::string> problems;
    EXPECT_FALSE(read_shard_index(path, index, problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(path), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
  }
}

TEST(ShardIndex, AnIndexThatIsNotARegularFileIsNotRead) {
  const std::string dir = fresh_dir();
  const std::string fifo = dir + "/model.safetensors.index.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  shard_index index;
  std::vector<std::string> problems;
  EXPECT_FALSE(read_shard_index(fifo, index, problems));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "Failed to open file: " + fifo + ": not a regular file");
}

}  // namespace
