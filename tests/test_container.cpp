// gorvel::container, the reader that never ends the process: one table of
// hostile files run through it and through gorvel::check_container, which
// must agree on the kind and the words; lookups and reads of good files; and
// a host that survives a corpus of bad inputs in one process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/check.hpp"
#include "gorvel/container.hpp"
#include "gorvel/error.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;
using gorvel::errc;

namespace {

std::string entry(const std::string& dtype, const std::string& shape, const std::string& offsets) {
  return R"({"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" + offsets + "}";
}

std::string one_tensor(const std::string& dtype, const std::string& shape,
                       const std::string& offsets) {
  return "{\"t\":" + entry(dtype, shape, offsets) + "}";
}

std::string deep_nesting() { return container(std::string(1000, '[')); }

struct hostile_case {
  std::string what;
  std::string content;  // the file's bytes, unless `what` names a special file
  errc kind;
  std::string first;     // the start of the message; "{path}" is the file
  bool at_read = false;  // the file opens; reading tensor "t" fails
};

std::string with_path(std::string text, const std::string& path) {
  for (std::size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

const std::vector<hostile_case>& hostile_cases() {
  static const std::vector<hostile_case> cases = {
      {"missing file", "", errc::not_found, "Failed to open file: {path}: "},
      {"folder", "", errc::io, "Failed to open file: {path}: not a regular file"},
      {"fifo", "", errc::io, "Failed to open file: {path}: not a regular file"},
      {"empty file", "", errc::format, "File too short for a header length: {path} holds 0 bytes"},
      {"five bytes", std::string(5, ' '), errc::format, "File too short for a header length: "},
      {"header length past the end",
       le64(std::uint64_t{1} << 62) + one_tensor("U8", "[1]", "[0,1]"), errc::format,
       "not a safetensors-layout file: {path}: the header length 4611686018427387904 reaches "
       "past the end of the file"},
      {"not JSON", container("hello"), errc::format,
       "not a safetensors-layout file: {path}: its header is not valid JSON: "},
      {"empty header", container(""), errc::format,
       "not a safetensors-layout file: {path}: its header is not valid JSON: "},
      {"trailing text", container("{} x"), errc::format,
       "not a safetensors-layout file: {path}: its header is not valid JSON: "},
      {"cut JSON", container(R"({"t":{"dtype":"U8","sha)"), errc::format,
       "not a safetensors-layout file: {path}: its header is not valid JSON: "},
      {"a JSON array", container("[1,2]"), errc::format,
       "not a safetensors-layout file: {path}: its header is a JSON array, not an object"},
      {"a JSON number", container("7"), errc::format,
       "not a safetensors-layout file: {path}: its header is a JSON number, not an object"},
      {"deep nesting", deep_nesting(), errc::format,
       "Header nested too deeply: {path} nests deeper than 128"},
      {"unknown dtype", container(one_tensor("F17", "[1]", "[0,1]"), "x"), errc::unsupported,
       "Unknown dtype: F17: t in {path}"},
      {"shape not an array", container(one_tensor("U8", "3", "[0,1]"), "x"), errc::format,
       "Ill-typed tensor entry: t in {path}: "},
      {"dtype not a string", container(R"({"t":{"dtype":8,"shape":[1],"data_offsets":[0,1]}})"),
       errc::format, "Ill-typed tensor entry: t in {path}: "},
      {"no data_offsets member", container(R"({"t":{"dtype":"U8","shape":[1]}})", "x"),
       errc::format, "Ill-typed tensor entry: t in {path}: "},
      {"fractional shape", container(one_tensor("U8", "[1e300]", "[0,1]")), errc::format,
       "Tensor shape entry out of range: t in {path}: 1e+300"},
      {"overflowing shape", container(one_tensor("U8", "[4294967296,4294967297]", "[0,1]")),
       errc::format, "Tensor shape overflows 64 bits: t in {path}"},
      {"overflowing byte size", container(one_tensor("I64", "[4611686018427387904]", "[0,1]")),
       errc::format, "Tensor byte size overflows 64 bits: t in {path}"},
      {"overflowing offset", container(one_tensor("U8", "[1]", "[18446744073709551615,0]")),
       errc::format, "Tensor data offset overflows 64 bits: t in {path}"},
      {"tensor past the end", container(one_tensor("F32", "[4]", "[0,16]"), std::string(15, 'x')),
       errc::format, "Tensor data runs past the end of the file: t in {path}: ", true},
      {"empty data_offsets", container(one_tensor("U8", "[1]", "[]"), "x"), errc::format,
       "Tensor has no data_offsets: t in {path}", true},
  };
  return cases;
}

// The path of a fresh file made as `c` says.
std::string make_hostile(const hostile_case& c) {
  const std::string path = fresh_dir() + "/model.safetensors";
  if (c.what == "folder") {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
  } else if (c.what == "fifo") {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (c.what != "missing file") {
    write_file(path, c.content);
  }
  return path;
}

// The error that opening `path` and reading every tensor throws.
gorvel::error open_and_read_error(const std::string& path) {
  try {
    gorvel::container file(path);
    for (const auto& r : file.records()) {
      bytes dst;
      file.read(r.name, dst);
    }
  } catch (const gorvel::error& e) {
    return e;
  }
  return gorvel::error(errc::invalid_argument, "no error");
}

}  // namespace

TEST(Container, HostileFilesAgreeWithTheCheck) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    const std::string path = make_hostile(c);

    const std::vector<gorvel::problem> problems = gorvel::check_container(path);
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems.front().kind, c.kind) << problems.front().message;
    EXPECT_EQ(problems.front().message.rfind(with_path(c.first, path), 0), 0u)
        << problems.front().message;
    EXPECT_EQ(problems.front().path, path);
    EXPECT_EQ(problems.front().tensor, c.first.find(" t in ") != std::string::npos ? "t" : "");

    if (c.at_read) {
      const gorvel::container file(path);
      EXPECT_TRUE(file.contains("t"));
    } else {
      EXPECT_THROW(gorvel::container{path}, gorvel::error);
    }
    const gorvel::error e = open_and_read_error(path);
    EXPECT_EQ(e.kind(), problems.front().kind);
    EXPECT_EQ(e.what(), problems.front().message);
    EXPECT_EQ(e.path(), problems.front().path);
    EXPECT_EQ(e.tensor(), problems.front().tensor);
  }
}

TEST(Container, ReadsWhatTheHeaderDescribes) {
  const std::string path = fresh_dir() + "/model.safetensors";
  write_file(path, build_container({{"b", "F32", {2, 3}, std::string(24, 'b')},
                                    {"a", "U8", {4}, "aaaa"},
                                    {"p", "GORV", {32, 256}, std::string(5120, 'p')},
                                    {"z", "GORV", {1}, ""}},
                                   {{"format", "pt"}}));
  gorvel::container file(path);
  EXPECT_EQ(file.names(), (std::vector<std::string>{"a", "b", "p", "z"}));
  EXPECT_EQ(file.metadata(), (nlohmann::json{{"format", "pt"}}));
  EXPECT_EQ(file.path(), path);
  EXPECT_TRUE(file.shard_files().empty());
  EXPECT_EQ(file.tensor_file("a"), path);
  EXPECT_EQ(file.record("p").byte_size, 5120u);
  EXPECT_EQ(file.record("a").data_offsets[0], 8 + file.header_length() + 24);

  bytes all;
  file.read("b", all);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(all.data()), all.size()),
            std::string(24, 'b'));
  char mine[4] = {};
  file.read("a", mine, sizeof mine);
  EXPECT_EQ(std::string(mine, 4), "aaaa");
  char part[3] = {};
  file.read_range("p", 5117, part, 3);
  EXPECT_EQ(std::string(part, 3), "ppp");
  bytes none;
  file.read("z", none);  // a tensor of no bytes leaves an empty buffer empty
  EXPECT_EQ(none.size(), 0u);

  const auto kind_of = [](auto&& f) {
    try {
      f();
    } catch (const gorvel::error& e) {
      return e.kind();
    }
    return errc::cancelled;  // not thrown by a read
  };
  EXPECT_EQ(kind_of([&] { file.record("c"); }), errc::not_found);
  EXPECT_EQ(kind_of([&] { file.tensor_file("c"); }), errc::not_found);
  EXPECT_EQ(kind_of([&] {
              bytes d;
              file.read("c", d);
            }),
            errc::not_found);
  EXPECT_EQ(kind_of([&] {
              bytes d(25);
              file.read("b", d);
            }),
            errc::size_mismatch);
  EXPECT_EQ(kind_of([&] { file.read("a", mine, 3); }), errc::size_mismatch);
  EXPECT_EQ(kind_of([&] { file.read_range("p", 5118, part, 3); }), errc::invalid_argument);

  // The object stays usable after each of them.
  gorvel::container moved = std::move(file);
  moved.read("a", mine, sizeof mine);
  EXPECT_EQ(std::string(mine, 4), "aaaa");
}

// What a host meets in one process: a corpus of damaged files, an unknown
// tensor name, a wrong-size buffer and a missing folder, each caught with its
// kind, and then a good file that opens and reads.
TEST(Container, AHostSurvivesEveryBadInputInOneProcess) {
  std::size_t caught = 0;
  for (const auto& c : hostile_cases()) {
    const gorvel::error e = open_and_read_error(make_hostile(c));
    EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
    ++caught;
  }
  const std::string good = fresh_dir() + "/model.safetensors";
  write_file(good, build_container({{"w", "BF16", {2, 2}, "abcdefgh"}}));
  gorvel::container file(good);
  try {
    bytes d;
    file.read("nothing", d);
    ADD_FAILURE() << "an unknown name was read";
  } catch (const gorvel::error& e) {
    EXPECT_EQ(e.kind(), errc::not_found);
    EXPECT_EQ(e.tensor(), "nothing");
  }
  try {
    bytes d(7);
    file.read("w", d);
    ADD_FAILURE() << "a 7-byte buffer took 8 bytes";
  } catch (const gorvel::error& e) {
    EXPECT_EQ(e.kind(), errc::size_mismatch);
    EXPECT_STREQ(e.what(), "w size mismatch: 8 != 7");
  }
  try {
    gorvel::container missing(fresh_dir() + "/no/such/folder/model.safetensors");
    ADD_FAILURE() << "a missing folder opened";
  } catch (const gorvel::error& e) {
    EXPECT_EQ(e.kind(), errc::not_found);
  }
  bytes d;
  file.read("w", d);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data()), d.size()), "abcdefgh");
  EXPECT_EQ(caught, hostile_cases().size());
}
