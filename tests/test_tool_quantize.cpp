// gorvel quantize as a user runs it: the plan before anything is written,
// the problems one per line, what is copied and what is left out, --quiet,
// --force over an existing model, the same bytes for any --threads, and what
// --sync leaves (for quantize and for the convert after it) when a flush to
// the disk fails.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/gorvel.hpp"
#include "model_builder.hpp"
#include "support.hpp"
#include "tool_runner.hpp"

namespace {

using test_support::read_file;
using test_support::tensor_spec;
using test_support::write_file;

const char* const projections[] = {".self_attn.q_proj.weight", ".self_attn.k_proj.weight",
                                   ".self_attn.v_proj.weight", ".self_attn.o_proj.weight",
                                   ".mlp.gate_proj.weight",    ".mlp.up_proj.weight",
                                   ".mlp.down_proj.weight"};

// A one-layer F32 llama checkpoint of hidden size `hidden` and MLP size
// `inter`, with a config.json.
std::string float_checkpoint(std::size_t hidden, std::size_t inter) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<tensor_spec> t;
  auto matrix = [&](const std::string& name, std::size_t rows, std::size_t cols) {
    std::vector<float> v(rows * cols);
    for (float& x : v) x = normal(rng);
    t.push_back({name, "F32", {rows, cols}, test_support::raw(v)});
  };
  auto vec = [&](const std::string& name, std::size_t n) {
    t.push_back({name, "F32", {n}, test_support::raw(std::vector<float>(n, 1.0f))});
  };
  matrix("model.embed_tokens.weight", 8, hidden);
  vec("model.norm.weight", hidden);
  const std::string p = "model.layers.0";
  vec(p + ".input_layernorm.weight", hidden);
  vec(p + ".post_attention_layernorm.weight", hidden);
  const std::size_t rows[] = {hidden, 32, 32, hidden, inter, inter, hidden};
  for (int j = 0; j < 7; ++j)
    matrix(p + projections[j], rows[j], j == 3 ? hidden : j == 6 ? inter : hidden);
  const std::string dir = test_support::fresh_dir();
  write_file(dir + "/model.safetensors", test_support::build_container(t));
  write_file(dir + "/config.json", "{\"hidden_size\": " + std::to_string(hidden) + "}");
  return dir;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

class ToolQuantize : public testing::Test {
 protected:
  test_support::tool_result run(const std::vector<std::string>& args) {
    return test_support::run_gorvel(args, capture_);
  }
  test_support::tool_result run_under(const std::vector<std::string>& prefix,
                                      const std::vector<std::string>& args) {
    return test_support::run_gorvel(args, capture_, prefix);
  }
  std::string capture_ = test_support::fresh_dir();
};

// --dry-run writes nothing and prints the plan; its size is the output's.
// The problems of a checkpoint that cannot convert come one per line, in
// words of dimensions and columns, the same with and without --dry-run.
TEST_F(ToolQuantize, DryRunPrintsThePlanAndTheProblems) {
  const std::string good = float_checkpoint(256, 512);
  const std::string out = test_support::fresh_dir() + "/out";
  const auto plan = run({"quantize", good, out, "--dry-run", "--json"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const nlohmann::json doc = nlohmann::json::parse(plan.out);
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("problems").size(), 0u);
  EXPECT_EQ(doc.at("steps").size(), 12u);  // 11 tensors and the lm_head made
  EXPECT_EQ(doc.at("files").at("copied"), nlohmann::json::array({"config.json"}));
  EXPECT_FALSE(test_support::file_exists(out));
  const auto text = run({"quantize", good, out, "--dry-run"});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(test_support::contains(text.out, "lm_head.weight"));
  EXPECT_TRUE(test_support::contains(text.out, "quantize --dry-run: would write " + out));
  EXPECT_FALSE(test_support::file_exists(out));
  ASSERT_EQ(run({"quantize", good, out, "--quiet"}).status, 0);
  EXPECT_EQ(read_file(out + "/model.safetensors").size(), doc.at("output_bytes"));

  const std::string bad = float_checkpoint(576, 1440);
  const std::string bad_out = test_support::fresh_dir() + "/out";
  const std::vector<std::string> expected = {
      "gorvel quantize: hidden size 576 is not a multiple of 256: the NPU layout packs 256 "
      "columns per chunk (the columns of model.embed_tokens.weight, shape [8, 576])",
      "gorvel quantize: intermediate size 1440 is not a multiple of 256: the NPU layout packs "
      "256 columns per chunk (the columns of model.layers.0.mlp.down_proj.weight, shape [576, "
      "1440])"};
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "--dry-run" : "quantize");
    std::vector<std::string> args = {"quantize", bad, bad_out};
    if (dry) args.push_back("--dry-run");
    const auto r = run(args);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> err = lines_of(r.err);
    if (!dry) {
      ASSERT_FALSE(err.empty());
      EXPECT_TRUE(test_support::contains(err.back(), "cannot be quantized: 2 problems"));
      err.pop_back();
    }
    EXPECT_EQ(err, expected);
    EXPECT_EQ(r.err.find("code word"), std::string::npos);
    EXPECT_FALSE(test_support::file_exists(bad_out));
  }
  // With --json, one document whatever the outcome.
  for (const bool dry : {true, false}) {
    std::vector<std::string> args = {"quantize", bad, bad_out, "--json"};
    if (dry) args.push_back("--dry-run");
    const auto json = run(args);
    EXPECT_EQ(json.status, 1);
    const nlohmann::json failed = nlohmann::json::parse(json.out);
    EXPECT_EQ(failed.at("ok"), false);
    const nlohmann::json& problems = failed.at("problems");
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].at("kind"), "unsupported");
    EXPECT_EQ(problems[1].at("tensor"), "model.layers.0.mlp.down_proj.weight");
  }
  const auto refused = run({"quantize", good, out, "--json"});  // out holds a model
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(nlohmann::json::parse(refused.out).at("problems")[0].at("kind"), "invalid_argument");
}

// What is copied and what is left out is said in the text and the JSON;
// --quiet prints the summary line only; OUT's missing parents are made.
TEST_F(ToolQuantize, SaysWhatItCopiedAndSkipped) {
  const std::string src = float_checkpoint(256, 256);
  write_file(src + "/tokenizer.json", "{}");
  write_file(src + "/pytorch_model.bin", "weights");
  ASSERT_EQ(::mkdir((src + "/original").c_str(), 0777), 0);
  const std::string base = test_support::fresh_dir();
  const auto text = run({"quantize", src, base + "/a/text"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(test_support::contains(text.out, "\ncopied: config.json, tokenizer.json\n"));
  EXPECT_TRUE(test_support::contains(text.out, "\nskipped weight files: pytorch_model.bin\n"));
  EXPECT_TRUE(test_support::contains(text.out, "\nskipped folders: original\n"));

  const auto quiet = run({"quantize", src, base + "/b/quiet", "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const std::vector<std::string> lines = lines_of(quiet.out);
  ASSERT_EQ(lines.size(), 1u) << quiet.out;
  EXPECT_EQ(lines[0].rfind("quantize: wrote " + base + "/b/quiet/model.safetensors", 0), 0u);

  const auto json = run({"quantize", src, base + "/c/json", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json files = nlohmann::json::parse(json.out).at("files");
  EXPECT_EQ(files.at("copied"), nlohmann::json::array({"config.json", "tokenizer.json"}));
  EXPECT_EQ(files.at("skipped_weights"), nlohmann::json::array({"pytorch_model.bin"}));
  EXPECT_EQ(files.at("skipped_folders"), nlohmann::json::array({"original"}));
  EXPECT_EQ(test_support::folder_entries(base + "/c/json"),
            (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
}

// An existing model is replaced only with --force; the model.gorv converted
// from it is removed by the commit, and said so; convert then works again.
TEST_F(ToolQuantize, ForceReplacesAnExistingModelAndItsStaleConversion) {
  const std::string first = float_checkpoint(256, 256);
  const std::string second = float_checkpoint(256, 512);
  const std::string out = test_support::fresh_dir() + "/out";
  ASSERT_EQ(run({"quantize", first, out, "--quiet"}).status, 0);
  ASSERT_EQ(run({"convert", out, "--quiet"}).status, 0);
  ASSERT_TRUE(test_support::file_exists(out + "/model.gorv"));
  const std::string old_model = read_file(out + "/model.safetensors");

  const auto refused = run({"quantize", second, out});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(test_support::contains(refused.err, out + "/model.safetensors exists"));
  EXPECT_EQ(read_file(out + "/model.safetensors"), old_model);
  EXPECT_TRUE(test_support::file_exists(out + "/model.gorv"));

  const auto forced = run({"quantize", second, out, "--force", "--json"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const nlohmann::json doc = nlohmann::json::parse(forced.out);
  EXPECT_EQ(doc.at("replaced_model"), true);
  EXPECT_EQ(doc.at("removed"), nlohmann::json::array({out + "/model.gorv"}));
  EXPECT_FALSE(test_support::file_exists(out + "/model.gorv"));
  EXPECT_NE(read_file(out + "/model.safetensors"), old_model);
  ASSERT_EQ(run({"convert", out, "--quiet"}).status, 0);
  EXPECT_EQ(run({"verify", out}).status, 0);

  // Said on the summary line, the one line --quiet prints.
  const auto quiet = run({"quantize", first, out, "--force", "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  const std::vector<std::string> lines = lines_of(quiet.out);
  ASSERT_EQ(lines.size(), 1u) << quiet.out;
  EXPECT_TRUE(test_support::contains(lines[0], "; removed " + out + "/model.gorv (of an earlier"))
      << lines[0];
  EXPECT_FALSE(test_support::file_exists(out + "/model.gorv"));
}

// A hub cache folder stands for the snapshot its refs/main names, whose
// files are links into the cache's blobs: they are copied as files.
TEST_F(ToolQuantize, TakesAHubCacheFolder) {
  const std::string checkpoint = float_checkpoint(256, 256);
  const std::string cache = test_support::fresh_dir() + "/models--org--name";
  const std::string snapshot = cache + "/snapshots/0123abcd";
  ASSERT_EQ(::mkdir(cache.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((cache + "/refs").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((cache + "/snapshots").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(snapshot.c_str(), 0777), 0);
  write_file(cache + "/refs/main", "0123abcd\n");
  for (const char* name : {"model.safetensors", "config.json"})
    ASSERT_EQ(::symlink((checkpoint + "/" + name).c_str(), (snapshot + "/" + name).c_str()), 0);
  const std::string out = test_support::fresh_dir() + "/out";
  const auto r = run({"quantize", cache, out, "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(test_support::contains(r.err, snapshot));
  EXPECT_NE(read_file(out + "/config.json").find("\"quantization_config\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat((out + "/config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The output is the same bytes whatever --threads says.
TEST_F(ToolQuantize, ThreadsGiveTheSameOutput) {
  const std::string src = float_checkpoint(512, 768);
  const std::string base = test_support::fresh_dir();
  std::string first;
  for (const char* n : {"1", "3", "16"}) {
    const std::string out = base + "/t" + n;
    const auto r = run({"quantize", src, out, "--threads", n, "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test_support::contains(r.out, std::string(" ") + n + " thread"));
    const std::string model = read_file(out + "/model.safetensors");
    if (first.empty()) first = model;
    EXPECT_TRUE(model == first) << n << " threads";
  }
  EXPECT_EQ(run({"quantize", src, base + "/zero", "--threads", "0"}).status, 2);
}

// --sync with the k-th flush to the disk failing (strace's fault injection):
// a failed flush of a file's data leaves the output as it was; a failed flush
// of the folder once the files are named leaves the complete new output in
// place, reported as such. A replaced file keeps its mode, either way.
TEST_F(ToolQuantize, AFailedFlushLeavesTheOutputAsItWasOrCompleteAndReplacedFilesKeepTheirMode) {
  if (std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const std::string older = float_checkpoint(256, 256);
  const std::string src = float_checkpoint(256, 512);
  const std::string base = test_support::fresh_dir();
  ASSERT_EQ(run({"quantize", src, base + "/reference", "--quiet"}).status, 0);
  const std::string new_model = read_file(base + "/reference/model.safetensors");
  const std::string new_config = read_file(base + "/reference/config.json");
  const auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t{0};
  };
  const auto failing_flush = [&](int k) {
    return std::vector<std::string>{"strace",
                                    "-f",
                                    "-qq",
                                    "-o",
                                    capture_ + "/trace",
                                    "-e",
                                    "trace=fsync",
                                    "-e",
                                    "inject=fsync:error=EIO:when=" + std::to_string(k)};
  };
  const std::string unknown = "Output file written, its durability unknown: ";

  // Onto an existing OUT holding an older model: the data of config.json,
  // then of the model, then the folder after each is named.
  struct failing {
    int flush;
    std::string message;  // the start of the line after "gorvel quantize: "; empty: status 0
    bool complete;
  };
  const std::string out = base + "/out";
  const std::vector<failing> existing = {
      {1, "Failed to write output file: " + out + "/config.json: Input/output error", false},
      {2, "Failed to write output file: " + out + "/model.safetensors: Input/output error", false},
      {3, unknown + out + "/config.json: the complete file is in place", true},
      {4, unknown + out + "/model.safetensors: the complete file is in place", true},
      {5, "", true},
  };
  ASSERT_EQ(run({"quantize", older, out, "--quiet"}).status, 0);
  const std::string old_model = read_file(out + "/model.safetensors");
  for (const auto& f : existing) {
    SCOPED_TRACE("flush " + std::to_string(f.flush));
    test_support::write_file(out + "/model.safetensors", old_model);
    test_support::write_file(out + "/config.json", "{}");
    ASSERT_EQ(chmod((out + "/model.safetensors").c_str(), 0600), 0);
    const auto r =
        run_under(failing_flush(f.flush), {"quantize", src, out, "--force", "--sync", "--quiet"});
    EXPECT_EQ(r.status, f.message.empty() ? 0 : 1) << r.err;
    if (!f.message.empty()) {
      EXPECT_EQ(r.err.rfind("gorvel quantize: " + f.message, 0), 0u) << r.err;
    }
    EXPECT_TRUE(read_file(out + "/model.safetensors") == (f.complete ? new_model : old_model));
    EXPECT_EQ(read_file(out + "/config.json"), f.complete ? new_config : "{}");
    EXPECT_EQ(mode_of(out + "/model.safetensors"), mode_t{0600});
    EXPECT_EQ(test_support::folder_entries(out),
              (std::vector<std::string>{"config.json", "model.safetensors"}));
  }

  // Into a new OUT: every file's data and the hidden folder before it is
  // renamed into place, then its parent.
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE("new OUT, flush " + std::to_string(k));
    const std::string parent = test_support::fresh_dir();
    const std::string fresh = parent + "/out";
    const auto r = run_under(failing_flush(k), {"quantize", src, fresh, "--sync", "--quiet"});
    EXPECT_EQ(r.status, 1);
    if (k < 4) {
      EXPECT_TRUE(test_support::folder_entries(parent).empty()) << r.err;
    } else {
      EXPECT_EQ(r.err.rfind("gorvel quantize: " + unknown + fresh + "/model.safetensors: ", 0), 0u)
          << r.err;
      EXPECT_TRUE(read_file(fresh + "/model.safetensors") == new_model);
    }
  }

  // convert onto an older file: its data, then the folder after the rename.
  ASSERT_EQ(run({"convert", base + "/reference", "-o", base + "/reference.gorv", "--quiet"}).status,
            0);
  const std::string converted = read_file(base + "/reference.gorv");
  const std::string gorv = base + "/older.gorv";
  for (const int k : {1, 2}) {
    SCOPED_TRACE("convert, flush " + std::to_string(k));
    test_support::write_file(gorv, "older");
    ASSERT_EQ(chmod(gorv.c_str(), 0640), 0);
    const auto r = run_under(failing_flush(k), {"convert", base + "/reference", "-o", gorv,
                                                "--force", "--sync", "--quiet"});
    EXPECT_EQ(r.status, 1);
    if (k == 1) {
      EXPECT_EQ(r.err, "gorvel convert: Failed to write output file: " + gorv + "\n");
      EXPECT_EQ(read_file(gorv), "older");
    } else {
      EXPECT_EQ(r.err.rfind("gorvel convert: " + unknown + gorv + ": ", 0), 0u) << r.err;
      EXPECT_TRUE(read_file(gorv) == converted);
    }
    EXPECT_EQ(mode_of(gorv), mode_t{0640});
  }

  // dequantize into an empty folder: the data of config.json and of the
  // model, then the folder after each is named.
  const std::string plain_reference = base + "/plain";
  ASSERT_EQ(run({"dequantize", base + "/reference", plain_reference, "--quiet"}).status, 0);
  const std::vector<std::string> plain_files = {"config.json", "model.safetensors"};
  ASSERT_EQ(test_support::folder_entries(plain_reference), plain_files);
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE("dequantize, flush " + std::to_string(k));
    const std::string plain = test_support::fresh_dir();
    const auto r = run_under(failing_flush(k),
                             {"dequantize", base + "/reference", plain, "--sync", "--quiet"});
    EXPECT_EQ(r.status, 1);
    if (k <= 2) {
      EXPECT_TRUE(test_support::folder_entries(plain).empty()) << r.err;
    } else {
      EXPECT_EQ(r.err.rfind("gorvel dequantize: " + unknown + plain + "/" + plain_files[k - 3], 0),
                0u)
          << r.err;
      ASSERT_EQ(test_support::folder_entries(plain), plain_files);
      for (const auto& f : plain_files)
        EXPECT_TRUE(read_file(plain + "/" + f) == read_file(plain_reference + "/" + f)) << f;
    }
  }
}

// Every container file the library writes starts its data region on 8
// bytes, its header padded with spaces; model.gorv's header is the text
// alone. The padded files read back through the whole road.
TEST_F(ToolQuantize, ContainerFilesStartTheirDataOnEightBytes) {
  const std::string base = test_support::fresh_dir();
  const std::string floats = base + "/float", quantized = base + "/q", plain = base + "/plain";
  ASSERT_EQ(run({"synth", floats, "--float", "--dtype", "BF16", "--shards", "2", "--layers", "1",
                 "--hidden", "256", "--intermediate", "512", "--vocab", "64", "--quiet"})
                .status,
            0);
  ASSERT_EQ(run({"synth", base + "/synth", "--layers", "1", "--hidden", "256", "--intermediate",
                 "512", "--vocab", "64", "--quiet"})
                .status,
            0);
  ASSERT_EQ(run({"quantize", floats, quantized, "--quiet"}).status, 0);
  ASSERT_EQ(run({"convert", quantized, "--quiet"}).status, 0);
  ASSERT_EQ(run({"verify", quantized}).status, 0);
  const auto dq = run({"dequantize", quantized, plain, "--sharded", "600kB", "--quiet"});
  ASSERT_EQ(dq.status, 0) << dq.err;
  SafeTensors(quantized + "/model.safetensors").write_safetensors(base + "/copy.safetensors");

  // The header length from the prefix, and the header text.
  auto header_of = [](const std::string& file) {
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(file[i]);
    return std::make_pair(n, file.substr(8, n));
  };
  std::vector<std::string> padded = {base + "/copy.safetensors", base + "/synth/model.safetensors",
                                     quantized + "/model.safetensors"};
  for (const std::string& dir : {floats, plain})
    for (const std::string& name : test_support::folder_entries(dir))
      if (name.size() > 12 && name.compare(name.size() - 12, 12, ".safetensors") == 0)
        padded.push_back(dir + "/" + name);
  ASSERT_GE(padded.size(), 6u);
  for (const std::string& path : padded) {
    SCOPED_TRACE(path);
    const auto [length, text] = header_of(read_file(path));
    EXPECT_EQ((8 + length) % 8, 0u);
    const std::size_t end = text.find_last_not_of(' ');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text[end], '}');
    EXPECT_LT(text.size() - end - 1, 8u);  // spaces only, fewer than 8
    EXPECT_EQ(run({"check", path}).status, 0);
  }
  const auto [length, text] = header_of(read_file(quantized + "/model.gorv"));
  EXPECT_EQ(text.back(), '}') << "model.gorv's header is not padded";
}

}  // namespace
