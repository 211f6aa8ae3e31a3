// gorvel::check_container: every problem the reader would meet, in the
// reader's words, without ending the process; checked against the reader
// itself, which stops at the first of them.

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
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;

namespace {

std::string entry(const std::string& dtype, const std::string& shape, const std::string& offsets) {
  return R"({"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}";
}

std::string one_tensor(const std::string& dtype, const std::string& shape,
                       const std::string& offsets) {
  return "{\"t\":" + entry(dtype, shape, offsets) + "}";
}

// Four bad tensors (unknown dtype, ill-typed shape, bytes past the end, no
// data offsets) and a good one.
std::string several_problems() {
  return container(R"({"a":)" + entry("F17", "[1]", "[0,1]") + R"(,"b":)" +
                       entry("U8", "\"3\"", "[0,3]") + R"(,"c":)" +
                       entry("U8", "[100]", "[0,100]") + R"(,"d":)" + entry("U8", "[1]", "[]") +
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

struct damaged_case {
  std::string what;
  std::string content;          // the file's bytes, unless `special` makes the path
  std::string first;            // the start of the first message; "{path}" is the file
  std::size_t count = 1;        // how many problems there are
  bool json_exception = false;  // the reader throws the JSON library's exception
  // SafeTensors' first message when it differs: it reads a header length past
  // the end of the file as NUL padding.
  std::string reader = "";
};

std::string with_path(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

}  // namespace

TEST(CheckContainerDeathTest, DamagedFilesAgreeWithTheReader) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "[";
  const std::vector<damaged_case> cases = {
      {"missing file", "", "Failed to open file: {path}: No such file or directory"},
      {"folder", "", "Failed to open file: {path}: not a regular file"},
      {"fifo", "", "Failed to open file: {path}: not a regular file"},
      {"empty file", "", "File too short for a header length: {path} holds 0 bytes, fewer than 8"},
      {"truncated prefix", std::string(5, '\x20'),
       "File too short for a header length: {path} holds 5 bytes, fewer than 8"},
      {"huge header length, cut JSON", le64(std::uint64_t{1} << 62) + R"({"t":)",
       "not a safetensors-layout file: {path}: the header length 4611686018427387904 reaches past "
       "the end of the file (13 bytes)",
       1, false, "[json.exception.parse_error"},
      {"huge header length, complete JSON",
       le64(std::uint64_t{1} << 62) + one_tensor("U8", "[1]", "[0,1]"),
       "not a safetensors-layout file: {path}: the header length 4611686018427387904 reaches past "
       "the end of the file (",
       1, false,
       "Tensor data runs past the end of the file: t in {path}: bytes 4611686018427387912 + 1"},
      {"header length past a complete header",
       le64(std::uint64_t{1} << 40) + R"({"__metadata__":{"k":"v"}})",
       "not a safetensors-layout file: {path}: the header length 1099511627776 reaches past the "
       "end of the file (34 bytes)",
       1, false, "-"},
      {"header not an object", container("[1, 2]"),
       "not a safetensors-layout file: {path}: its header is a JSON array, not an object", 1, false,
       "-"},
      {"cut JSON", container(R"({"t":{"dtype":"U8","sha)"),
       "not a safetensors-layout file: {path}: its header is not valid JSON: ", 1, true},
      {"empty header", container(""),
       "not a safetensors-layout file: {path}: its header is not valid JSON: ", 1, true},
      {"trailing text", container("{} x"),
       "not a safetensors-layout file: {path}: its header is not valid JSON: ", 1, true},
      {"deep nesting", container(deep), "Header nested too deeply: {path} nests deeper than 128"},
      {"overflowing shape", container(one_tensor("U8", "[4294967296,4294967297]", "[0,1]")),
       "Tensor shape overflows 64 bits: t in {path}: shape [4294967296, 4294967297]"},
      {"overflowing byte size", container(one_tensor("I64", "[4611686018427387904]", "[0,1]")),
       "Tensor byte size overflows 64 bits: t in {path}: 4611686018427387904 elements of I64"},
      {"overflowing offset", container(one_tensor("U8", "[1]", "[18446744073709551615,0]")),
       "Tensor data offset overflows 64 bits: t in {path}: header length "},
      {"fractional shape", container(one_tensor("U8", "[1e300]", "[0,1]")),
       "Tensor shape entry out of range: t in {path}: 1e+300"},
      {"tensor past the end", container(one_tensor("F32", "[4]", "[0,16]"), std::string(15, 'x')),
       "Tensor data runs past the end of the file: t in {path}: bytes "},
      {"empty data_offsets", container(one_tensor("U8", "[1]", "[]"), "x"),
       "Tensor has no data_offsets: t in {path}"},
      {"unknown dtype", container(one_tensor("F17", "[1]", "[0,1]"), "x"),
       "Unknown dtype: F17: t in {path}"},
      {"shape not an array", container(one_tensor("U8", "3", "[0,1]"), "x"),
       "Ill-typed tensor entry: t in {path}: [json.exception.type_error", 1, true},
      {"dtype not a string", container(R"({"t":{"dtype":8,"shape":[1],"data_offsets":[0,1]}})"),
       "Ill-typed tensor entry: t in {path}: [json.exception.type_error", 1, true},
      {"no data_offsets member", container(R"({"t":{"dtype":"U8","shape":[1]}})", "x"),
       "Ill-typed tensor entry: t in {path}: [json.exception.type_error", 1, true},
      // Every problem, in the order the reader would meet them: the header's
      // records first, then the loads.
      {"several problems", several_problems(), "Unknown dtype: F17: a in {path}", 4},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = fresh_dir() + "/model.safetensors";
    if (c.what == "folder") {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (c.what == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.what != "missing file") {
      write_file(path, c.content);
    }

    const std::vector<std::string> problems = messages(gorvel::check_container(path));
    ASSERT_EQ(problems.size(), c.count) << testing::PrintToString(problems);
    for (const auto& p : problems) EXPECT_NE(p.find(path), std::string::npos) << p;
    const std::string& first = problems.front();
    EXPECT_EQ(first.rfind(with_path(c.first, path), 0), 0u) << first;

    // SafeTensors stops at that same first problem, in the same words, or
    // lets the JSON library's exception go on.
    if (c.reader == "-") {
      EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(0), testing::Eq(""));
    } else if (!c.reader.empty()) {
      EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(1),
                  testing::StartsWith(with_path(c.reader, path)));
    } else if (c.json_exception) {
      EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(1),
                  testing::StartsWith("[json.exception."));
    } else {
      EXPECT_EXIT(open_and_load(path), testing::ExitedWithCode(1), testing::Eq(first + "\n"));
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
