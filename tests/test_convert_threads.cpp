// A conversion on several threads writes the file that the one-thread
// conversion writes, byte for byte, from a single file and from shards, with
// padded rows and F32 tensors rounded to bfloat16, through the specified
// class (whose reads go one at a time) and through gorvel::model (whose
// reads run side by side); its progress comes in order on the caller's
// thread. A write that fails half way stops every thread and leaves the
// output as it was.

#include <cstdlib>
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
      for (const bool library : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + (library ? " threads, gorvel::model" : " threads"));
        gorvel::convert_options options;
        options.threads = threads;
        std::vector<std::size_t> done;
        const auto caller = std::this_thread::get_id();
        options.progress = [&](const conversion_progress& p) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          done.push_back(p.tensors_done);
        };
        if (library)
          gorvel::model(dir, gorvel::source_model).convert(d + "/threads.gorv", options);
        else
          GORV(dir, gorvel::source_model).convert_model(d + "/threads.gorv", options);
        EXPECT_TRUE(read_file(d + "/threads.gorv") == reference);
        ASSERT_EQ(done.size(), 21u);
        for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i + 1);
      }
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

// The k-th positional write of the output fails (strace's fault injection):
// the tool fails as a one-thread conversion does, the older output stays,
// and nothing else is left.
TEST(ConvertThreads, AWriteThatFailsHalfWayLeavesTheOutputAsItWas) {
  if (std::string(GORVEL_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
  if (std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const std::string d = fresh_dir();
  ASSERT_EQ(run_gorvel({"synth", d + "/m", "--layers", "2", "--hidden", "1024", "--intermediate",
                        "2816", "--vocab", "1000", "--quiet"},
                       d)
                .status,
            0);
  const std::string out = d + "/out/model.gorv";
  std::filesystem::create_directory(d + "/out");
  write_file(out, "older");
  for (const int k : {1, 2, 7}) {
    SCOPED_TRACE(k);
    const auto r = run_gorvel({"convert", d + "/m", "-o", out, "--force", "--threads", "3"}, d,
                              {"strace", "-f", "-qq", "-o", d + "/trace", "-e", "trace=pwrite64",
                               "-e", "inject=pwrite64:error=EIO:when=" + std::to_string(k)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gorvel convert: Failed to write output file: " + out + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(out), "older");
    EXPECT_EQ(folder_entries(d + "/out"), std::vector<std::string>{"model.gorv"});
  }
  std::filesystem::remove_all(d);
}

}  // namespace
