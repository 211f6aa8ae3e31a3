// gorvel::check_container: every problem the reader would meet, in the
// reader's words, without ending the process; checked against the original
// reader, which stops at the first of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/check.hpp"
#include "gorvel/safetensors.hpp"
#include "hostile_headers.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;

namespace {

// Four bad tensors (unknown dtype, ill-typed shape, bytes past the end, no
// data offsets) and a good one.
std::string several_problems() {
  return container(R"({"a":)" + entry("F17", "[1]", "[0,1]") + R"(,"b":)" +
                       entry("U8", "\"3\"", "[0,3]") + R"(,"c":)" +
                       entry("U8", "[100]", "[1,101]") + R"(,"d":)" + entry("U8", "[1]", "[]") +
                       R"(,"e":)" + entry("U8", "[1]", "[0,1]") + "}",
                   "x");
}

// What a host does with a file: open it and load every tensor (a zero-byte
// tensor through the offset overload, the one that takes it). The JSON
// library's exceptions are printed as they come.
[[noreturn]] void open_and_load(const std::string& path) {
  try {
    SafeTensors file(path);
    for (const auto& record : file.records()) {
      bytes dst;
      if (record.byte_size == 0) {
        bytes one(1);
        file.load_weights(one, record.name, 0);
      } else {
        file.load_weights(dst, record.name);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    std::cerr << e.what() << std::endl;
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

// The original reader stops at the check's first problem with the same line,
// or lets the JSON library's exception out, or (for what only the library's
// own reader refuses) opens the file.
TEST(CheckContainerDeathTest, DamagedFilesAgreeWithTheReader) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    const std::string path = make_hostile(c);
    const std::vector<gorvel::problem> found = gorvel::check_container(path);
    const std::vector<std::string> problems = messages(found);
    ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
    EXPECT_EQ(found[0].kind, c.kind) << problems[0];
    EXPECT_NE(problems[0].find(path), std::string::npos) << problems[0];
    EXPECT_EQ(problems[0].rfind(with_path(c.first, path), 0), 0u) << problems[0];

    if (c.original == "opens") {
      EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(0), testing::Eq(""));
    } else if (c.original == "json") {
      EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(1),
                  testing::StartsWith("[json.exception."));
    } else if (!c.original.empty()) {
      EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(1),
                  testing::StartsWith(with_path(c.original, path)));
    } else {
      EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(1), testing::Eq(problems[0] + "\n"));
    }
  }
}

TEST(CheckContainer, SeveralProblemsAreAllListed) {
  const std::string path = fresh_dir() + "/model.safetensors";
  write_file(path, several_problems());
  const std::vector<std::string> problems = messages(gorvel::check_container(path));
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0], "Unknown dtype: F17: a in " + path);
  EXPECT_EQ(problems[1].rfind("Ill-typed tensor entry: b in " + path + ": ", 0), 0u);
  EXPECT_EQ(problems[2].rfind("Tensor data runs past the end of the file: c in " + path, 0), 0u);
  EXPECT_EQ(problems[3], "Tensor has no data_offsets: d in " + path);
}

// Files that open and whose every tensor loads give no message, and the
// reader agrees.
TEST(CheckContainerDeathTest, GoodFilesGiveNothing) {
  const std::vector<std::string> files = {
      container("{}"),
      container("{}" + std::string(40, '\0')),
      build_container({{"w", "BF16", {2, 2}, std::string(8, 'w')},
                       {"b", "F16", {}, "bb"},
                       {"packed", "GORV", {32, 256}, std::string(5120, 'p')},
                       {"empty", "GORV", {1}, ""},
                       {"flags", "BOOL", {3}, std::string("\x01\x00\x01", 3)}},
                      {{"format", "pt"}}),
      build_container({{"w", "U8", {2}, "ab"}},
                      {{"dtype", "F17"}, {"shape", "not one"}, {"data_offsets", nullptr}}),
  };
  for (const auto& content : files) {
    SCOPED_TRACE(testing::PrintToString(content.substr(0, 80)));
    const std::string path = fresh_dir() + "/model.safetensors";
    write_file(path, content);
    EXPECT_TRUE(gorvel::check_container(path).empty());
    EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(0), testing::Eq(""));
  }
}
