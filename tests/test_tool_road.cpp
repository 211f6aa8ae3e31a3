// The gorvel tool on the road from a checkpoint to a verified model, run as
// its own process: one JSON document for scripts whatever the outcome, one
// prefix on every line of standard error, closed pipes and failed writes,
// stale and damaged outputs, the kinds of model, what a conversion leaves
// out, and hub cache folders.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

using namespace test_support;

namespace {

struct run_result {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// How a run's standard streams are set up.
struct run_options {
  std::vector<std::string> env;     // "NAME=value" added to the environment
  bool stdout_closed_pipe = false;  // standard output: a pipe nobody reads
  bool stderr_closed_pipe = false;  // standard error: the same
  bool stdout_full = false;         // standard output: a file at the file size limit
};

std::vector<std::string>& scratch_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

std::string scratch_dir() {
  scratch_dirs().push_back(fresh_dir());
  return scratch_dirs().back();
}

// Runs the tool with `args`; output and error are captured in files unless
// they go to a pipe whose read end is closed before the tool starts.
run_result run_tool(const std::vector<std::string>& args, const run_options& o = {}) {
  static std::string capture;
  if (capture.empty() || !file_exists(capture)) capture = scratch_dir();
  static int calls = 0;
  const std::string out_path = capture + "/out" + std::to_string(calls);
  const std::string err_path = capture + "/err" + std::to_string(calls++);
  std::vector<std::string> words = {GORVEL_TOOL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (o.stdout_closed_pipe && pipe(out_pipe) != 0) ADD_FAILURE() << "no pipe";
  if (o.stderr_closed_pipe && pipe(err_pipe) != 0) ADD_FAILURE() << "no pipe";
  // Nobody reads: the tool's writes fail with EPIPE (or end it by SIGPIPE).
  if (out_pipe[0] >= 0) close(out_pipe[0]);
  if (err_pipe[0] >= 0) close(err_pipe[0]);
  std::vector<std::string> env_words = o.env;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& w : o.env)
      replaced = replaced || std::strncmp(*e, w.c_str(), w.find('=') + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  run_result r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out =
        out_pipe[1] >= 0 ? out_pipe[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Every write to standard output goes past the limit; standard error
    // stays under it.
    constexpr off_t limit = 1 << 16;
    if (o.stdout_full && lseek(out, limit, SEEK_SET) != limit) _exit(126);
    const int err =
        err_pipe[1] >= 0 ? err_pipe[1] : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    if (o.stdout_full) {
      struct rlimit size {};
      size.rlim_cur = size.rlim_max = static_cast<rlim_t>(limit);
      setrlimit(RLIMIT_FSIZE, &size);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (file_exists(out_path)) r.out = read_file(out_path);
  if (file_exists(err_path)) r.err = read_file(err_path);
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of `err` starts with "gorvel COMMAND: ".
testing::AssertionResult prefixed(const std::string& err, const std::string& command) {
  const std::string prefix = "gorvel " + command + ": ";
  for (const auto& line : lines_of(err))
    if (line.rfind(prefix, 0) != 0)
      return testing::AssertionFailure() << "a line without \"" << prefix << "\": " << line;
  return testing::AssertionSuccess();
}

// A small 4-bit source model: 1 layer, hidden 256, with a rotary buffer that
// a conversion leaves out.
std::vector<std::string> small_source(const std::string& dir) {
  return {"synth",          dir,      "--layers", "1",  "--hidden", "256",
          "--intermediate", "256",    "--vocab",  "40", "--kv-dim", "32",
          "--quiet",        "--seed", "5"};
}

std::vector<std::string> small_float(const std::string& dir, const std::string& dtype) {
  return {"synth", dir,        "--float", "--dtype",        dtype, "--layers",
          "1",     "--hidden", "256",     "--intermediate", "256", "--vocab",
          "40",    "--kv-dim", "64",      "--quiet"};
}

class ToolRoad : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string(GORVEL_TOOL_PATH).empty()) return;
    model_ = new std::string(scratch_dir() + "/model");
    synth_ = new run_result(run_tool(small_source(*model_)));
  }
  static void TearDownTestSuite() {
    for (const auto& d : scratch_dirs()) std::filesystem::remove_all(d);
    delete model_;
    delete synth_;
  }
  void SetUp() override {
    if (std::string(GORVEL_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
    ASSERT_EQ(synth_->status, 0) << synth_->err;
  }

  // A new folder `name` in a scratch folder holding a copy of the source.
  static std::string copy_of_source(const std::string& name = "m") {
    const std::string d = scratch_dir() + "/" + name;
    std::filesystem::create_directory(d);
    write_file(d + "/model.safetensors", read_file(*model_ + "/model.safetensors"));
    return d;
  }

  static std::string* model_;
  static run_result* synth_;
};

std::string* ToolRoad::model_ = nullptr;
run_result* ToolRoad::synth_ = nullptr;

// --- one JSON document ------------------------------------------------------

TEST_F(ToolRoad, EveryJsonRunPrintsOneValidDocumentWithItsOwnStatus) {
  // A folder whose name is not UTF-8, holding a good model and its
  // conversion; a header whose parse error quotes a byte that is not UTF-8.
  const std::string odd = copy_of_source("m\xfe");
  ASSERT_EQ(run_tool({"convert", odd, "--quiet"}).status, 0);
  const std::string odd_source = copy_of_source("src\xfe");
  const std::string bad_header = scratch_dir() + "/bad.safetensors";
  write_file(bad_header, container("{\"a\xfe\": 1}"));
  const std::string bad_dir = scratch_dir();
  write_file(bad_dir + "/model.safetensors", container("{\"a\xfe\": 1}"));
  const std::string empty = scratch_dir();
  const std::string missing_parent = scratch_dir() + "/no/such/folder/out.gorv";

  struct json_case {
    std::vector<std::string> args;
    int status;
    bool ok;
  };
  const std::vector<json_case> cases = {
      {{"check", odd}, 0, true},
      {{"inspect", odd}, 0, true},
      {{"verify", odd}, 0, true},
      {{"convert", odd_source, "--dry-run"}, 0, true},
      {{"convert", odd_source, "-o", odd_source + "/out\xfe.gorv"}, 0, true},
      {{"check", bad_header}, 1, false},
      {{"inspect", bad_header}, 1, false},
      {{"check", bad_dir}, 1, false},
      {{"convert", bad_dir, "--dry-run"}, 1, false},
      {{"convert", bad_dir}, 1, false},
      {{"verify", bad_dir}, 2, false},
      {{"convert", empty}, 1, false},
      {{"inspect", empty}, 1, false},
      {{"verify", empty}, 2, false},
      {{"convert", odd_source, "-o", missing_parent}, 1, false},
      {{"convert", odd_source, "-o", empty, "--force"}, 1, false},  // the library's failure
      {{"convert", odd_source, "--bogus"}, 2, false},               // bad usage
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;  // strict UTF-8, one document
    EXPECT_EQ(doc.at("schema_version"), 1);
    EXPECT_EQ(doc.at("command"), c.args[0]);
    EXPECT_EQ(doc.at("ok"), c.ok) << r.out;
    EXPECT_TRUE(doc.at("problems").is_array());
    EXPECT_EQ(doc.at("problems").empty(), c.ok) << r.out;
    // The byte that is not UTF-8 is shown as U+FFFD.
    if (c.ok) {
      EXPECT_NE(r.out.find("\xef\xbf\xbd"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(prefixed(r.err, c.args[0]));
  }
  EXPECT_FALSE(file_exists(missing_parent));
}

// --- standard error -----------------------------------------------------------

TEST_F(ToolRoad, EveryLineOnStandardErrorNamesItsCommand) {
  const std::string d = copy_of_source();
  const std::string file = d + "/model.safetensors";
  const std::string empty = scratch_dir();
  const std::string not_made = scratch_dir() + "/not-made";
  struct err_case {
    std::vector<std::string> args;
    int status;
    std::string message;  // a part of standard error
  };
  const std::vector<err_case> cases = {
      // Progress lines, then the library's own message on a failed output.
      {{"convert", d, "-o", empty, "--force"}, 1, "Failed to open output file: " + empty},
      {{"convert", d, "-o", not_made + "/x/out.gorv"},
       1,
       "cannot write " + not_made + "/x/out.gorv: its folder " + not_made +
           "/x: " + std::strerror(ENOENT)},
      {{"convert", file},
       1,
       "a file was given where a model directory is expected: " + file +
           " is a file; give the folder that holds it: " + d},
      {{"convert", empty},
       1,
       "no model in " + empty +
           ": it holds none of model.gorv, model.safetensors, model.safetensors.index.json"},
      {{"verify", file}, 2, file + " is a file"},
      {{"inspect", empty}, 1, "no model in " + empty},
      {{"check", "-x"}, 2, "unknown option '-x'"},
      {{"synth", not_made, "--float", "--dtype", "q4"}, 2, "--dtype must be F32, BF16 or F16"},
      {{"verify", d}, 2, "cannot read " + d + "/model.gorv (convert the model first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const run_result r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.message));
    EXPECT_TRUE(prefixed(r.err, c.args[0]));
    EXPECT_EQ(r.err.find("model.safetensors/model.safetensors"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(file_exists(not_made));

  // Dtype names in any case.
  const std::string f = scratch_dir() + "/float";
  const run_result s = run_tool(small_float(f, "bf16"));
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(contains(s.out, "float BF16"));
}

TEST_F(ToolRoad, ProgressOffATerminalFitsColumns) {
  const std::string d = copy_of_source();
  const run_result wide = run_tool({"convert", d, "-o", d + "/a.gorv"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  std::size_t longest = 0;
  for (const auto& line : lines_of(wide.err)) longest = std::max(longest, line.size());
  ASSERT_GT(longest, 60u) << "without COLUMNS the lines are whole";

  const run_result r = run_tool({"convert", d, "-o", d + "/b.gorv"}, {{"COLUMNS=60"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), lines_of(wide.err).size());
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 60u) << line;
    EXPECT_EQ(line.rfind("gorvel convert: [", 0), 0u) << line;
  }
  EXPECT_TRUE(read_file(d + "/a.gorv") == read_file(d + "/b.gorv"));
}

// --- closed pipes and failed writes -------------------------------------------

TEST_F(ToolRoad, AClosedPipeEndsTheRunAsBySigpipeAndAFailedWriteSaysWhy) {
  const std::string d = copy_of_source();
  ASSERT_EQ(run_tool({"convert", d, "--quiet"}).status, 0);

  // Standard output a closed pipe: status 141, whatever the command.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"inspect", d}, {"check", d, "--json"}, {"verify", d}}) {
    SCOPED_TRACE(args[0]);
    run_options o;
    o.stdout_closed_pipe = true;
    EXPECT_EQ(run_tool(args, o).status, 141);
  }

  // Standard error a closed pipe: a conversion stops at its next tensor and
  // leaves its output as it was.
  run_options o;
  o.stderr_closed_pipe = true;
  EXPECT_EQ(run_tool({"convert", d, "-o", d + "/stopped.gorv"}, o).status, 141);
  EXPECT_FALSE(file_exists(d + "/stopped.gorv"));

  // Standard output that cannot take more (a file size limit): the system's
  // reason, and status 1 (verify 2), also after a run that succeeded.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"inspect", d}, {"verify", d, "--quiet"}}) {
    SCOPED_TRACE(args[0]);
    run_options limited;
    limited.stdout_full = true;
    const run_result r = run_tool(args, limited);
    EXPECT_EQ(r.status, args[0] == "verify" ? 2 : 1) << r.err;
    EXPECT_TRUE(contains(
        r.err, "gorvel " + args[0] + ": cannot write standard output: " + std::strerror(EFBIG)));
  }
}

}  // namespace
