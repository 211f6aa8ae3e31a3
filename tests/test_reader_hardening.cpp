// The reader against files that change under it and headers that lie: a
// shard replaced after the model was opened, one shard under many names, an
// index too large to be real, records whose bytes are laid out wrongly, and
// lookups after a derived class edits the records.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/check.hpp"
#include "gorvel/container.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/model.hpp"
#include "gorvel/safetensors.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;
using gorvel::errc;

namespace {

std::string text_of(const bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The kind of the gorvel::error that `f` throws, with its message.
template <class F>
std::pair<errc, std::string> thrown(F&& f) {
  try {
    f();
  } catch (const gorvel::error& e) {
    return {e.kind(), e.what()};
  }
  return {errc::cancelled, "nothing thrown"};
}

// A model folder of two shards: a and b in s1, c in s2.
std::string two_shards() {
  const std::string dir = fresh_dir();
  write_file(dir + "/s1.safetensors",
             build_container({{"a", "U8", {2}, "ab"}, {"b", "U8", {2}, "cd"}}));
  write_file(dir + "/s2.safetensors", build_container({{"c", "U8", {2}, "ef"}}));
  write_file(dir + "/model.safetensors.index.json",
             nlohmann::json(
                 {{"weight_map",
                   {{"a", "s1.safetensors"}, {"b", "s1.safetensors"}, {"c", "s2.safetensors"}}}})
                 .dump());
  return dir;
}

// The container file at `path` with its header edited by `edit` (data
// offsets count from the data region, so the data stays where it was).
void edit_header(const std::string& path, const std::function<void(nlohmann::json&)>& edit) {
  const std::string file = read_file(path);
  const std::uint64_t n = read_le64(file);
  nlohmann::json header = nlohmann::json::parse(file.substr(8, n));
  edit(header);
  write_file(path, container(header.dump(), file.substr(8 + n)));
}

}  // namespace

// --- Headers longer than the first bytes that decide them --------------------

// A file of another format whose first eight bytes read as a header length of
// 4 GiB (the file is sparse: it costs no disk) is refused from its first bytes:
// the readers and the check run with an address space too small to hold the
// claimed header.
TEST(LongHeaders, AnotherFormatIsRefusedWithoutReadingItsClaimedLength) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized build reserves more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitized build reserves more address space than the limit leaves";
#endif
#endif
  const std::uint64_t claimed = std::uint64_t{1} << 32;
  const std::string path = fresh_dir() + "/model.gguf";
  std::string start(8, '\0');
  for (int i = 0; i < 8; ++i) start[i] = static_cast<char>((claimed >> (8 * i)) & 0xff);
  write_file(path, start + "GGUF\x03\0\0\0");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(8 + claimed)), 0);

  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0u);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  struct restore {
    rlimit saved;
    ~restore() { setrlimit(RLIMIT_AS, &saved); }
  } restore_limit{saved};

  const auto [kind, message] = thrown([&] { gorvel::container c(path); });
  EXPECT_EQ(kind, errc::format);
  EXPECT_THAT(message, testing::StartsWith("not a safetensors-layout file: " + path +
                                           ": its header is not valid JSON: "));
  const auto problems = gorvel::check_container(path);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].kind, errc::format);
  EXPECT_EQ(problems[0].message, message);
  EXPECT_THROW(SafeTensors{path}, nlohmann::json::parse_error);
}

// A header longer than the reader's first look gives the same records, or the
// same parse error, as the JSON library gives for the whole text, wherever the
// error lies.
TEST(LongHeaders, AgreeWithTheWholeTextWhereverTheirErrorLies) {
  nlohmann::json header;
  std::string data;
  for (int i = 0; i < 4000; ++i) {
    const std::string name = "tensor_with_a_long_name_" + std::to_string(i);
    header[name] = {{"dtype", "U8"}, {"shape", {1}}, {"data_offsets", {i, i + 1}}};
    data.push_back(static_cast<char>(i));
  }
  const std::string good = header.dump();
  ASSERT_GT(good.size(), 200'000u);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"valid", good},
      {"error at the start", "{x" + good.substr(1)},
      {"error past the first look", good.substr(0, 150'000) + "@" + good.substr(150'000)},
      {"cut short", good.substr(0, good.size() - 1)},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const std::string path = fresh_dir() + "/model.safetensors";
    write_file(path, container(text, data));
    std::string expected;
    try {
      const nlohmann::json parsed = nlohmann::json::parse(text);
      (void)parsed;
    } catch (const nlohmann::json::parse_error& e) {
      expected = e.what();
      expected = expected.substr(expected.find("] ") + 2);
    }
    if (expected.empty()) {
      gorvel::container c(path);
      EXPECT_EQ(c.names().size(), 4000u);
      bytes b;
      c.read("tensor_with_a_long_name_3999", b);
      EXPECT_EQ(text_of(b), std::string(1, static_cast<char>(3999)));
    } else {
      const auto [kind, message] = thrown([&] { gorvel::container c(path); });
      EXPECT_EQ(kind, errc::format);
      EXPECT_THAT(message, testing::EndsWith(": its header is not valid JSON: " + expected));
      try {
        SafeTensors reader(path);
        ADD_FAILURE() << "opened";
      } catch (const nlohmann::json::parse_error& e) {
        EXPECT_THAT(e.what(), testing::EndsWith(expected));
      }
    }
  }
}

// --- A shard replaced after the model was opened -----------------------------

TEST(ShardChanged, ReplacedOrRewrittenShardsAreRefusedOnReopen) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> changes = {
      {"replaced by another file with the same header",
       [](const std::string& shard) {
         write_file(shard + ".new", build_container({{"c", "U8", {2}, "XY"}}));
         ASSERT_EQ(std::rename((shard + ".new").c_str(), shard.c_str()), 0);
       }},
      {"grown in place",
       [](const std::string& shard) {
         write_file(shard, build_container({{"c", "U8", {2}, "ef"}}) + "more");
       }},
      {"rewritten in place, same size",
       [](const std::string& shard) {
         write_file(shard, build_container({{"c", "U8", {2}, "XY"}}));
         const timespec times[2] = {{1, 0}, {1, 0}};  // a modification time it cannot have had
         ASSERT_EQ(utimensat(AT_FDCWD, shard.c_str(), times, 0), 0);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    const std::string dir = two_shards();
    const std::string index = dir + "/model.safetensors.index.json";
    const std::string shard = dir + "/s2.safetensors";
    gorvel::container model(index);
    change(shard);
    const auto [kind, message] = thrown([&] {
      bytes c;
      model.read("c", c);
    });
    EXPECT_EQ(kind, errc::io);
    EXPECT_EQ(message.rfind("Shard changed since it was opened: " + shard, 0), 0u) << message;
    // Reads on threads open the shards again, and are refused alike.
    char c_bytes[2];
    EXPECT_EQ(thrown([&] {
                model.read_many({{"c", c_bytes, sizeof c_bytes}}, 2);
              }),
              std::make_pair(errc::io, message));
    // The shards that did not change still read.
    bytes a;
    model.read("a", a);
    EXPECT_EQ(text_of(a), "ab");

    // The original reader ends the process with the same line (on a model of
    // its own: a death test runs what comes before it again).
    EXPECT_EXIT(
        {
          const std::string other = two_shards();
          const std::string other_shard = other + "/s2.safetensors";
          SafeTensors original;
          original.switch_sharded(other + "/model.safetensors.index.json");
          bytes b;
          original.load_weights(b, "a");
          change(other_shard);
          original.load_weights(b, "c");
          std::exit(0);
        },
        testing::ExitedWithCode(1), testing::StartsWith("Shard changed since it was opened: "));
  }
}

// --- One shard under many names -----------------------------------------------

TEST(ShardAliases, OneFileUnderManyNamesIsReadAndReportedOnce) {
  constexpr int names = 1000;
  const std::string dir = fresh_dir();
  std::vector<tensor_spec> tensors;
  nlohmann::json map = nlohmann::json::object();
  for (int i = 0; i < names; ++i) {
    const std::string name = "t" + std::to_string(10000 + i);
    tensors.push_back({name, "U8", {4}, std::string(4, static_cast<char>('a' + i % 26))});
    const std::string link = "shard-" + std::to_string(i) + ".safetensors";
    map[name] = link;
  }
  // The last tensor claims more bytes than the file holds: one problem of
  // the one file.
  std::string file = build_container(tensors);
  file.resize(file.size() - 1);
  write_file(dir + "/blob", file);
  for (int i = 0; i < names; ++i) {
    const std::string link = dir + "/shard-" + std::to_string(i) + ".safetensors";
    ASSERT_EQ(
        i % 2 ? ::link((dir + "/blob").c_str(), link.c_str()) : ::symlink("blob", link.c_str()), 0);
  }
  const std::string index = dir + "/model.safetensors.index.json";
  write_file(index, nlohmann::json({{"weight_map", map}}).dump());

  const std::vector<gorvel::problem> problems = gorvel::check_model(dir);
  ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(messages(problems));
  EXPECT_THAT(problems[0].message,
              testing::StartsWith("Tensor data runs past the end of the file: t10999 in "));
  const gorvel::model_listing listing = gorvel::list_model(dir);
  EXPECT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.problems.size(), 1u);

  gorvel::container model(index);
  ASSERT_EQ(model.shard_files().size(), 1u);
  EXPECT_EQ(model.records().size(), static_cast<std::size_t>(names));
  bytes t;
  model.read("t10030", t);
  EXPECT_EQ(text_of(t), "eeee");
  EXPECT_EQ(model.tensor_file("t10999"), model.shard_files()[0]);
}

// --- An index too large to be real ---------------------------------------------

TEST(ShardIndexCap, IndexesBeyondTheBoundsAreRefusedBeforeTheyAreBuilt) {
  const auto index_with = [](std::size_t entries) {
    std::string text = "{\"weight_map\":{";
    for (std::size_t i = 0; i < entries; ++i)
      text += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"s\"";
    return text + "}}";
  };
  struct cap_case {
    std::string what;
    std::string text;
    std::string message;
  };
  const std::vector<cap_case> cases = {
      {"too many entries", index_with(262145), "more than 262144 names in its objects"},
      {"too many shards",
       [] {
         std::string text = "{\"weight_map\":{";
         for (int i = 0; i < 65537; ++i)
           text += (i ? ",\"t" : "\"t") + std::to_string(i) + "\":\"s" + std::to_string(i) + "\"";
         return text + "}}";
       }(),
       "names 65537 shard files, more than an index may (65536)"},
      {"too many bytes", "{\"metadata\":\"" + std::string(std::size_t{16} << 20, 'x') + "\"}",
       "more than an index may (16777216)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh_dir();
    write_file(dir + "/model.safetensors.index.json", c.text);
    const std::vector<gorvel::problem> problems = gorvel::check_model(dir);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, errc::format);
    EXPECT_THAT(problems[0].message, testing::HasSubstr(c.message));
    EXPECT_EQ(thrown([&] { gorvel::container{dir + "/model.safetensors.index.json"}; }).first,
              errc::format);
  }
}

// --- Records whose bytes are laid out wrongly -----------------------------------

TEST(RecordLayout, SpansThatDifferFromTheSizeAndOverlapsAreReportedAndStillOpen) {
  struct layout_case {
    std::string what;
    std::string header;
    std::string tensor;   // the record reported
    std::string message;  // the start of the problem, "{path}" the file
  };
  const std::vector<layout_case> cases = {
      {"a dimension of 0 with no bytes",
       R"({"q":{"dtype":"U8","shape":[0,4],"data_offsets":[0,0]},)"
       R"("r":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})",
       "q",
       "Tensor data span differs from its size: q in {path}: data_offsets span [115, 115) of 0 "
       "bytes, but shape [1, 4] of U8 takes 4 bytes"},
      {"an end before the begin", R"({"q":{"dtype":"U8","shape":[2],"data_offsets":[2,0]}})", "q",
       "Tensor data span differs from its size: q in {path}: "},
      {"two records on the same bytes",
       R"({"q":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},)"
       R"("r":{"dtype":"U8","shape":[2],"data_offsets":[2,4]}})",
       "r", "Tensor data overlaps another tensor's: r "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = fresh_dir() + "/model.safetensors";
    write_file(path, container(c.header, "abcd"));
    const std::vector<gorvel::problem> problems = gorvel::check_container(path);
    ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(messages(problems));
    EXPECT_EQ(problems[0].kind, errc::format);
    EXPECT_EQ(problems[0].tensor, c.tensor);
    std::string expected = c.message;
    const auto at = expected.find("{path}");
    if (at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_THAT(problems[0].message, testing::StartsWith(expected));
    // Both readers open the file and read the record as its size says.
    gorvel::container file(path);
    bytes q;
    file.read("q", q);
    EXPECT_EQ(q.size(), file.record("q").byte_size);
    SafeTensors original(path);
    bytes r;
    original.load_weights(r, "q");
    EXPECT_EQ(text_of(r), text_of(q));
  }
}

TEST(RecordLayoutDeathTest, AConversionRefusesOverlappingRecords) {
  const std::string dir = fresh_dir();
  write_file(dir + "/model.safetensors", build_container(source_model(model_shape{})));
  // One norm laid on another's bytes: the survey finds nothing wrong.
  edit_header(dir + "/model.safetensors", [](nlohmann::json& h) {
    h["model.layers.1.input_layernorm.weight"]["data_offsets"] =
        h["model.layers.0.input_layernorm.weight"]["data_offsets"];
  });
  const std::vector<gorvel::problem> problems = gorvel::check_model(dir);
  ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(messages(problems));
  EXPECT_THAT(problems[0].message, testing::StartsWith("Tensor data overlaps another tensor's: "));
  // The library's conversion throws that problem; the original one ends the
  // process with it.
  const auto [kind, message] = thrown([&] { gorvel::model(dir).convert(dir + "/model.gorv"); });
  EXPECT_EQ(kind, errc::format);
  EXPECT_EQ(message, problems[0].message);
  EXPECT_EXIT(GORV(dir).convert_model(dir + "/model.gorv"), testing::ExitedWithCode(1),
              regex_literal(problems[0].message + "\n"));
  EXPECT_FALSE(file_exists(dir + "/model.gorv"));
}

// --- Lookups after a derived class edits the records ----------------------------

namespace {

class editing_reader : public SafeTensors {
 public:
  using SafeTensors::SafeTensors;
  std::vector<tensor_metadata>& list() { return tensors; }
};

}  // namespace

TEST(RecordLookup, FindsTheFirstRecordInListOrderAfterEdits) {
  const std::string path = fresh_dir() + "/model.safetensors";
  write_file(path, build_container(
                       {{"a", "U8", {2}, "ab"}, {"b", "U8", {2}, "cd"}, {"c", "U8", {2}, "ef"}}));
  editing_reader r(path);
  auto& list = r.list();
  list[0].name = "z";           // renamed: now out of name order
  std::swap(list[1], list[2]);  // reordered: z, c, b
  list.push_back(list[1]);      // appended: a second "c", after the first
  list.back().dtype = "I8";
  list.push_back(list[2]);
  list.back().name = "appended";  // appended under a new name
  EXPECT_TRUE(r.has_tensor("z"));
  EXPECT_FALSE(r.has_tensor("a"));
  EXPECT_EQ(r.find_tensor("c"), &list[1]);  // the first "c" in list order
  EXPECT_EQ(r.get_tensor_metadata("c").dtype, "U8");
  bytes z, appended;
  EXPECT_EQ(r.load_weights(z, "z"), "U8");
  EXPECT_EQ(text_of(z), "ab");
  r.load_weights(appended, "appended");
  EXPECT_EQ(text_of(appended), "cd");
  EXPECT_EXIT(r.get_tensor_metadata("a"), testing::ExitedWithCode(1),
              testing::Eq("Tensor not found: a\n"));
}
