// gorvel::container::read_many: every tensor of a file or of a sharded model
// read on several threads gives the bytes that read() gives one by one, and
// nothing is read when a request is wrong.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gorvel/container.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;

namespace {

// Bytes that differ from offset to offset, so that a piece read to the wrong
// place shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Tensors of many sizes: empty, a byte, odd sizes, and two of 9 MiB and
// more that are split across threads.
std::vector<tensor_spec> tensors(unsigned seed) {
  std::vector<tensor_spec> t;
  const std::size_t sizes[] = {
      0, 1, 3, 4096, 65537, (std::size_t{9} << 20) + 5, 123457, std::size_t{13} << 20};
  for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
    t.push_back({"t" + std::to_string(seed) + "." + std::to_string(i),
                 "U8",
                 {std::max<std::size_t>(sizes[i], 1)},
                 pattern(sizes[i], seed * 100 + unsigned(i))});
  t[0].shape = {0};
  return t;
}

std::vector<std::string> all_names(const gorvel::container& c) { return c.names(); }

void expect_same_as_read(gorvel::container& c, unsigned threads) {
  const std::vector<std::string> names = all_names(c);
  std::vector<std::string> dst;
  std::vector<gorvel::read_request> requests;
  for (const auto& n : names) dst.emplace_back(c.record(n).byte_size, '\x5A');
  for (std::size_t i = 0; i < names.size(); ++i)
    requests.push_back({names[i], dst[i].data(), dst[i].size()});
  c.read_many(requests, threads);
  for (std::size_t i = 0; i < names.size(); ++i) {
    bytes one;
    c.read(names[i], one);
    ASSERT_EQ(dst[i].size(), one.size()) << names[i];
    EXPECT_EQ(std::memcmp(dst[i].data(), one.data(), one.size()), 0) << names[i];
  }
}

TEST(ReadMany, GivesWhatReadGivesWhateverTheThreadCount) {
  const std::string dir = fresh_dir();
  write_file(dir + "/one.safetensors", build_container(tensors(1)));
  // Two shards and their index.
  write_file(dir + "/a.safetensors", build_container(tensors(2)));
  write_file(dir + "/b.safetensors", build_container(tensors(3)));
  nlohmann::json map = nlohmann::json::object();
  for (const auto& t : tensors(2)) map[t.name] = "a.safetensors";
  for (const auto& t : tensors(3)) map[t.name] = "b.safetensors";
  write_file(dir + "/model.safetensors.index.json", nlohmann::json({{"weight_map", map}}).dump());

  for (const char* file : {"/one.safetensors", "/model.safetensors.index.json"}) {
    gorvel::container c(dir + file);
    for (const unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
      SCOPED_TRACE(std::string(file) + ", threads " + std::to_string(threads));
      expect_same_as_read(c, threads);
    }
  }

  // Into buffers: an empty one sized, a typed one, a view of the right size.
  gorvel::container c(dir + "/one.safetensors");
  bytes sized;
  buffer<float> typed;
  std::string memory(4096, '\0');
  bytes view(memory.data(), memory.size());
  c.read_many({{"t1.5", sized}, {"t1.7", typed}, {"t1.3", view}}, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sized.data()), sized.size()),
            tensors(1)[5].data);
  EXPECT_EQ(typed.bytes::size(), std::size_t{13} << 20);
  EXPECT_EQ(std::memcmp(typed.bdata(), tensors(1)[7].data.data(), typed.bytes::size()), 0);
  EXPECT_EQ(memory, tensors(1)[3].data);
}

TEST(ReadMany, ChecksEveryRequestBeforeReadingAnything) {
  const std::string dir = fresh_dir();
  std::vector<tensor_spec> t = tensors(4);
  // A record past the end of the file: the file is cut short after writing.
  std::string image = build_container(t);
  write_file(dir + "/cut.safetensors", image.substr(0, image.size() - 10));
  write_file(dir + "/whole.safetensors", image);
  gorvel::container whole(dir + "/whole.safetensors");
  gorvel::container cut(dir + "/cut.safetensors");

  std::string first(t[4].data.size(), '\x11');
  std::string last(t[7].data.size(), '\x22');
  struct bad_case {
    const gorvel::container* c;
    std::vector<gorvel::read_request> requests;
    gorvel::errc kind;
    std::string message;
  };
  const std::vector<bad_case> cases = {
      {&whole,
       {{"t4.4", first.data(), first.size()}, {"missing", last.data(), 1}},
       gorvel::errc::not_found,
       "missing"},
      {&whole,
       {{"t4.4", first.data(), first.size()}, {"t4.7", last.data(), last.size() - 1}},
       gorvel::errc::size_mismatch,
       "t4.7 size mismatch"},
      {&whole,
       {{"t4.4", first.data(), first.size()}, {"t4.7", nullptr, last.size()}},
       gorvel::errc::invalid_argument,
       "t4.7"},
      {&cut,
       {{"t4.4", first.data(), first.size()}, {"t4.7", last.data(), last.size()}},
       gorvel::errc::format,
       "t4.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.c->read_many(c.requests, 4);
      ADD_FAILURE() << "nothing thrown";
    } catch (const gorvel::error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(first, std::string(first.size(), '\x11')) << "nothing read";
    EXPECT_EQ(last, std::string(last.size(), '\x22'));
  }

  bytes wrong(7);
  expect_throws_with<gorvel::error>(
      [&] {
        whole.read_many({{"t4.3", wrong}}, 2);
      },
      "t4.3 size mismatch: 4096 != 7");
  bytes empty;
  expect_throws_with<gorvel::error>(
      [&] {
        cut.read_many({{"t4.4", empty}, {"t4.7", empty}}, 2);
      },
      "t4.7");
  EXPECT_EQ(empty.size(), 0u) << "not sized before every check passed";
}

}  // namespace
