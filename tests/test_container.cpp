// gorvel::container, the reader that never ends the process: one table of
// hostile files run through it and through gorvel::check_container, which
// must agree on the kind and the words; lookups and reads of good files; and
// a host that survives a corpus of bad inputs in one process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/check.hpp"
#include "gorvel/container.hpp"
#include "gorvel/error.hpp"
#include "hostile_headers.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;
using gorvel::errc;

namespace {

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

// Reads on one object from several threads at once, from one file and from
// a sharded model, give every tensor's own bytes.
TEST(Container, ReadsFromSeveralThreadsAtOnce) {
  std::vector<tensor_spec> tensors;
  for (int i = 0; i < 64; ++i)
    tensors.push_back(
        {"t" + std::to_string(100 + i), "U8", {257}, std::string(257, char('A' + i % 50))});
  const std::string single = fresh_dir() + "/model.safetensors";
  write_file(single, build_container(tensors));
  const std::string dir = fresh_dir();
  nlohmann::json map = nlohmann::json::object();
  std::vector<std::vector<tensor_spec>> shards(4);
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    shards[i % 4].push_back(tensors[i]);
    map[tensors[i].name] = "s" + std::to_string(i % 4);
  }
  for (std::size_t k = 0; k < 4; ++k)
    write_file(dir + "/s" + std::to_string(k), build_container(shards[k]));
  write_file(dir + "/model.safetensors.index.json", nlohmann::json({{"weight_map", map}}).dump());

  for (const std::string& path : {single, dir + "/model.safetensors.index.json"}) {
    SCOPED_TRACE(path);
    const gorvel::container file(path);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round)
          for (std::size_t i = static_cast<std::size_t>(t); i < tensors.size(); i += 3) {
            bytes got;
            file.read(tensors[i].name, got);
            if (std::string(reinterpret_cast<const char*>(got.data()), got.size()) !=
                tensors[i].data)
              ++wrong[static_cast<std::size_t>(t)];
          }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
  }
}
