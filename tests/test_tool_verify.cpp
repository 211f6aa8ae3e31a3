// gorvel verify on several threads: whatever the thread count, it finds the
// same differences, the first and the last chunk of the data region
// included, and reports them the same way.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "tool_runner.hpp"

using namespace test_support;

namespace {

// Where a tensor's data starts in a container file.
std::uint64_t data_start_of(const std::string& file, const std::string& tensor) {
  const std::string bytes = read_file(file);
  const std::uint64_t length = read_le64(bytes);
  const nlohmann::json header = nlohmann::json::parse(bytes.substr(8, length));
  return 8 + length + header.at(tensor).at("data_offsets").at(0).get<std::uint64_t>();
}

void invert_byte(const std::string& file, std::uint64_t at) {
  std::string bytes = read_file(file);
  bytes.at(at) = static_cast<char>(~bytes.at(at));
  write_file(file, bytes);
}

TEST(VerifyThreads, FindTheSameDifferencesWhateverTheirCount) {
  if (std::string(GORVEL_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
  const std::string d = fresh_dir();
  // lm_head: 7000 rows of 512 columns, 438 chunks in three windows.
  ASSERT_EQ(
      run_gorvel(
          {"synth", d, "--layers", "2", "--intermediate", "1024", "--vocab", "7000", "--quiet"}, d)
          .status,
      0);
  ASSERT_EQ(run_gorvel({"convert", d, "--quiet"}, d).status, 0);
  const std::string file = d + "/model.gorv";

  for (const char* threads : {"1", "3", "64"}) {
    const tool_result r = run_gorvel({"verify", d, "--threads", threads, "--quiet"}, d);
    EXPECT_EQ(r.status, 0) << threads << r.out << r.err;
  }

  // The first chunk of the data region (lm_head's): rows 0 and 1, column 0.
  invert_byte(file, data_start_of(file, "lm_head.weight") + 1024);
  // The last chunk of the last packed weight: its last byte holds rows 30
  // and 31 of the chunk, column 255 (rows 1022-1023, column 511).
  const std::string up = "model.layers.1.mlp.up_proj.weight";
  invert_byte(file, data_start_of(file, up) + 64 * 5120 - 1);
  // The last byte of the file: the last norm's last element.
  invert_byte(file, std::filesystem::file_size(file) - 1);

  nlohmann::json first;
  for (const char* threads : {"1", "2", "5", "64"}) {
    SCOPED_TRACE(threads);
    const tool_result r = run_gorvel({"verify", d, "--threads", threads, "--json"}, d);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    doc.erase("seconds");
    const nlohmann::json& found = doc.at("differences");
    ASSERT_EQ(found.size(), 3u) << found.dump(2);
    EXPECT_EQ(found[0].at("tensor"), "lm_head.weight");
    EXPECT_EQ(found[0].at("row"), 0);
    EXPECT_EQ(found[0].at("column"), 0);
    EXPECT_EQ(found[0].at("differing"), 2);
    EXPECT_EQ(found[1].at("tensor"), up);
    EXPECT_EQ(found[1].at("row"), 1022);
    EXPECT_EQ(found[1].at("column"), 511);
    EXPECT_EQ(found[1].at("differing"), 2);
    EXPECT_EQ(found[2].at("tensor"), "model.layers.1.post_attention_layernorm.weight");
    EXPECT_EQ(found[2].at("column"), 511);
    if (first.is_null())
      first = doc;
    else
      EXPECT_EQ(doc, first);

    const tool_result text = run_gorvel({"verify", d, "--threads", threads, "--quiet"}, d);
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("FAIL " + up + ": 2 of "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" 3 mismatches"), std::string::npos) << text.out;
  }
  EXPECT_EQ(run_gorvel({"verify", d, "--threads", "0"}, d).status, 2);
  std::filesystem::remove_all(d);
}

}  // namespace
