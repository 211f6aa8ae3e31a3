// A conversion on several threads writes the file that the one-thread
// conversion writes, byte for byte, from a single file and from shards, with
// padded rows and F32 tensors rounded to bfloat16; its progress comes in
// order on the caller's thread.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gorvel/gorvel.hpp"
#include "gorvel/model.hpp"
#include "support.hpp"
#include "tool_runner.hpp"

using namespace test_support;

namespace {

TEST(ConvertThreads, WriteTheSameBytesWhateverTheirCount) {
  if (std::string(GORVEL_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
  const std::string d = fresh_dir();
  // lm_head 1000 rows (padded to 1024), k and v 80 rows; wide enough for
  // several steps a tensor.
  ASSERT_EQ(run_gorvel({"synth", d + "/one", "--layers", "2", "--hidden", "1024", "--intermediate",
                        "2816", "--vocab", "1000", "--quiet"},
                       d)
                .status,
            0);
  ASSERT_EQ(run_gorvel({"synth", d + "/shards", "--layers", "2", "--hidden", "1024",
                        "--intermediate", "2816", "--vocab", "1000", "--shards", "3", "--quiet"},
                       d)
                .status,
            0);
  for (const char* model : {"/one", "/shards"}) {
    SCOPED_TRACE(model);
    const std::string dir = d + model;
    GORV one(dir, gorvel::source_model);
    one.convert_model(d + "/reference.gorv");
    const std::string reference = read_file(d + "/reference.gorv");
    for (const unsigned threads : {2u, 3u, 8u, 0u}) {
      SCOPED_TRACE(threads);
      GORV g(dir, gorvel::source_model);
      gorvel::convert_options options;
      options.threads = threads;
      std::vector<std::size_t> done;
      const auto caller = std::this_thread::get_id();
      options.progress = [&](const conversion_progress& p) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        done.push_back(p.tensors_done);
      };
      g.convert_model(d + "/threads.gorv", options);
      EXPECT_TRUE(read_file(d + "/threads.gorv") == reference);
      ASSERT_EQ(done.size(), 21u);
      for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i + 1);
    }
    // A callback's exception stops the workers and leaves no file.
    {
      GORV g(dir, gorvel::source_model);
      gorvel::convert_options options;
      options.threads = 4;
      options.progress = [](const conversion_progress& p) {
        if (p.tensors_done == 5) throw std::runtime_error("stop here");
      };
      EXPECT_THROW(g.convert_model(d + "/stopped.gorv", options), std::runtime_error);
      EXPECT_FALSE(file_exists(d + "/stopped.gorv"));
    }
    // The tool, on all cores by default and with --threads.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--threads", "5"}}) {
      std::vector<std::string> args = {"convert",        dir,       "-o",
                                       d + "/tool.gorv", "--force", "--quiet"};
      args.insert(args.end(), extra.begin(), extra.end());
      ASSERT_EQ(run_gorvel(args, d).status, 0);
      EXPECT_TRUE(read_file(d + "/tool.gorv") == reference);
    }
  }
  std::filesystem::remove_all(d);
}

}  // namespace
