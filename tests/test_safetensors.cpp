// The container reader and writer: header loading, records, weight access,
// switching files, hostile files, and files written back by write_safetensors.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/safetensors.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;
using json = nlohmann::json;

namespace {

// Reaches the reader's state.
class reader : public SafeTensors {
 public:
  using SafeTensors::_load_tensors;
  using SafeTensors::fd_;
  using SafeTensors::metadata;
  using SafeTensors::model_path;
  using SafeTensors::SafeTensors;
  using SafeTensors::tensors;
};

// A container file with this content in a folder of its own.
std::string file_with(const std::string& content, const std::string& name = "model.safetensors") {
  const std::string path = fresh_dir() + "/" + name;
  write_file(path, content);
  return path;
}

std::string padded(std::string header, std::size_t n, char pad = ' ') {
  header.resize(std::max(header.size(), n), pad);
  return header;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::vector<std::string> names_of(const reader& r) {
  std::vector<std::string> names;
  for (const auto& t : r.tensors) names.push_back(t.name);
  return names;
}

std::string bytes_of(const bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// The whole standard error output of a failure: exactly one line.
testing::Matcher<const std::string&> line(const std::string& text) {
  return testing::Eq(text + "\n");
}

// One line that begins with `prefix` (the rest holds numbers worth reading
// but not worth spelling out here).
class line_starting_matcher : public testing::MatcherInterface<const std::string&> {
 public:
  explicit line_starting_matcher(std::string prefix) : prefix_(std::move(prefix)) {}
  bool MatchAndExplain(const std::string& s, testing::MatchResultListener*) const override {
    return s.rfind(prefix_, 0) == 0 && s.find('\n') == s.size() - 1;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is one line starting with \"" << prefix_ << "\"";
  }

 private:
  std::string prefix_;
};

testing::Matcher<const std::string&> line_starting(const std::string& prefix) {
  return testing::MakeMatcher(new line_starting_matcher(prefix));
}

// The header of a container image, parsed here without the library, and
// where its data region starts.
json header_of(const std::string& image, std::uint64_t& data_start) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(image.at(i));
  data_start = 8 + n;
  return json::parse(image.substr(8, n));
}

const char* tensor_f32 = R"({"dtype":"F32","shape":[2,3],"data_offsets":[0,24]})";

}  // namespace

// --- Header -------------------------------------------------------------------

TEST(ContainerHeader, MetadataAndIgnoredMembers) {
  struct header_case {
    std::string header;
    json metadata;
    std::vector<std::string> tensors;
  };
  const std::vector<header_case> cases = {
      {"{}", nullptr, {}},
      {R"({"__metadata__":{"format":"pt","k":"v"}})", {{"format", "pt"}, {"k", "v"}}, {}},
      {std::string(R"({"__metadata__":null,"t":)") + tensor_f32 + "}", nullptr, {"t"}},
      {R"({"__metadata__":[1,"two"]})", json::array({1, "two"}), {}},
      {R"({"__metadata__":{"a":{"b":{"c":{"d":[1]}}}}})",
       json::parse(R"({"a":{"b":{"c":{"d":[1]}}}})"),
       {}},
      // Only objects holding "dtype" are tensors.
      {std::string(R"({"x":{"no_dtype":1},"y":3,"z":[{"dtype":"F32"}],"t":)") + tensor_f32 + "}",
       nullptr,
       {"t"}},
      // "__metadata__" is never a tensor, whatever it holds.
      {R"({"__metadata__":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"k":"v"}})",
       {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {0, 4}}, {"k", "v"}},
       {}},
      {R"({"__metadata__":{"dtype":"no such dtype","shape":"ill-typed"}})",
       {{"dtype", "no such dtype"}, {"shape", "ill-typed"}},
       {}},
      // Brackets inside strings (escaped quotes included) are not nesting.
      {R"({"__metadata__":{"s":"a\")" + std::string(140, '[') + R"("}})",
       {{"s", "a\"" + std::string(140, '[')}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    reader r(file_with(container(c.header)));
    EXPECT_EQ(r.get_metadata(), c.metadata);
    EXPECT_EQ(r.metadata, c.metadata);
    EXPECT_EQ(names_of(r), c.tensors);
  }
}

TEST(ContainerHeader, KeysAreSortedBytewiseAndTheLastDuplicateWins) {
  const std::string header = std::string("{\"b.weight\":") + tensor_f32 +
                             ",\"a.weight\":" + tensor_f32 + ",\"B.weight\":" + tensor_f32 + "}";
  reader r(file_with(container(header)));
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"B.weight", "a.weight", "b.weight"}));

  const std::string twice = std::string("{\"t\":") + tensor_f32 +
                            R"(,"t":{"dtype":"I8","shape":[3],"data_offsets":[5,8]}})";
  reader dup(file_with(container(twice)));
  ASSERT_EQ(dup.tensors.size(), 1u);
  EXPECT_EQ(dup.tensors[0].dtype, "I8");
  EXPECT_EQ(dup.tensors[0].byte_size, 3u);
  EXPECT_EQ(dup.tensors[0].data_offsets,
            (std::vector<size_t>{13 + twice.size(), 16 + twice.size()}));
}

// Every dtype's width, shapes with zeros and scalars, and offsets made
// absolute by a header of 4000 bytes.
TEST(ContainerHeader, RecordsFromDtypeShapeAndOffsets) {
  struct record_case {
    std::string dtype;
    std::string shape;
    std::vector<size_t> recorded_shape;
    size_t element_count;
    size_t byte_size;
  };
  const std::vector<record_case> cases = {
      {"BF16", "[3]", {3}, 3, 6},
      {"FP16", "[3]", {3}, 3, 6},
      {"F32", "[2,3]", {2, 3}, 6, 24},
      {"U8", "[7]", {7}, 7, 7},
      {"I8", "[7]", {7}, 7, 7},
      {"I16", "[2]", {2}, 2, 4},
      {"I32", "[2]", {2}, 2, 8},
      {"I64", "[2]", {2}, 2, 16},
      {"F16", "[3]", {3}, 3, 6},
      {"F64", "[2]", {2}, 2, 16},
      {"BOOL", "[5]", {5}, 5, 5},
      {"U16", "[2]", {2}, 2, 4},
      {"U32", "[2]", {2}, 2, 8},
      {"U64", "[2]", {2}, 2, 16},
      {"F8_E5M2", "[3]", {3}, 3, 3},
      {"F8_E4M3", "[3]", {3}, 3, 3},
      {"GORV", "[32,256]", {32, 256}, 8192, 5120},
      {"GORV", "[1,3]", {1, 3}, 3, 1},
      {"GORV", "[1]", {1}, 1, 0},
      {"F32", "[]", {}, 1, 4},
      {"I8", "[4,0,3]", {4, 1, 3}, 12, 12},
      {"U8", "[0]", {1}, 1, 1},
  };
  std::string text = "{";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = (i < 10 ? "t0" : "t") + std::to_string(i);
    // The end offset is never compared with anything.
    text += std::string(i ? "," : "") + "\"" + name + "\":{\"dtype\":\"" + cases[i].dtype +
            "\",\"shape\":" + cases[i].shape + ",\"data_offsets\":[" + std::to_string(i * 100) +
            "," + std::to_string(i * 100 + 1) + "],\"extra\":\"ignored\"}";
  }
  text += "}";
  ASSERT_LT(text.size(), 4000u);
  reader r(file_with(container(padded(text, 4000))));
  ASSERT_EQ(r.tensors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& t = r.tensors[i];
    SCOPED_TRACE(c.dtype + " " + c.shape);
    EXPECT_EQ(t.dtype, c.dtype);
    EXPECT_EQ(t.shape, c.recorded_shape);
    EXPECT_EQ(t.element_count, c.element_count);
    EXPECT_EQ(t.byte_size, c.byte_size);
    EXPECT_EQ(t.data_offsets, (std::vector<size_t>{4008 + i * 100, 4009 + i * 100}));
    const tensor_metadata copy = r.get_tensor_metadata(t.name);
    EXPECT_EQ(copy.name, t.name);
    EXPECT_EQ(copy.data_offsets, t.data_offsets);
    EXPECT_EQ(copy.shape, t.shape);
  }
}

TEST(ContainerHeader, WhatMayFollowTheValue) {
  const std::string body = std::string("{\"t\":") + tensor_f32 + "}";
  struct suffix_case {
    std::string suffix;
    bool loads;
  };
  const std::vector<suffix_case> cases = {
      {"      ", true},  {std::string(50, '\0'), true},
      {" \n\t\r", true}, {std::string("  \0 trailing text after a NUL", 30), true},
      {"x", false},      {"}", false},
      {"{}", false},     {std::string(" x\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.suffix));
    const std::string path = file_with(container(body + c.suffix));
    if (c.loads) {
      reader r(path);
      EXPECT_EQ(names_of(r), std::vector<std::string>{"t"});
    } else {
      EXPECT_THROW(reader{path}, json::parse_error);
    }
  }
}

TEST(ContainerHeader, MalformedHeadersThrowParseErrors) {
  const std::vector<std::string> files = {
      container(""),                     // N = 0
      container(std::string(16, '\0')),  // nothing but padding
      container("{"),
      container("{/* comment */}"),
      container("// comment\n{}"),
      container("{\"a\":1,}"),
      container("not json"),
      le64(100) + "{\"a\":",  // the file ends inside an incomplete header
  };
  for (const auto& f : files) {
    SCOPED_TRACE(testing::PrintToString(f));
    EXPECT_THROW(reader{file_with(f)}, json::parse_error);
  }
}

// A tensor entry with a missing or ill-typed member is a type error; the
// records made before it stay.
TEST(ContainerHeader, IllTypedEntriesThrowTypeErrors) {
  const std::vector<std::string> bad = {
      R"({"dtype":"F32","data_offsets":[0,4]})",
      R"({"dtype":"F32","shape":[1]})",
      R"({"dtype":"F32","shape":3,"data_offsets":[0,4]})",
      R"({"dtype":"F32","shape":["3"],"data_offsets":[0,4]})",
      R"({"dtype":"F32","shape":[1],"data_offsets":{"begin":0}})",
      R"({"dtype":4,"shape":[1],"data_offsets":[0,4]})",
  };
  for (const auto& entry : bad) {
    SCOPED_TRACE(entry);
    const std::string path =
        file_with(container(std::string("{\"a\":") + tensor_f32 + ",\"b\":" + entry + "}"));
    EXPECT_THROW(reader{path}, json::type_error);
    reader r;
    EXPECT_THROW(r.switch_model(path), json::type_error);
    EXPECT_EQ(r.model_path, path);
    EXPECT_EQ(names_of(r), std::vector<std::string>{"a"});
  }
}

TEST(ContainerHeaderDeathTest, UnknownDtypeEndsTheProcess) {
  // Names are compared exactly: case, spacing and near relatives of the
  // table's names are unknown.
  for (const std::string dtype : {"f16", "bf16", "GORV ", "F8_E4M3FN", "F8_E5M2FNUZ", "C64", ""}) {
    SCOPED_TRACE(dtype);
    const std::string path = file_with(
        container(R"({"t":{"dtype":")" + dtype + R"(","shape":[1],"data_offsets":[0,2]}})"));
    EXPECT_EXIT(reader{path}, testing::ExitedWithCode(1),
                line("Unknown dtype: " + dtype + ": t in " + path));
  }
}

// Only a regular file, or a link to one, is opened; anything else is refused
// before it is opened for reading, so a FIFO with no writer cannot block.
TEST(ContainerHeaderDeathTest, WhatCannotBeOpenedEndsTheProcess) {
  const std::string dir = fresh_dir();
  const std::string good = file_with(container("{}"));
  const std::string missing = dir + "/absent.safetensors";
  const std::string fifo = dir + "/fifo.safetensors";
  const std::string fifo_link = dir + "/fifo-link.safetensors";
  const std::string good_link = dir + "/good-link.safetensors";
  const std::string dangling = dir + "/dangling.safetensors";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(fifo.c_str(), fifo_link.c_str()), 0);
  ASSERT_EQ(symlink(good.c_str(), good_link.c_str()), 0);
  ASSERT_EQ(symlink(missing.c_str(), dangling.c_str()), 0);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {missing, "No such file or directory"},
      {dangling, "No such file or directory"},
      {dir, "not a regular file"},
      {fifo, "not a regular file"},
      {fifo_link, "not a regular file"},
  };
  for (const auto& [path, why] : refused) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(reader{path}, testing::ExitedWithCode(1),
                line("Failed to open file: " + path + ": " + why));
    reader r(good);
    EXPECT_EXIT(r.switch_model(path), testing::ExitedWithCode(1),
                line("Failed to open file: " + path + ": " + why));
  }
  reader linked(good_link);
  EXPECT_TRUE(linked.tensors.empty());
  EXPECT_EQ(linked.path(), good_link);
}

// --- Weight access --------------------------------------------------------------

class WeightAccess : public testing::Test {
 protected:
  // "f": F32 [2, 3], 24 bytes; "g": I8 [5]; "one": a GORV tensor of 0 bytes.
  // The header is 1000 bytes long and the data region holds g before f.
  void SetUp() override {
    f_ = pattern(24, 1);
    g_ = pattern(5, 2);
    const std::string header =
        padded(R"({"f":{"dtype":"F32","shape":[2,3],"data_offsets":[5,29]},)"
               R"("g":{"dtype":"I8","shape":[5],"data_offsets":[0,5]},)"
               R"("one":{"dtype":"GORV","shape":[1],"data_offsets":[29,29]}})",
               1000);
    path_ = file_with(container(header, g_ + f_));
  }
  std::string f_, g_, path_;
};

TEST_F(WeightAccess, LoadsIntoEmptyAndSizedBuffers) {
  reader r(path_);
  bytes empty;
  EXPECT_EQ(r.load_weights(empty, "f"), "F32");
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_EQ(bytes_of(empty), f_);

  bytes sized(24);
  EXPECT_EQ(r.load_weights(sized, "f"), "F32");
  EXPECT_EQ(bytes_of(sized), f_);

  buffer<float> floats(6);
  r.load_weights(floats, "f");
  EXPECT_EQ(std::memcmp(floats.data(), f_.data(), 24), 0);

  // Loads position the stream themselves: any order gives the same bytes.
  bytes g1, f1, g2;
  r.load_weights(g1, "g");
  r.load_weights(f1, "f");
  r.load_weights(g2, "g");
  EXPECT_EQ(bytes_of(g1), g_);
  EXPECT_EQ(bytes_of(f1), f_);
  EXPECT_EQ(bytes_of(g2), g_);

  EXPECT_EQ(r.get_tensor_metadata("f").data_offsets, (std::vector<size_t>{1013, 1037}));
  EXPECT_TRUE(r.get_metadata().is_null());

  // A zero-byte tensor cannot size an empty buffer.
  bytes none;
  try {
    r.load_weights(none, "one");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot resize to zero size");
  }
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(WeightAccess, OffsetOverloadGathersWithoutTouchingTheRest) {
  reader r(path_);
  bytes dst(100);
  std::memset(dst.data(), 0xEE, dst.size());
  EXPECT_EQ(r.load_weights(dst, "f", 76), "F32");
  EXPECT_EQ(bytes_of(dst), std::string(76, '\xEE') + f_);

  // Several tensors side by side in one buffer.
  bytes gathered(40);
  std::memset(gathered.data(), 0x55, gathered.size());
  EXPECT_EQ(r.load_weights(gathered, "g", 24), "I8");
  EXPECT_EQ(r.load_weights(gathered, "f", 0), "F32");
  EXPECT_EQ(r.load_weights(gathered, "one", 40), "GORV");
  EXPECT_EQ(bytes_of(gathered), f_ + g_ + std::string(11, '\x55'));
}

TEST_F(WeightAccess, ListsAndDescribesTheOpenFile) {
  reader r(path_);
  EXPECT_EQ(r.tensor_names(), (std::vector<std::string>{"f", "g", "one"}));
  EXPECT_TRUE(r.has_tensor("g"));
  EXPECT_FALSE(r.has_tensor("G"));
  EXPECT_FALSE(r.has_tensor("__metadata__"));
  EXPECT_EQ(&r.records(), &r.tensors);
  ASSERT_NE(r.find_tensor("f"), nullptr);
  EXPECT_EQ(r.find_tensor("f")->data_offsets, (std::vector<size_t>{1013, 1037}));
  EXPECT_EQ(r.find_tensor("nope"), nullptr);
  EXPECT_EQ(r.path(), path_);
  EXPECT_EQ(r.header_length(), 1000u);
  EXPECT_EQ(r.file_size(), 8u + 1000u + 29u);

  const reader none;
  EXPECT_TRUE(none.tensor_names().empty());
  EXPECT_EQ(none.path(), "");
  EXPECT_EQ(none.file_size(), 0u);
  EXPECT_EQ(none.header_length(), 0u);
}

// Any slice of a tensor reads as the same bytes of the whole.
TEST_F(WeightAccess, ReadsSlicesOfATensor) {
  reader r(path_);
  const tensor_metadata& f = *r.find_tensor("f");
  for (const auto& [at, n] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 24}, {0, 1}, {23, 1}, {7, 11}, {24, 0}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(at) + " + " + std::to_string(n));
    std::string got(n, '\0');
    r.read_tensor_bytes(got.data(), f, at, n);
    EXPECT_EQ(got, f_.substr(at, n));
  }
  r.read_tensor_bytes(nullptr, *r.find_tensor("one"), 0, 0);
}

TEST_F(WeightAccess, SliceOutsideTheTensorOrFileEndsTheProcess) {
  reader r(path_);
  const tensor_metadata f = *r.find_tensor("f");
  tensor_metadata beyond = f;
  beyond.data_offsets = {1030, 1054};
  tensor_metadata no_offsets = f;
  no_offsets.data_offsets.clear();
  struct slice_case {
    const tensor_metadata* record;
    std::uint64_t at;
    std::size_t n;
    std::string message;
  };
  const std::vector<slice_case> cases = {
      {&f, 20, 5, "Read outside the tensor's data: f in {path}: bytes 20 + 5 > byte size 24"},
      {&f, 25, 0, "Read outside the tensor's data: f in {path}: bytes 25 + 0 > byte size 24"},
      {&f, UINT64_MAX, 2,
       "Read outside the tensor's data: f in {path}: bytes 18446744073709551615 + 2 > byte size "
       "24"},
      {&beyond, 0, 24,
       "Tensor data runs past the end of the file: f in {path}: bytes 1030 + 24 > file size 1037"},
      {&beyond, 4, 4,
       "Tensor data runs past the end of the file: f in {path}: bytes 1034 + 4 > file size 1037"},
      {&no_offsets, 0, 1, "Tensor has no data_offsets: f in {path}"},
  };
  for (const auto& c : cases) {
    std::string message = c.message;
    message.replace(message.find("{path}"), 6, path_);
    SCOPED_TRACE(message);
    std::string dst(64, '\0');
    EXPECT_EXIT(r.read_tensor_bytes(dst.data(), *c.record, c.at, c.n), testing::ExitedWithCode(1),
                line(message));
  }
}

TEST_F(WeightAccess, FailuresEndTheProcessWithOneLine) {
  reader r(path_);
  struct failure_case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<failure_case> cases = {
      {[&] {
         bytes b;
         r.load_weights(b, "nope");
       },
       "Weight not found: nope"},
      {[&] {
         bytes b(8);
         r.load_weights(b, "F", 0);
       },
       "Weight not found: F"},
      {[&] {
         bytes b(25);
         r.load_weights(b, "f");
       },
       "f size mismatch: 24 != 25"},
      {[&] {
         bytes b(23);
         r.load_weights(b, "f");
       },
       "f size mismatch: 24 != 23"},
      {[&] {
         buffer<float> b(24);
         r.load_weights(b, "f");
       },
       "f size mismatch: 24 != 96"},
      {[&] {
         bytes b;
         r.load_weights(b, "f", 0);
       },
       "f buffer size is 0"},
      {[&] {
         bytes b(100);
         r.load_weights(b, "f", 77);
       },
       "f buffer size insufficient: 100 < 77 + 24"},
      {[&] {
         buffer<int> b(6);
         r.load_weights(b, "g", 20);
       },
       "g buffer size insufficient: 24 < 20 + 5"},
      // An offset near the top of the range must not wrap the sum around.
      {[&] {
         bytes b(100);
         r.load_weights(b, "f", SIZE_MAX - 10);
       },
       "f buffer size insufficient: 100 < 18446744073709551605 + 24"},
      {[&] { r.get_tensor_metadata("F"); }, "Tensor not found: F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), line(c.message));
  }
}

TEST_F(WeightAccess, SwitchModelReplacesEverything) {
  const json meta = {{"origin", "second"}};
  const std::string second = file_with(build_container({{"h", "I16", {2}, "abcd"}}, meta));
  const std::string broken = file_with(container("{\"h\":"));

  reader r;
  EXPECT_TRUE(r.tensors.empty());
  EXPECT_TRUE(r.metadata.is_null());
  r.switch_model(path_);
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"f", "g", "one"}));
  r.switch_model(second);
  EXPECT_EQ(r.model_path, second);
  EXPECT_EQ(names_of(r), std::vector<std::string>{"h"});
  EXPECT_EQ(r.get_metadata(), meta);
  bytes h;
  EXPECT_EQ(r.load_weights(h, "h"), "I16");
  EXPECT_EQ(bytes_of(h), "abcd");

  // A header that does not parse leaves the object on the new path with no
  // tensors and the previous metadata.
  EXPECT_THROW(r.switch_model(broken), json::parse_error);
  EXPECT_EQ(r.model_path, broken);
  EXPECT_TRUE(r.tensors.empty());
  EXPECT_EQ(r.metadata, meta);

  r.switch_model(path_);
  EXPECT_TRUE(r.metadata.is_null());
  bytes f;
  r.load_weights(f, "f");
  EXPECT_EQ(bytes_of(f), f_);
}

// --- Hostile files --------------------------------------------------------------

// Files that lie about their sizes end the process with one line that names
// the file and tensor: no crash, no huge allocation, no stale bytes.
TEST(HostileFilesDeathTest, RefusedWithAClearMessage) {
  enum class step { open, load, load_at_offset };
  struct hostile_case {
    std::string what;
    std::string content;
    step action;
    std::string message;  // "{path}" stands for the file's path
  };
  const auto tensor = [](const std::string& dtype, const std::string& shape,
                         const std::string& offsets) {
    return R"({"t":{"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" +
           offsets + "}}";
  };
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"m\":";
  deep += "1" + std::string(100000, '}');
  const std::string wrapping = tensor("U8", "[1]", "[18446744073709551615,0]");
  const std::vector<hostile_case> cases = {
      {"empty file", "", step::open,
       "File too short for a header length: {path} holds 0 bytes, fewer than 8"},
      {"short prefix", std::string(7, '\x10'), step::open,
       "File too short for a header length: {path} holds 7 bytes, fewer than 8"},
      {"deep metadata", container("{\"__metadata__\":" + deep + "}"), step::open,
       "Header nested too deeply: {path} nests deeper than "},
      {"deep shape",
       container(tensor("F32", std::string(200, '[') + std::string(200, ']'), "[0,4]")), step::open,
       "Header nested too deeply: {path} nests deeper than "},
      {"shape count overflow", container(tensor("U8", "[4294967296,4294967296]", "[0,1]")),
       step::open, "Tensor shape overflows 64 bits: t in {path}: shape "},
      {"negative shape entry", container(tensor("U8", "[-1,2]", "[0,1]")), step::open,
       "Tensor shape overflows 64 bits: t in {path}: shape "},
      {"width overflow", container(tensor("F32", "[4611686018427387904]", "[0,1]")), step::open,
       "Tensor byte size overflows 64 bits: t in {path}: 4611686018427387904 elements of F32"},
      {"negative entry times width", container(tensor("I16", "[-1]", "[0,1]")), step::open,
       "Tensor byte size overflows 64 bits: t in {path}: 18446744073709551615 elements of I16"},
      {"packed size overflow", container(tensor("GORV", "[4611686018427387904]", "[0,1]")),
       step::open, "Tensor byte size overflows 64 bits: t in {path}: "},
      {"fractional shape entry", container(tensor("F32", "[1e30]", "[0,4]")), step::open,
       "Tensor shape entry out of range: t in {path}: "},
      {"negative fractional offset", container(tensor("F32", "[1]", "[-2.5,4]")), step::open,
       "Tensor data_offsets entry out of range: t in {path}: "},
      // The message names the offset as the header gave it.
      {"offset overflow", container(wrapping), step::open,
       "Tensor data offset overflows 64 bits: t in {path}: header length " +
           std::to_string(wrapping.size()) + " + offset 18446744073709551615"},
      {"header length overflow", le64(UINT64_MAX) + tensor("U8", "[1]", "[0,1]"), step::open,
       "Tensor data offset overflows 64 bits: t in {path}: header length 18446744073709551615"},
      {"data past the end", container(tensor("F32", "[4]", "[0,16]"), std::string(8, 'x')),
       step::load, "Tensor data runs past the end of the file: t in {path}: bytes "},
      {"data past the end, offset load",
       container(tensor("F32", "[4]", "[4,20]"), std::string(16, 'x')), step::load_at_offset,
       "Tensor data runs past the end of the file: t in {path}: bytes "},
      {"offset far beyond the end", container(tensor("U8", "[1]", "[1000000,1000001]")), step::load,
       "Tensor data runs past the end of the file: t in {path}: bytes "},
      // A terabyte-sized tensor in a tiny file is refused before any allocation.
      {"huge tensor", container(tensor("U8", "[1099511627776]", "[0,1]"), "x"), step::load,
       "Tensor data runs past the end of the file: t in {path}: bytes "},
      {"negative single dimension", container(tensor("U8", "[-1]", "[0,1]"), "x"), step::load,
       "Tensor data runs past the end of the file: t in {path}: bytes "},
      {"no data offsets", container(tensor("U8", "[1]", "[]"), "x"), step::load,
       "Tensor has no data_offsets: t in {path}"},
      {"no data offsets, offset load", container(tensor("U8", "[1]", "[]"), "x"),
       step::load_at_offset, "Tensor has no data_offsets: t in {path}"},
      {"huge header length", le64(std::uint64_t{1} << 62) + tensor("U8", "[1]", "[0,1]"),
       step::load,
       "Tensor data runs past the end of the file: t in {path}: bytes 4611686018427387912 + 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = file_with(c.content);
    std::string message = c.message;
    message.replace(message.find("{path}"), 6, path);
    const auto run = [&] {
      reader r(path);
      if (c.action == step::load) {
        bytes dst;
        r.load_weights(dst, "t");
      } else if (c.action == step::load_at_offset) {
        bytes dst(64);
        r.load_weights(dst, "t", 8);
      }
      std::exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), line_starting(message));
  }
}

// A file that shrinks after it was opened gives short reads: a load fails
// rather than leaving stale bytes, and a copy leaves nothing behind.
TEST(HostileFilesDeathTest, FileShrunkAfterOpening) {
  const std::string image = build_container({{"w", "U8", {16}, pattern(16, 1)}});
  const std::string path = file_with(image);
  reader r(path);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(image.size() - 12)), 0);
  const std::string message = "Failed to read tensor data: w in " + path + ": read 4 of 16 bytes";
  EXPECT_EXIT(
      {
        bytes dst;
        r.load_weights(dst, "w");
      },
      testing::ExitedWithCode(1), line_starting(message));
  EXPECT_EXIT(
      {
        bytes dst(20);
        r.load_weights(dst, "w", 4);
      },
      testing::ExitedWithCode(1), line_starting(message));
  EXPECT_EXIT(r.write_safetensors(folder_of(path) + "/out.safetensors"), testing::ExitedWithCode(1),
              line_starting(message));
  EXPECT_EQ(folder_entries(folder_of(path)), std::vector<std::string>{"model.safetensors"});
}

// A header length beyond the end of the file reads as NUL padding: a complete
// JSON value loads without an allocation of the stated length (which would
// fail at once under the sanitizers), an incomplete one does not parse.
TEST(HostileFiles, HeaderLengthBeyondTheFileReadsAsPadding) {
  const std::string complete = R"({"__metadata__":{"k":"v"}})";
  for (const std::uint64_t n : {std::uint64_t{1} << 35, std::uint64_t{1} << 40,
                                std::uint64_t{1} << 62, UINT64_MAX - 8, UINT64_MAX}) {
    SCOPED_TRACE(n);
    reader r(file_with(le64(n) + complete));
    EXPECT_EQ(r.get_metadata(), (json{{"k", "v"}}));
    EXPECT_TRUE(r.tensors.empty());
    EXPECT_THROW(reader{file_with(le64(n) + "{\"__metadata__\":{")}, json::parse_error);
  }
}

// A file whose size the kernel does not report (procfs) is read no further
// than the bytes it was measured to hold: its text is no header length to trust.
TEST(HostileFiles, UnmeasuredFileIsNotTrustedForItsLength) {
  EXPECT_THROW(reader{"/proc/self/status"}, json::parse_error);
}

TEST(HostileFiles, ModerateNestingLoads) {
  std::string nested = "1";
  for (int i = 0; i < 32; ++i) nested = (i % 2 ? "[" : "{\"k\":") + nested + (i % 2 ? "]" : "}");
  reader r(file_with(container("{\"__metadata__\":" + nested + "}")));
  EXPECT_EQ(r.get_metadata(), json::parse(nested));
}

// --- Writing ----------------------------------------------------------------------

// The written file reopens with the same records, metadata and bytes, and its
// layout holds exactly the tensors laid end to end.
TEST(ContainerWriter, RoundTrip) {
  std::vector<std::uint16_t> bf16 = {0x3F80, 0xBF80, 0x7FC0, 0x0000};
  // Stored out of name order, and one tensor larger than the copy's staging.
  const std::vector<tensor_spec> written = {
      {"z.bias", "F32", {3}, pattern(12, 3)},
      {"m.big", "U8", {(9u << 20) + 3}, pattern((9u << 20) + 3, 4)},
      {"a.weight", "BF16", {2, 2}, raw(bf16)},
      {"k.packed", "GORV", {32, 256}, pattern(5120, 5)},
      {"k.empty", "GORV", {1}, ""},
      {"c.ids", "I64", {2}, pattern(16, 6)},
      {"d.half", "FP16", {1, 3}, pattern(6, 7)},
      {"e.small", "I8", {4, 0, 2}, pattern(8, 8)},
      {"f.mid", "I16", {}, pattern(2, 9)},
      {"g.int", "I32", {1}, pattern(4, 10)},
  };
  const json meta = {{"format", "pt"}, {"nested", {{"list", {1, 2, 3}}, {"unicode", "\xC3\xA9"}}}};
  const std::string source = file_with(build_container(written, meta));
  const std::string dir = folder_of(source);
  const std::string out = dir + "/out.safetensors";

  reader src(source);
  src.write_safetensors(out);
  EXPECT_EQ(folder_entries(dir),
            (std::vector<std::string>{"model.safetensors", "out.safetensors"}));

  reader copy(out);
  EXPECT_EQ(copy.get_metadata(), meta);
  ASSERT_EQ(names_of(copy), names_of(src));
  std::size_t total = 0;
  for (std::size_t i = 0; i < src.tensors.size(); ++i) {
    const auto& a = src.tensors[i];
    const auto& b = copy.tensors[i];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(b.dtype, a.dtype);
    EXPECT_EQ(b.shape, a.shape);
    EXPECT_EQ(b.element_count, a.element_count);
    EXPECT_EQ(b.byte_size, a.byte_size);
    total += a.byte_size;
    if (a.byte_size == 0) continue;
    bytes x, y;
    EXPECT_EQ(src.load_weights(x, a.name), copy.load_weights(y, b.name));
    EXPECT_TRUE(bytes_of(x) == bytes_of(y));
    const auto entry = std::find_if(written.begin(), written.end(),
                                    [&](const tensor_spec& s) { return s.name == a.name; });
    EXPECT_TRUE(bytes_of(y) == entry->data);
  }

  // Read independently of the reader: prefix, header, and a data region of
  // exactly the tensors' bytes in name order.
  const std::string image = read_file(out);
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(image[i]);
  ASSERT_LE(8 + n, image.size());
  EXPECT_EQ(image.size(), 8 + n + total);
  const json header = json::parse(image.substr(8, n));
  EXPECT_EQ(header["__metadata__"], meta);
  std::size_t expected_offset = 0;
  for (const auto& t : src.tensors) {
    EXPECT_EQ(header[t.name]["data_offsets"],
              json::array({expected_offset, expected_offset + t.byte_size}));
    expected_offset += t.byte_size;
  }

  // Written again, from the copy and over an existing file (the first
  // source, still open in `src`): the same bytes.
  copy.write_safetensors(source);
  EXPECT_TRUE(read_file(source) == image);
  EXPECT_EQ(folder_entries(dir),
            (std::vector<std::string>{"model.safetensors", "out.safetensors"}));
}

TEST(ContainerWriter, EmptyAndUnopenedSources) {
  const std::string dir = fresh_dir();
  reader empty(file_with(container("{}")));
  empty.write_safetensors(dir + "/empty.safetensors");
  reader reopened(dir + "/empty.safetensors");
  EXPECT_TRUE(reopened.tensors.empty());
  EXPECT_TRUE(reopened.get_metadata().is_null());

  // An object on no file writes a container with no tensors.
  reader none;
  none.write_safetensors(dir + "/none.safetensors");
  reader none_reopened(dir + "/none.safetensors");
  EXPECT_TRUE(none_reopened.tensors.empty());
}

// A failed write leaves nothing at the destination (an older file there stays
// as it was) and no temporary file in its folder.
TEST(ContainerWriterDeathTest, FailuresLeaveNothingBehind) {
  const std::string source =
      file_with(build_container({{"w", "U8", {1 << 16}, pattern(1 << 16, 1)}}, {{"k", "v"}}));
  const std::string dir = folder_of(source);
  reader src(source);

  const std::string nowhere = dir + "/missing/out.safetensors";
  EXPECT_EXIT(src.write_safetensors(nowhere), testing::ExitedWithCode(1),
              line("Failed to open output file: " + nowhere));
  EXPECT_FALSE(file_exists(nowhere));

  const std::string out = dir + "/out.safetensors";
  const auto limited_write = [&](const std::string& path) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    src.write_safetensors(path);
    std::exit(0);
  };
  EXPECT_EXIT(limited_write(out), testing::ExitedWithCode(1),
              line("Failed to write output file: " + out));
  EXPECT_FALSE(file_exists(out));
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"model.safetensors"});

  write_file(out, "older file");
  EXPECT_EXIT(limited_write(out), testing::ExitedWithCode(1),
              line("Failed to write output file: " + out));
  EXPECT_EQ(read_file(out), "older file");
  EXPECT_EQ(folder_entries(dir),
            (std::vector<std::string>{"model.safetensors", "out.safetensors"}));

  // A source whose tensor runs past its end is refused before anything is written.
  const std::string truncated = file_with(build_container({{"w", "U8", {100}, pattern(10, 1)}}));
  const std::string truncated_dir = folder_of(truncated);
  reader bad(truncated);
  EXPECT_EXIT(bad.write_safetensors(truncated_dir + "/out.safetensors"), testing::ExitedWithCode(1),
              line_starting("Tensor data runs past the end of the file: w in " + truncated));
  EXPECT_EQ(folder_entries(truncated_dir), std::vector<std::string>{"model.safetensors"});
}

// Every dtype of the table, written by the tests' own writer (not the
// library's): listed, loaded byte for byte, and written back so that an
// independent parse of the copy finds the same tensors.
TEST(ContainerWriter, EveryStandardDtypeRoundTrips) {
  struct dtype_case {
    std::string dtype;
    std::size_t width;
    std::vector<std::size_t> shape;
  };
  const std::vector<dtype_case> cases = {
      {"BOOL", 1, {5}},       {"U8", 1, {2, 3}}, {"I8", 1, {3}},     {"F8_E5M2", 1, {4}},
      {"F8_E4M3", 1, {2}},    {"I16", 2, {3}},   {"U16", 2, {1, 2}}, {"F16", 2, {}},
      {"BF16", 2, {2, 2}},    {"I32", 4, {2}},   {"U32", 4, {3}},    {"F32", 4, {2, 1}},
      {"I64", 8, {2}},        {"U64", 8, {1}},   {"F64", 8, {3}},    {"FP16", 2, {2}},
      {"GORV", 1, {32, 256}},
  };
  std::vector<tensor_spec> tensors_given;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::size_t count = 1;
    for (const auto d : c.shape) count *= d;
    const std::size_t n = c.dtype == "GORV" ? count * 5 / 8 : count * c.width;
    // Stored in reverse name order, so the data region is not in record order.
    tensors_given.insert(tensors_given.begin(),
                         {"t." + c.dtype, c.dtype, c.shape, pattern(n, unsigned(i))});
  }
  const json meta = {{"format", "np"}, {"writer", "tests"}};
  const std::string source = file_with(build_container(tensors_given, meta));
  const std::string out = folder_of(source) + "/copy.safetensors";

  reader r(source);
  ASSERT_EQ(r.tensors.size(), cases.size());
  for (const auto& given : tensors_given) {
    SCOPED_TRACE(given.name);
    const tensor_metadata* t = r.find_tensor(given.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->dtype, given.dtype);
    EXPECT_EQ(t->shape, given.shape);
    EXPECT_EQ(t->byte_size, given.data.size());
    bytes b;
    EXPECT_EQ(r.load_weights(b, given.name), given.dtype);
    EXPECT_TRUE(bytes_of(b) == given.data);
  }
  r.write_safetensors(out);

  const std::string image = read_file(out);
  std::uint64_t data_start = 0;
  const json header = header_of(image, data_start);
  EXPECT_EQ(header.at("__metadata__"), meta);
  EXPECT_EQ(header.size(), tensors_given.size() + 1);
  for (const auto& given : tensors_given) {
    SCOPED_TRACE(given.name);
    const json& entry = header.at(given.name);
    EXPECT_EQ(entry.at("dtype"), given.dtype);
    EXPECT_EQ(entry.at("shape"), json(given.shape));
    const auto begin = entry.at("data_offsets").at(0).get<std::size_t>();
    const auto end = entry.at("data_offsets").at(1).get<std::size_t>();
    ASSERT_EQ(end - begin, given.data.size());
    EXPECT_TRUE(image.substr(data_start + begin, end - begin) == given.data);
  }
}

// A "__metadata__" value that looks like a tensor entry is written back
// whole, and no tensor takes its name.
TEST(ContainerWriter, MetadataHoldingADtypeKeyIsKept) {
  const json meta = {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {0, 4}}, {"k", "v"}};
  const std::string source = file_with(build_container({{"w", "I8", {3}, "abc"}}, meta));
  const std::string out = folder_of(source) + "/copy.safetensors";
  reader r(source);
  EXPECT_EQ(r.tensor_names(), std::vector<std::string>{"w"});
  r.write_safetensors(out);
  std::uint64_t data_start = 0;
  const json header = header_of(read_file(out), data_start);
  EXPECT_EQ(header.at("__metadata__"), meta);
  reader copy(out);
  EXPECT_EQ(copy.get_metadata(), meta);
  EXPECT_EQ(copy.tensor_names(), std::vector<std::string>{"w"});
}

// --- Read errors -------------------------------------------------------------------

// A failing read is reported as a read error with the system's reason, never
// as a short file or a bad header. The reader's descriptor is replaced by one
// on a folder, on which every read fails.
TEST(ReadErrorsDeathTest, FailedReadsNameTheSystemsReason) {
  const std::string source =
      file_with(build_container({{"w", "U8", {16}, pattern(16, 1)}}, {{"k", "v"}}));
  const std::string dir = folder_of(source);
  reader r(source);
  const std::uint64_t begin = r.find_tensor("w")->data_offsets[0];
  const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_GE(dup2(folder, r.fd_), 0);
  close(folder);

  const std::string data_message = "Failed to read tensor data: w in " + source +
                                   ": read 0 of 16 bytes at offset " + std::to_string(begin) +
                                   ": " + std::strerror(EISDIR);
  EXPECT_EXIT(
      {
        bytes dst;
        r.load_weights(dst, "w");
      },
      testing::ExitedWithCode(1), line(data_message));
  EXPECT_EXIT(
      {
        bytes dst(20);
        r.load_weights(dst, "w", 4);
      },
      testing::ExitedWithCode(1), line(data_message));
  EXPECT_EXIT(r.write_safetensors(dir + "/out.safetensors"), testing::ExitedWithCode(1),
              line(data_message));
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"model.safetensors"});

  r.tensors.clear();
  EXPECT_EXIT(r._load_tensors(), testing::ExitedWithCode(1),
              line("Failed to read file: " + source +
                   ": reading the header length: " + std::strerror(EISDIR)));
}

namespace {

std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Runs `argv` with `extra_env` added, its standard error into `err_path`;
// returns its exit status, or -1 when it did not exit.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                const std::string& err_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string out_path = err_path + ".out";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || out < 0 || dup2(err, 2) < 0 || dup2(out, 1) < 0) _exit(127);
    for (const auto& e : extra_env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Started by ReadErrors.InjectedFaults as its child, this program opens the
// container named by GORVEL_TEST_CONTAINER, loads every tensor and exits
// before any test runs.
const bool injected_faults_child = [] {
  const char* path = std::getenv("GORVEL_TEST_CONTAINER");
  if (path == nullptr) return false;
  SafeTensors file(path);
  for (const auto& name : file.tensor_names()) {
    bytes dst;
    file.load_weights(dst, name);
  }
  std::exit(0);
}();

// Real I/O errors (EIO injected by strace into the k-th read of the file): on
// the header length, on the header text and on tensor data.
TEST(ReadErrors, InjectedFaults) {
  const std::string strace = program_on_path("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const std::string source = file_with(build_container({{"w", "U8", {16}, pattern(16, 1)}}));
  const std::string err_path = folder_of(source) + "/stderr";
  std::string self(4096, '\0');
  const ssize_t len = readlink("/proc/self/exe", self.data(), self.size());
  ASSERT_GT(len, 0);
  self.resize(static_cast<std::size_t>(len));
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Leak checking at exit cannot run under a tracer.
  const std::vector<std::string> env = {
      "GORVEL_TEST_CONTAINER=" + source,
      "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
  const std::string eio = std::strerror(EIO);

  const std::vector<std::pair<int, std::string>> cases = {
      {1, "Failed to read file: " + source + ": reading the header length: " + eio},
      {2, "Failed to read file: " + source + ": reading the header: " + eio},
      {3, "Failed to read tensor data: w in " + source + ": read 0 of 16 bytes at offset "},
  };
  for (const auto& [k, message] : cases) {
    SCOPED_TRACE(k);
    const int status =
        run_program({strace, "-f", "-qq", "-o", err_path + ".trace", "-P", source, "-e",
                     "trace=pread64", "-e", "inject=pread64:error=EIO:when=" + std::to_string(k),
                     self, "--gtest_filter=ReadErrorsChild.DISABLED_OpenAndLoadEveryTensor",
                     "--gtest_also_run_disabled_tests"},
                    env, err_path);
    const std::string err = read_file(err_path);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_NE(err.find(": " + eio + "\n"), std::string::npos) << err;
  }
  // Without a fault the child loads everything.
  const int status =
      run_program({self, "--gtest_filter=ReadErrorsChild.DISABLED_OpenAndLoadEveryTensor",
                   "--gtest_also_run_disabled_tests"},
                  env, err_path);
  EXPECT_EQ(status, 0) << read_file(err_path);
}
