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

#include <algorithm>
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

// Starts the tool built at GORVEL_TOOL_PATH as a child process and judges it from outside, by exit
// status, captured streams and the files it leaves. run_tool() takes an argument list and the
// conditions for the child (closed pipes, a file size limit, a pending signal, extra environment)
// and gives back this struct. The fixture synthesizes one small source model for the whole suite;
// tests work on copies of it or on models they synthesize themselves. Folders from scratch_dir()
// go on a shared list, which the suite's teardown removes. Many cases depend on files written by
// earlier runs, so their order matters.
struct run_result {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// How a run's standard streams are set up.
struct run_options {
  // An entry here replaces an inherited variable of the same name. Each entry needs its '=', since
  // run_tool() compares names up to and including that character.
  std::vector<std::string> env;     // "NAME=value" added to the environment
  bool stdout_closed_pipe = false;  // standard output: a pipe nobody reads
  bool stderr_closed_pipe = false;  // standard error: the same
  // Cannot be combined with stdout_closed_pipe: the child seeks in the file, seeking in a pipe
  // fails, and it would exit with 126 before the tool starts.
  bool stdout_full = false;         // standard output: a file at the file size limit
  // Zero means that no signal is raised, and pending_ignored then has no effect.
  int pending_signal = 0;  // blocked and pending when the tool starts (as from a parent's thread)
  bool pending_ignored = false;  // ... and ignored, as nohup leaves SIGHUP
};

// A function-local static, so the list exists from its first use, whichever helper asks first.
// TearDownTestSuite() walks it; a folder made without scratch_dir() is not on it and would be left
// behind.
std::vector<std::string>& scratch_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// Returns a copy of the path, so the caller's string stays valid when a later call makes the
// vector grow.
std::string scratch_dir() {
  scratch_dirs().push_back(fresh_dir());
  return scratch_dirs().back();
}

// Runs the tool with `args`; output and error are captured in files unless
// they go to a pipe whose read end is closed before the tool starts.
run_result run_tool(const std::vector<std::string>& args, const run_options& o = {}) {
  static std::string capture;
  // The capture folder is itself a scratch folder, so the suite's teardown removes it. Testing for
  // it again on each call makes a new one if the suite runs a second time in the same process.
  if (capture.empty() || !file_exists(capture)) capture = scratch_dir();
  static int calls = 0;
  const std::string out_path = capture + "/out" + std::to_string(calls);
  // The counter moves on here, after out_path has used it, so both files of a run carry the same
  // number: out0 with err0, then out1 with err1.
  const std::string err_path = capture + "/err" + std::to_string(calls++);
  std::vector<std::string> words = {GORVEL_TOOL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings of `words`, so that vector must not change from here until
  // the exec. execve() finds the end of the list by the null pointer.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // The read ends are closed below, before the fork. A child that inherited one would itself count
  // as a reader, and its writes would go into the pipe's buffer where the test needs them to fail.
  if (o.stdout_closed_pipe && pipe(out_pipe) != 0) ADD_FAILURE() << "no pipe";
  if (o.stderr_closed_pipe && pipe(err_pipe) != 0) ADD_FAILURE() << "no pipe";
  // Nobody reads: the tool's writes fail with EPIPE (or end it by SIGPIPE).
  if (out_pipe[0] >= 0) close(out_pipe[0]);
  if (err_pipe[0] >= 0) close(err_pipe[0]);
  // A copy that can be modified, because execve() takes char* and the strings in `o` are const. It
  // has to outlive envp, which points into it.
  std::vector<std::string> env_words = o.env;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited variable is dropped when an override has the same name. For "COLUMNS=60" the
    // first 8 characters, "COLUMNS=", are compared, so a variable whose name merely starts with
    // COLUMNS is kept.
    bool replaced = false;
    for (const auto& w : o.env)
      replaced = replaced || std::strncmp(*e, w.c_str(), w.find('=') + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  run_result r;
  // The argument and environment arrays are complete before the fork, so the child has only its
  // descriptors, signals and limits to set up before the exec.
  const pid_t pid = fork();
  if (pid == 0) {
    const int out =
        out_pipe[1] >= 0 ? out_pipe[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Every write to standard output goes past the limit; standard error
    // stays under it.
    constexpr off_t limit = 1 << 16;
    // The offset starts at 65536, the very limit set further down, so even the first byte written
    // is refused. The child leaves through _exit(), which does not flush a second time the stdio
    // buffers it copied from the test process.
    if (o.stdout_full && lseek(out, limit, SEEK_SET) != limit) _exit(126);
    const int err =
        err_pipe[1] >= 0 ? err_pipe[1] : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 marks a child that could not set up its streams and 127, below, one whose exec
    // failed. No test expects either, so both show up as a wrong status.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // An ignored signal stays ignored across exec. Without this reset, a test runner started with
    // SIGPIPE ignored would pass that on, and the closed-pipe tests would depend on how the runner
    // was launched.
    signal(SIGPIPE, SIG_DFL);
    // The same holds for the stop signals: under nohup, SIGHUP would reach the tool as ignored and
    // the stop tests would see a run that completes.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    if (o.pending_signal != 0) {
      // Ignoring comes before raising, because setting a signal to SIG_IGN discards one that is
      // already pending.
      if (o.pending_ignored) signal(o.pending_signal, SIG_IGN);
      sigset_t pending;
      sigemptyset(&pending);
      sigaddset(&pending, o.pending_signal);
      // Blocking must come before raise(), or the default action would end the child right here.
      // Both the mask and the pending signal survive execve(), so the tool starts with the signal
      // waiting and receives it once it unblocks it.
      sigprocmask(SIG_BLOCK, &pending, nullptr);
      raise(o.pending_signal);
    }
    if (o.stdout_full) {
      struct rlimit size {};
      // The limit passes through exec to the tool. The hard limit is lowered along with the soft
      // one, so an unprivileged process cannot raise it again.
      size.rlim_cur = size.rlim_max = static_cast<rlim_t>(limit);
      setrlimit(RLIMIT_FSIZE, &size);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The child has its own copies of the write ends. Closing the parent's here keeps descriptors
  // from piling up over the many runs of one test process.
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  int status = 0;
  // Blocks until the tool ends, with no time limit, so a tool that hangs hangs the test too. The
  // capture files are read after this and are therefore complete.
  waitpid(pid, &status, 0);
  // A death by signal is folded into the shell's numbering: SIGPIPE is 13 and gives 141. A tool
  // that catches a signal and exits with 128 + signal itself gives the same number, so tests
  // cannot tell the two apart.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A stream that went to a closed pipe has no capture file, and its string stays empty.
  if (file_exists(out_path)) r.out = read_file(out_path);
  if (file_exists(err_path)) r.err = read_file(err_path);
  return r;
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1 here, while
// lines_of() returns two lines for it.
std::size_t count_of_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The newlines are removed, and text that ends in one yields no extra empty line. An empty line in
// the middle is kept, so prefixed() rejects it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of `err` starts with "gorvel COMMAND: ".
testing::AssertionResult prefixed(const std::string& err, const std::string& command) {
  // Empty text passes, since there is no line to fail. A test that needs a message must look for
  // it separately. The search with rfind() at position 0 matches at the start of the line and
  // nowhere else.
  const std::string prefix = "gorvel " + command + ": ";
  for (const auto& line : lines_of(err))
    if (line.rfind(prefix, 0) != 0)
      return testing::AssertionFailure() << "a line without \"" << prefix << "\": " << line;
  return testing::AssertionSuccess();
}

// A small 4-bit source model: 1 layer, hidden 256, with a rotary buffer that
// a conversion leaves out.
std::vector<std::string> small_source(const std::string& dir) {
  // A complete argument list with the output folder as its second word. Callers add options at the
  // end, such as "--shards" and a count.
  return {"synth",          dir,      "--layers", "1",  "--hidden", "256",
          "--intermediate", "256",    "--vocab",  "40", "--kv-dim", "32",
          "--quiet",        "--seed", "5"};
}

// The dtype goes through as written, so a caller can also test how the tool takes a lowercase
// name.
std::vector<std::string> small_float(const std::string& dir, const std::string& dtype) {
  return {"synth", dir,        "--float", "--dtype",        dtype, "--layers",
          "1",     "--hidden", "256",     "--intermediate", "256", "--vocab",
          "40",    "--kv-dim", "64",      "--quiet"};
}

// The JSON header and the data region of a container file's bytes.
std::pair<nlohmann::json, std::string> split_container(const std::string& image) {
  // The image starts with the header's length as 8 bytes, lowest first, so the loop runs from the
  // last byte down: 0x10 0x01 followed by zeros gives 0x110, or 272. The cast keeps bytes above
  // 0x7f from being sign-extended. The image must hold at least those 8 bytes.
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(image[i]);
  return {nlohmann::json::parse(image.substr(8, n)), image.substr(8 + n)};
}

// Shares one synthesized source among the tests. Synthesis runs once, and its result is judged in
// SetUp(), so a failure there is reported by each test along with the tool's own message.
class ToolRoad : public testing::Test {
 protected:
  // With an empty tool path both pointers stay null. SetUp() then skips the test before it would
  // dereference them.
  static void SetUpTestSuite() {
    if (std::string(GORVEL_TOOL_PATH).empty()) return;
    model_ = new std::string(scratch_dir() + "/model");
    synth_ = new run_result(run_tool(small_source(*model_)));
  }
  // Deleting is fine when the suite was skipped, as the pointers are null then. The folders
  // include the source model and run_tool()'s captures.
  static void TearDownTestSuite() {
    for (const auto& d : scratch_dirs()) std::filesystem::remove_all(d);
    delete model_;
    delete synth_;
  }
  void SetUp() override {
    // Has to stay ahead of the next line: GTEST_SKIP() returns from SetUp(), and synth_ is null
    // when there is no tool.
    if (std::string(GORVEL_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
    ASSERT_EQ(synth_->status, 0) << synth_->err;
  }

  // A new folder `name` in a scratch folder holding a copy of the source.
  static std::string copy_of_source(const std::string& name = "m") {
    const std::string d = scratch_dir() + "/" + name;
    std::filesystem::create_directory(d);
    // Just the model file is copied, so the new folder holds nothing else and a test may convert,
    // damage or replace files in it without touching the shared source.
    write_file(d + "/model.safetensors", read_file(*model_ + "/model.safetensors"));
    return d;
  }

  // Read by tests as the origin of their copies. A test that wrote into this folder would change
  // the input of those that run after it.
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
  // Puts a converted model beside the source in `odd`, which the check, inspect and verify cases
  // below need in order to succeed.
  ASSERT_EQ(run_tool({"convert", odd, "--quiet"}).status, 0);
  const std::string odd_source = copy_of_source("src\xfe");
  const std::string bad_header = scratch_dir() + "/bad.safetensors";
  write_file(bad_header, container("{\"a\xfe\": 1}"));
  const std::string bad_dir = scratch_dir();
  write_file(bad_dir + "/model.safetensors", container("{\"a\xfe\": 1}"));
  const std::string empty = scratch_dir();
  const std::string missing_parent = scratch_dir() + "/no/such/folder/out.gorv";
  const std::string odd_float = scratch_dir() + "/f\xfe";
  ASSERT_EQ(run_tool(small_float(odd_float, "BF16")).status, 0);
  const std::string quantized = scratch_dir() + "/q\xfe";

  // One run and what it must give. `ok` also fixes the problem list: it must be empty for a
  // successful run and filled for a failed one.
  struct json_case {
    std::vector<std::string> args;
    int status;
    bool ok;
  };
  // The cases run in this order and build on each other. The first real quantize creates the
  // folder that the later quantize finds in its way and that dequantize reads. In these cases
  // verify answers 2 for a model it cannot read, where the other commands answer 1.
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
      {{"quantize", odd_float, quantized + "-plan", "--dry-run"}, 0, true},
      {{"quantize", odd_float, quantized}, 0, true},
      {{"quantize", bad_dir, quantized + "-bad"}, 1, false},
      {{"quantize", odd_float, quantized}, 1, false},  // an output in the way
      {{"dequantize", quantized, quantized + "-float"}, 0, true},
      {{"dequantize", bad_dir, quantized + "-bad"}, 1, false},
      {{"import", odd_float, quantized + "-bad"}, 1, false},  // not a 4-bit checkpoint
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
    // The parser throws on bytes that are not UTF-8 and on text after the document, so success
    // here rules out both. A failure ends the whole test, as the checks below need the document.
    ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;  // strict UTF-8, one document
    EXPECT_EQ(doc.at("schema_version"), 1);
    EXPECT_EQ(doc.at("command"), c.args[0]);
    EXPECT_EQ(doc.at("ok"), c.ok) << r.out;
    EXPECT_TRUE(doc.at("problems").is_array());
    EXPECT_EQ(doc.at("problems").empty(), c.ok) << r.out;
    // The byte that is not UTF-8 is shown as U+FFFD.
    if (c.ok) {
      // Asked of successful runs, each of which has the byte 0xfe in a path it is given. Some
      // failing cases have purely ASCII paths and nothing to replace.
      EXPECT_NE(r.out.find("\xef\xbf\xbd"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(prefixed(r.err, c.args[0]));
  }
  // No subcommand to run: still one document.
  const run_result unknown = run_tool({"bogus", odd, "--json"});
  EXPECT_EQ(unknown.status, 2);
  const nlohmann::json doc = nlohmann::json::parse(unknown.out);
  EXPECT_EQ(doc.at("ok"), false);
  EXPECT_TRUE(contains(doc.at("problems").at(0), "unknown command 'bogus'"));
  // With no known command to name, the line starts with "gorvel: " alone, which is why prefixed()
  // is not used here.
  EXPECT_TRUE(contains(unknown.err, "gorvel: unknown command 'bogus'"));
  EXPECT_FALSE(file_exists(missing_parent));
  EXPECT_FALSE(file_exists(quantized + "-plan"));
  // Three failing cases, from quantize, dequantize and import, aim at this path. None of them may
  // leave a folder behind.
  EXPECT_FALSE(file_exists(quantized + "-bad"));
}

// --- standard error -----------------------------------------------------------

TEST_F(ToolRoad, EveryLineOnStandardErrorNamesItsCommand) {
  const std::string d = copy_of_source();
  const std::string file = d + "/model.safetensors";
  const std::string empty = scratch_dir();
  const std::string not_made = scratch_dir() + "/not-made";
  // A 4-bit source that no conversion accepts: a weight without its scales.
  const std::string unconvertible = copy_of_source("unconvertible");
  auto [header, data] = split_container(read_file(file));
  // Only the header entry goes; the data region is kept whole, so the offsets of the remaining
  // tensors still point at their own bytes and the missing scale is the one thing wrong.
  header.erase("model.layers.0.mlp.up_proj.weight_scale");
  write_file(unconvertible + "/model.safetensors", container(header.dump(), data));
  // Each case needs at least two words in args, because the trace below prints args[1].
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
      // A folder given with a slash: its files named once, the folder as given.
      {{"verify", d + "/"},
       2,
       "cannot read " + d + "/model.gorv (convert the model first: gorvel convert " + d + "/)"},
      {{"verify", unconvertible},
       2,
       "cannot read " + unconvertible +
           "/model.gorv (and the source cannot be converted: Tensor not found: "
           "model.layers.0.mlp.up_proj.weight_scale"},
      {{"dequantize", file, not_made},
       1,
       "a file was given where a model directory is expected: " + file +
           " is a file; give the folder that holds it: " + d},
      {{"dequantize", not_made, empty}, 1, "no such directory: " + not_made},
      {{"import", file, not_made},
       1,
       "a file was given where a model directory is expected: " + file +
           " is a file; give the folder that holds it: " + d},
      {{"import", not_made, empty}, 1, "no such directory: " + not_made},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const run_result r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.err, c.message));
    EXPECT_TRUE(prefixed(r.err, c.args[0]));
    // Catches a file path treated as a folder, with the model's file name joined to it a second
    // time.
    EXPECT_EQ(r.err.find("model.safetensors/model.safetensors"), std::string::npos) << r.err;
    // Catches a folder given with a trailing slash and joined with another one. The check covers
    // the whole error text, so the scratch paths must be free of double slashes too.
    EXPECT_EQ(r.err.find("//"), std::string::npos) << r.err;
  }
  // Four cases name this folder as their output or as a parent of it, and each must fail before
  // creating anything.
  EXPECT_FALSE(file_exists(not_made));

  // Dtype names in any case.
  const std::string f = scratch_dir() + "/float";
  const run_result s = run_tool(small_float(f, "bf16"));
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(contains(s.out, "float BF16"));
}

TEST_F(ToolRoad, AFileOfAnotherFormatIsNamedNotAContainer) {
  const std::string d = scratch_dir();
  const std::string gguf = d + "/model.gguf";
  // The explicit length 8 is needed because the literal contains zero bytes, at which a plain
  // conversion would stop. Read as a header length, these 8 bytes give about 14 billion, far more
  // than the file holds.
  write_file(gguf, std::string("GGUF\x03\0\0\0", 8) + le64(0) + le64(0));
  const std::string config = d + "/config.json";
  // Here the first 8 characters, {"hidden, stand where the header length would be and again give a
  // number far beyond the file's size.
  write_file(config, "{\"hidden_size\": 256, \"num_hidden_layers\": 1}\n");
  const std::string not_json = d + "/short.bin";
  // The length 4 is true this time and the 4 bytes are present, so this file gets past the length
  // and must be turned down because its header is not JSON.
  write_file(not_json, le64(4) + "\x80\x02}q");
  for (const auto& path : {gguf, config, not_json}) {
    for (const std::string command : {"inspect", "check"}) {
      SCOPED_TRACE(command + " " + path);
      const run_result r = run_tool({command, path});
      EXPECT_EQ(r.status, 1);
      const std::string said = r.err + r.out;  // check lists its problems on standard output
      EXPECT_TRUE(contains(said, "not a safetensors-layout file: " + path + ": ")) << said;
      // The user should see the tool's own wording, not the text of an exception from the JSON
      // library.
      EXPECT_EQ(said.find("json.exception"), std::string::npos) << said;
      const run_result j = run_tool({command, path, "--json"});
      EXPECT_EQ(j.status, 1);
      const nlohmann::json doc = nlohmann::json::parse(j.out);
      EXPECT_EQ(doc.at("ok"), false);
      ASSERT_EQ(doc.at("problems").size(), 1u) << j.out;
      EXPECT_TRUE(contains(doc.at("problems").at(0), "not a safetensors-layout file: " + path));
    }
  }
}

TEST_F(ToolRoad, ProgressOffATerminalFitsColumns) {
  const std::string d = copy_of_source();
  // The tool inherits the test runner's environment, so this run has no COLUMNS only if the runner
  // has none.
  const run_result wide = run_tool({"convert", d, "-o", d + "/a.gorv"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  std::size_t longest = 0;
  for (const auto& line : lines_of(wide.err)) longest = std::max(longest, line.size());
  // Makes the second half meaningful: if the lines were short anyway, fitting them into 60 columns
  // would prove nothing.
  ASSERT_GT(longest, 60u) << "without COLUMNS the lines are whole";

  const run_result r = run_tool({"convert", d, "-o", d + "/b.gorv"}, {{"COLUMNS=60"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.err);
  // An equal number of lines shows that long ones are shortened, not wrapped onto further lines.
  ASSERT_EQ(lines.size(), lines_of(wide.err).size());
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 60u) << line;
    EXPECT_EQ(line.rfind("gorvel convert: [", 0), 0u) << line;
  }
  // The width affects the display and not the result. Comparing inside EXPECT_TRUE keeps a
  // mismatch from printing two binary files.
  EXPECT_TRUE(read_file(d + "/a.gorv") == read_file(d + "/b.gorv"));
}

// --- closed pipes and failed writes -------------------------------------------

TEST_F(ToolRoad, AClosedPipeEndsTheRunAsBySigpipeAndAFailedWriteSaysWhy) {
  const std::string d = copy_of_source();
  // Leaves a converted model beside the source, so the runs below have something to verify and
  // fail for no reason but their streams.
  ASSERT_EQ(run_tool({"convert", d, "--quiet"}).status, 0);

  // Standard output a closed pipe: status 141, whatever the command.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"inspect", d}, {"check", d, "--json"}, {"verify", d}}) {
    SCOPED_TRACE(args[0]);
    run_options o;
    o.stdout_closed_pipe = true;
    // 141 is 128 + 13, SIGPIPE's number. run_tool() reports it both for a death by the signal and
    // for an exit with that status.
    EXPECT_EQ(run_tool(args, o).status, 141);
  }

  // Standard error a closed pipe: a conversion stops at its next tensor and
  // leaves its output as it was.
  run_options o;
  o.stderr_closed_pipe = true;
  // Runs without --quiet on purpose: the progress lines on standard error are what meets the
  // closed pipe.
  EXPECT_EQ(run_tool({"convert", d, "-o", d + "/stopped.gorv"}, o).status, 141);
  EXPECT_FALSE(file_exists(d + "/stopped.gorv"));

  // Standard output that cannot take more (a file size limit): the system's
  // reason, and status 1 (verify 2), also after a run that succeeded.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"inspect", d}, {"verify", d, "--quiet"}}) {
    SCOPED_TRACE(args[0]);
    run_options limited;
    // The kernel refuses such a write with EFBIG and also sends SIGXFSZ, whose default action
    // kills the process. Status 1 or 2 therefore requires that the tool does not die of that
    // signal.
    limited.stdout_full = true;
    const run_result r = run_tool(args, limited);
    EXPECT_EQ(r.status, args[0] == "verify" ? 2 : 1) << r.err;
    EXPECT_TRUE(contains(
        r.err, "gorvel " + args[0] + ": cannot write standard output: " + std::strerror(EFBIG)));
  }
}

// --- stop signals ------------------------------------------------------------------

TEST_F(ToolRoad, AStopSignalEndsTheRunWithItsStatusAndOneDocument) {
  // The signal is pending, blocked, when the tool starts: the run stops at
  // its first tensor, whatever the mask it inherited.
  const std::string d = copy_of_source();
  const std::string f = scratch_dir() + "/float";
  ASSERT_EQ(run_tool(small_float(f, "BF16")).status, 0);
  const std::string q = scratch_dir() + "/q";
  // A run to be stopped: its arguments, the signal, and the path that must not exist afterwards.
  struct stop_case {
    std::vector<std::string> args;
    int sig;
    std::string output;  // left as it was: missing
  };
  // Three cases convert the same folder. That works because a stopped run leaves no model.gorv; if
  // one did, the next run would be refused for an existing output before it could be stopped.
  for (const auto& c : std::vector<stop_case>{{{"convert", d}, SIGINT, d + "/model.gorv"},
                                              {{"convert", d}, SIGTERM, d + "/model.gorv"},
                                              {{"convert", d}, SIGHUP, d + "/model.gorv"},
                                              {{"quantize", f, q}, SIGTERM, q}}) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.sig));
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    run_options o;
    o.pending_signal = c.sig;
    const run_result r = run_tool(args, o);
    // The status follows the signal's number: 130 for SIGINT (2), 143 for SIGTERM (15) and 129 for
    // SIGHUP (1). The JSON document must carry the same value.
    EXPECT_EQ(r.status, 128 + c.sig) << r.out << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("status"), 128 + c.sig);
    EXPECT_TRUE(contains(doc.at("problems").dump(), "stopped by signal " + std::to_string(c.sig)));
    EXPECT_TRUE(contains(r.err, "gorvel " + c.args[0] + ": stopped by signal"));
    EXPECT_TRUE(prefixed(r.err, c.args[0]));
    EXPECT_FALSE(file_exists(c.output));
  }

  // A signal ignored from the start (nohup) stays ignored: the run
  // completes.
  run_options ignored;
  // The signal is pending as before but its disposition is SIG_IGN. A tool that replaced that with
  // its own handler would be stopped on unblocking it. This run comes last because it does write
  // model.gorv.
  ignored.pending_signal = SIGHUP;
  ignored.pending_ignored = true;
  const run_result r = run_tool({"convert", d, "--quiet"}, ignored);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_exists(d + "/model.gorv"));
}

// --- stale and damaged outputs -------------------------------------------------

TEST_F(ToolRoad, AnExistingOutputIsKeptUnlessForcedAndADamagedOneIsNamed) {
  const std::string d = copy_of_source();
  ASSERT_EQ(run_tool({"convert", d, "--quiet"}).status, 0);
  // The reference for the rest of the test: later conversions of the same source must reproduce
  // these bytes exactly.
  const std::string good = read_file(d + "/model.gorv");

  // Beside a converted model: the source converts elsewhere, and the same.
  const run_result elsewhere = run_tool({"convert", d, "-o", d + "/other.gorv", "--quiet"});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_TRUE(read_file(d + "/other.gorv") == good);

  // An existing output: refused with the way out, and left as it was.
  const run_result again = run_tool({"convert", d});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, d + " already holds a converted model (" + d +
                                      "/model.gorv); nothing to convert: use --force"));
  const run_result onto = run_tool({"convert", d, "-o", d + "/other.gorv"});
  EXPECT_EQ(onto.status, 1);
  EXPECT_TRUE(contains(onto.err, d + "/other.gorv exists: use --force to replace it"));
  // A dry run writes nothing, yet it must report the same obstacle, so that it predicts what the
  // real run would do.
  const run_result dry = run_tool({"convert", d, "--dry-run", "--json"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_TRUE(contains(nlohmann::json::parse(dry.out).at("problems").dump(), "--force"));

  // A truncated copy is damaged: named so, with the next step.
  write_file(d + "/model.gorv", good.substr(0, good.size() / 2));
  const run_result damaged = run_tool({"convert", d});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(contains(damaged.err, "gorvel convert: " + d + "/model.gorv is damaged ("));
  EXPECT_TRUE(contains(damaged.err, "remove it or use --force"));
  // The refusal must not touch the damaged file either: it still has half the length.
  EXPECT_EQ(read_file(d + "/model.gorv").size(), good.size() / 2);
  const run_result check_damaged = run_tool({"check", d});
  EXPECT_EQ(check_damaged.status, 1);
  EXPECT_TRUE(contains(check_damaged.out, "note: " + d +
                                              "/model.gorv is damaged: remove it or convert the "
                                              "source again: gorvel convert " +
                                              d + " --force"));
  const run_result forced = run_tool({"convert", d, "--force", "--quiet", "--json"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // The document says that a file was replaced, which a script could not learn from the status
  // alone.
  EXPECT_EQ(nlohmann::json::parse(forced.out).at("replaced"), true);
  EXPECT_TRUE(read_file(d + "/model.gorv") == good);

  // check of a folder with both files: it checked the converted one.
  const run_result check = run_tool({"check", d});
  EXPECT_EQ(check.status, 0);
  EXPECT_TRUE(contains(check.out, "converted model"));
  EXPECT_TRUE(contains(check.out, "note: checked the converted file " + d + "/model.gorv; " + d +
                                      "/model.safetensors stands beside it: 'gorvel verify " + d +
                                      "' compares the two"));
  const nlohmann::json doc = nlohmann::json::parse(run_tool({"check", d, "--json"}).out);
  EXPECT_EQ(doc.at("checked"), d + "/model.gorv");
  EXPECT_TRUE(contains(doc.at("notes").dump(), "gorvel verify"));
  const run_result source_only = run_tool({"check", copy_of_source()});
  // A folder with a source and no conversion gets the result line by itself, so the notes above do
  // depend on the second file.
  EXPECT_EQ(count_of_lines(source_only.out), 1u) << "no note without a converted file";
}

// --- kinds of model -------------------------------------------------------------

TEST_F(ToolRoad, AFloatCheckpointIsReportedAsSuchWithItsNextStep) {
  const std::string one = scratch_dir() + "/float";
  ASSERT_EQ(run_tool(small_float(one, "BF16")).status, 0);
  const std::string sharded = scratch_dir() + "/sharded";
  // The same model spread over two files, to show that the kind is recognized in both layouts.
  std::vector<std::string> args = small_float(sharded, "F16");
  args.insert(args.end(), {"--shards", "2"});
  ASSERT_EQ(run_tool(args).status, 0);
  for (const auto& [d, kind] : {std::pair<std::string, std::string>{one, "float checkpoint"},
                                {sharded, "sharded float checkpoint"}}) {
    SCOPED_TRACE(d);
    const run_result r = run_tool({"check", d});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "ok: " + d + ": " + kind + ", "));
    EXPECT_TRUE(contains(r.out, "quantize it: gorvel quantize " + d + " OUT"));
    // A float checkpoint has no scale tensors by nature, so check must not list them as missing.
    EXPECT_EQ(r.out.find("_scale"), std::string::npos) << r.out;
    const nlohmann::json doc = nlohmann::json::parse(run_tool({"check", d, "--json"}).out);
    EXPECT_EQ(doc.at("kind"), kind);
    EXPECT_EQ(doc.at("ok"), true);

    // A plain run, a dry run and a JSON run must all be refused with the same text on standard
    // error, whatever goes to standard output.
    for (const auto& convert : std::vector<std::vector<std::string>>{
             {"convert", d}, {"convert", d, "--dry-run"}, {"convert", d, "--json"}}) {
      const run_result c = run_tool(convert);
      EXPECT_EQ(c.status, 1);
      EXPECT_TRUE(contains(c.err, "gorvel convert: " + d +
                                      " holds a plain float checkpoint, not a 4-bit source "
                                      "model: quantize it first: gorvel quantize " +
                                      d + " OUT"));
    }
    EXPECT_FALSE(file_exists(d + "/model.gorv"));
    const run_result v = run_tool({"verify", d});
    // Status 1 and not 2: the source could be read but is of a kind that verify has nothing to
    // compare for.
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(contains(v.err, "gorvel verify: " + d +
                                    " holds a plain float checkpoint, not a 4-bit source model: "
                                    "nothing to verify; quantize it first: gorvel quantize " +
                                    d + " OUT"));
  }

  // A float checkpoint whose file is damaged is not ok.
  const std::string file = one + "/model.safetensors";
  const std::string bytes = read_file(file);
  // The last 100 bytes belong to the data region, so the header still parses and the failure comes
  // from offsets that reach beyond the file. This comes after the loop, which needs the checkpoint
  // whole.
  write_file(file, bytes.substr(0, bytes.size() - 100));
  const run_result r = run_tool({"check", one});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "Tensor data runs past the end"));
}

// --- what a conversion leaves out --------------------------------------------

TEST_F(ToolRoad, ConvertListsEveryTensorItLeavesOut) {
  // The source's rotary buffer, and a bias appended to it.
  const std::string d = copy_of_source();
  const std::string image = read_file(d + "/model.safetensors");
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(image[i]);
  nlohmann::json header = nlohmann::json::parse(image.substr(8, n));
  const std::string data = image.substr(8 + n);
  // 256 values of 4 bytes make 1024 bytes. They are appended at the old end of the data, so the
  // offsets of the existing tensors stay valid.
  header["model.layers.0.self_attn.q_proj.bias"] = {
      {"dtype", "F32"}, {"shape", {256}}, {"data_offsets", {data.size(), data.size() + 1024}}};
  write_file(d + "/model.safetensors", container(header.dump(), data + std::string(1024, '\0')));
  // In name order. The JSON lists below are compared as whole vectors, so a different order fails
  // as well as a missing or extra name.
  const std::vector<std::string> left = {"model.layers.0.self_attn.q_proj.bias",
                                         "model.layers.0.self_attn.rotary_emb.inv_freq"};

  const run_result dry = run_tool({"convert", d, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  const run_result dry_json = run_tool({"convert", d, "--dry-run", "--json"});
  const run_result text = run_tool({"convert", d, "-o", d + "/a.gorv"});
  ASSERT_EQ(text.status, 0) << text.err;
  const run_result json = run_tool({"convert", d, "-o", d + "/b.gorv", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  for (const run_result* r : {&dry, &text}) {
    for (const auto& name : left) EXPECT_TRUE(contains(r->out, "left out: " + name + " (F32 ["));
    // The count must agree with the names listed above it: the buffer that synth wrote and the
    // bias added here.
    EXPECT_TRUE(contains(r->out, "; left out 2 tensors"));
  }
  for (const run_result* r : {&dry_json, &json}) {
    std::vector<std::string> names;
    const nlohmann::json doc = nlohmann::json::parse(r->out);
    for (const auto& t : doc.at("left_out")) names.push_back(t.at("name"));
    EXPECT_EQ(names, left);
  }
  const run_result quiet = run_tool({"convert", d, "-o", d + "/c.gorv", "--quiet"});
  EXPECT_EQ(count_of_lines(quiet.out), 1u) << "--quiet: the summary line only";
  EXPECT_TRUE(contains(quiet.out, "; left out 2 tensors"));
  EXPECT_TRUE(read_file(d + "/a.gorv") == read_file(d + "/b.gorv"));
}

// --- verify and inspect of what cannot be read ------------------------------------

TEST_F(ToolRoad, VerifyGivesTwoForASourceItCannotReadAndInspectListsWhatItCan) {
  // A converted file beside a source that is a FIFO, or a sharded source
  // with a FIFO for a shard.
  const std::string d = copy_of_source();
  ASSERT_EQ(run_tool({"convert", d, "--quiet"}).status, 0);
  const std::string fifo = scratch_dir();
  write_file(fifo + "/model.gorv", read_file(d + "/model.gorv"));
  // Opening a FIFO for reading waits until someone opens it for writing, which nobody does here. A
  // verify that simply opened its source would hang, and run_tool() with it.
  ASSERT_EQ(mkfifo((fifo + "/model.safetensors").c_str(), 0644), 0);
  const std::string shards = scratch_dir() + "/sharded";
  std::vector<std::string> args = small_source(shards);
  args.insert(args.end(), {"--shards", "3"});
  ASSERT_EQ(run_tool(args).status, 0);
  ASSERT_EQ(run_tool({"convert", shards, "--quiet"}).status, 0);
  // The shard is replaced after the conversion, which needs to read it. The old file has to be
  // unlinked first, as mkfifo() fails on a name that exists.
  const std::string shard = shards + "/model-00002-of-00003.safetensors";
  ASSERT_EQ(unlink(shard.c_str()), 0);
  ASSERT_EQ(mkfifo(shard.c_str(), 0644), 0);
  for (const auto& dir : {fifo, shards}) {
    SCOPED_TRACE(dir);
    const run_result r = run_tool({"verify", dir, "--quiet"});
    // 2 stands for a comparison that could not be made, even though the converted file itself is
    // good.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const run_result j = run_tool({"verify", dir, "--json"});
    EXPECT_EQ(j.status, 2) << j.out << j.err;
    EXPECT_EQ(nlohmann::json::parse(j.out).at("ok"), false);
  }

  // An index with one ill-typed entry: the shards it names are listed, and
  // the problem.
  const std::string ill = scratch_dir() + "/ill";
  args = small_source(ill);
  args.insert(args.end(), {"--shards", "3"});
  ASSERT_EQ(run_tool(args).status, 0);
  const std::string index_path = ill + "/model.safetensors.index.json";
  nlohmann::json index = nlohmann::json::parse(read_file(index_path));
  // The map's values are shard file names; a number in one place makes a single entry unusable
  // while the rest still name all three shards.
  index["weight_map"]["lm_head.weight"] = 5;
  write_file(index_path, index.dump());
  const run_result r = run_tool({"inspect", ill, "--json"});
  EXPECT_EQ(r.status, 1);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("ok"), false);
  EXPECT_EQ(doc.at("shards").size(), 3u);
  // This number follows from the arguments in small_source(), so a change to the model's size
  // there may need a change here.
  EXPECT_EQ(doc.at("tensors").size(), 29u) << "every tensor of the shards";
  ASSERT_EQ(doc.at("problems").size(), 1u);
  EXPECT_TRUE(contains(doc.at("problems").at(0), "lm_head.weight"));
  EXPECT_TRUE(prefixed(r.err, "inspect"));
}

// --- synth's float checkpoints -----------------------------------------------------

TEST_F(ToolRoad, SynthFloatWritesAConfigWhoseHeadsMatchItsShapes) {
  // A width for --hidden and one for --kv-dim, as the tool's arguments take them.
  struct shape_case {
    std::string hidden;
    std::string kv;  // empty: the default
  };
  for (const auto& c : std::vector<shape_case>{
           {"256", "64"}, {"512", ""}, {"768", "96"}, {"256", "256"}, {"512", "128"}}) {
    SCOPED_TRACE(c.hidden + " " + c.kv);
    const std::string d = scratch_dir() + "/f";
    std::vector<std::string> args = {"synth", d,          "--float", "--layers",
                                     "1",     "--hidden", c.hidden,  "--intermediate",
                                     "256",   "--vocab",  "16",      "--quiet"};
    if (!c.kv.empty()) args.insert(args.end(), {"--kv-dim", c.kv});
    ASSERT_EQ(run_tool(args).status, 0);
    const nlohmann::json config = nlohmann::json::parse(read_file(d + "/config.json"));
    const nlohmann::json header = [&] {
      const std::string image = read_file(d + "/model.safetensors");
      std::uint64_t n = 0;
      for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(image[i]);
      return nlohmann::json::parse(image.substr(8, n));
    }();
    // The first dimension of a projection's weight, its number of rows, which is the output width
    // that the heads share.
    const auto rows = [&](const std::string& name) {
      return header.at("model.layers.0.self_attn." + name + ".weight").at("shape").at(0).get<int>();
    };
    const int head_dim = config.at("head_dim");
    const int heads = config.at("num_attention_heads");
    const int kv_heads = config.at("num_key_value_heads");
    // Config and weights must describe the same split. With 256 rows in q_proj and 64 in k_proj,
    // for example, a head_dim of 32 fits with 8 heads and 2 key-value heads.
    EXPECT_EQ(heads * head_dim, rows("q_proj"));
    EXPECT_EQ(kv_heads * head_dim, rows("k_proj"));
    EXPECT_EQ(kv_heads * head_dim, rows("v_proj"));
    // Each key-value head serves an equal group of attention heads, so the division must leave no
    // remainder.
    EXPECT_EQ(heads % kv_heads, 0);
    EXPECT_EQ(config.at("hidden_size"), std::stoi(c.hidden));
    // Rotary embeddings turn a head's values in pairs, which an odd width would not allow.
    EXPECT_EQ(head_dim % 2, 0);
  }
  const run_result bad =
      run_tool({"synth", scratch_dir() + "/f", "--float", "--hidden", "512", "--kv-dim", "80"});
  // 80 is even but does not divide 512 (6 times 80 is 480, with 32 left over), so the arguments
  // are refused as bad usage.
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "--kv-dim must be even and divide --hidden"));
}

// --- hub caches -----------------------------------------------------------------------

TEST_F(ToolRoad, AHubCacheFolderStandsForItsSnapshotEverywhere) {
  // The cache's layout: the snapshot's files are links into blobs.
  const std::string hash = "3f5e7a9c1b2d4e6f8a0b1c2d3e4f5a6b7c8d9e0f";
  const std::string cache = scratch_dir() + "/models--org--tiny";
  const std::string snapshot = cache + "/snapshots/" + hash;
  std::filesystem::create_directories(cache + "/blobs");
  std::filesystem::create_directories(cache + "/refs");
  std::filesystem::create_directories(snapshot);
  // The reference file holds the name of the snapshot folder, here 40 hexadecimal digits, and that
  // is how the tool gets from the cache folder to the model.
  write_file(cache + "/refs/main", hash);
  write_file(cache + "/blobs/1a2b", read_file(*model_ + "/model.safetensors"));
  // A relative link is resolved from the folder it stands in: two levels up from snapshots/HASH is
  // the cache folder, and blobs/1a2b is found from there.
  ASSERT_EQ(symlink("../../blobs/1a2b", (snapshot + "/model.safetensors").c_str()), 0);

  const std::string note = ": note: " + cache + " is a hub cache folder; using its snapshot " +
                           snapshot + " (refs/main)";
  // The order matters: the dry run comes before the real conversion, whose output would block it,
  // and verify comes after, since it needs the converted file.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"check", cache},
           {"inspect", cache},
           {"dequantize", cache, scratch_dir() + "/float", "--quiet"},
           {"convert", cache, "--dry-run"},
           {"convert", cache, "--quiet"},
           {"verify", cache, "--quiet"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "gorvel " + args[0] + note));
    EXPECT_TRUE(prefixed(r.err, args[0]));
  }
  // The output lands in the snapshot, beside the link to the source, and not at the top of the
  // cache folder.
  EXPECT_TRUE(file_exists(snapshot + "/model.gorv"));

  // A refs/main that would lead out of the folder.
  write_file(cache + "/refs/main", "../../../elsewhere");
  const run_result r = run_tool({"check", cache, "--json"});
  EXPECT_EQ(r.status, 1);
  // The message concerns the text in refs/main itself, which is not a hash, and it names the file
  // to look at. It goes to standard error even though the run also prints its JSON document.
  EXPECT_TRUE(contains(
      r.err, "gorvel check: Hub cache reference is not a revision hash: " + cache + "/refs/main"));
  EXPECT_EQ(nlohmann::json::parse(r.out).at("ok"), false);
}

}  // namespace
