// The gorvel command-line tool, run as its own process: synth, check,
// convert, inspect and verify on a small model with padded rows, in one file
// and in shards; quantize from a float checkpoint; and what signals,
// SIGKILL included, leave behind.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/model.hpp"
#include "gorvel/version.hpp"
#include "model_builder.hpp"
#include "support.hpp"

// Runs the command-line tool as a child process and compares its exit status, its output and the
// files it leaves with the library linked into the test, with byte positions worked out from the
// file layout and with copies taken before the run. The suite fixture synthesizes and converts one
// small model; the tests read that shared pair and make their changes in scratch copies. run_tool
// waits for the tool to end, while start_tool and stop_after_lines leave it running so that a
// signal can land in mid-run. Scratch folders go into one list, which the suite's teardown
// deletes.
extern char** environ;

using namespace test_support;

namespace {

// Every folder these tests make; removed when the suite ends.
std::vector<std::string>& scratch_dirs() {
  // Built on first use, so a caller cannot meet it before its construction. Callers get a
  // reference, which is how scratch_dir's additions reach the teardown.
  static std::vector<std::string> dirs;
  return dirs;
}

// The folder goes on the list before the caller sees it, so a test that stops at a failed ASSERT
// still has it removed. The path is returned by value because a later push_back may move the
// strings in the vector.
std::string scratch_dir() {
  scratch_dirs().push_back(fresh_dir());
  return scratch_dirs().back();
}

// A status of -1 means that the tool did not run. It equals none of the exit statuses the tests
// expect (0, 1 and 2), so a failed start also fails the caller's own check.
struct run_result {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs the tool with standard output and error in files or, with
// `terminal_cols`, standard error on a pseudo-terminal that many columns wide.
run_result run_tool(const std::vector<std::string>& args, unsigned short terminal_cols = 0) {
  // Zero columns, the default, stands for no terminal, so a terminal of width 0 cannot be asked
  // for.
  const bool stderr_on_terminal = terminal_cols != 0;
  // One capture folder serves the calls of a suite run. It is made again when it has gone, as
  // after TearDownTestSuite in a process that repeats the suite.
  static std::string capture;
  if (capture.empty() || !file_exists(capture)) capture = scratch_dir();
  static int calls = 0;
  const std::string out_path = capture + "/out" + std::to_string(calls);
  // The counter goes up after both names are made, so one run's two files share a number: out0
  // with err0, then out1 with err1. A test can hold several results without one run overwriting
  // another's files.
  const std::string err_path = capture + "/err" + std::to_string(calls++);
  std::vector<std::string> words = {GORVEL_TOOL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings of `words`, so that vector has to be complete before this
  // loop and stay unchanged until the spawn. posix_spawn finds the end of the arguments by the
  // null pointer at the end.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  run_result r;
  int terminal = -1;
  std::string err_target = err_path;
  if (stderr_on_terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY);
    // The other side of the pseudo-terminal can be opened only once grantpt and unlockpt have
    // succeeded, so this comes before the child's descriptors are set up.
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return r;
    }
    // ptsname answers in a static buffer that its next call overwrites, so the name is copied into
    // a string.
    err_target = ptsname(terminal);
    struct winsize size {};
    size.ws_col = terminal_cols;
    size.ws_row = 24;
    // The width is set before the tool starts, so that its first look at the terminal already
    // finds it.
    ioctl(terminal, TIOCSWINSZ, &size);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The child opens the terminal by name as its descriptor 2. O_NOCTTY keeps it from becoming a
  // controlling terminal, and the creation flags are for the plain file alone.
  posix_spawn_file_actions_addopen(
      &actions, 2, err_target.c_str(),
      stderr_on_terminal ? O_RDWR | O_NOCTTY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned) below.
  // The tool's path is used as it stands, without a search of PATH, and the tool inherits the
  // test's environment.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(spawned);
    if (terminal >= 0) close(terminal);
    return r;
  }
  if (terminal >= 0) {
    // Read until the tool's end hangs up the terminal (EIO).
    char chunk[4096];
    // The terminal is drained before waitpid. In the other order a tool with more output than the
    // terminal buffers would block in its write while the test waited for it to end.
    for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;)
      r.err.append(chunk, static_cast<std::size_t>(n));
    close(terminal);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Follows the shell's convention, so death by SIGINT, signal 2, reads as 130. The capture files
  // are read after the wait, when the tool has finished writing them.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  // On a terminal the text has already been collected by the loop above, and no error file was
  // made.
  if (terminal < 0) r.err = read_file(err_path);
  return r;
}

// Starts the tool without waiting for it: standard output to `out_path`,
// standard error to the descriptor `err_fd` or, when it is -1, to `out_path`
// + ".err". Returns the process id, or -1 when it could not start.
pid_t start_tool(const std::vector<std::string>& args, const std::string& out_path,
                 int err_fd = -1) {
  // Built as in run_tool: the pointers in argv lead into `words`, which must not change before the
  // spawn.
  std::vector<std::string> words = {GORVEL_TOOL_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const std::string err_path = out_path + ".err";
  // The duplicate at descriptor 2 does not inherit close-on-exec, while the pipe ends that
  // stop_after_lines opens do. The tool is thus left with one write end, and the reader sees end
  // of file when the tool is gone.
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  // The stop signals as a shell's foreground job has them, whatever the
  // test runner inherited (nohup's ignored SIGHUP, say).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stop_signals, none;
  sigemptyset(&stop_signals);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, sig);
  sigemptyset(&none);
  // These two settings take effect only through the flags set below. Default actions and an empty
  // mask are both needed: an ignored or a blocked signal would otherwise be inherited across the
  // spawn, and the tests that send it would not stop the tool.
  posix_spawnattr_setsigdefault(&attributes, &stop_signals);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(spawned);
    // Callers have to check for -1 before sending a signal, since kill with process id -1
    // addresses every process the user may signal.
    return -1;
  }
  return pid;
}

// The status stays in waitpid's raw form, because the tests have to tell death by a signal from an
// exit whose status merely equals 128 plus the signal.
struct stopped_run {
  int status = -1;  // as waitpid gives it
  std::string err;  // all of standard error

  // Keeps a failure message short. With 1000 bytes of error text it starts at byte 700; with 300
  // or fewer it gives the whole text.
  std::string tail() const { return err.substr(err.size() > 300 ? err.size() - 300 : 0); }
};

// Runs the tool with standard error on a pipe of one page, reads `lines`
// lines of its progress, sends `sig`, then reads the pipe to its end. The
// tool blocks once the pipe is full, so it cannot get more than a page of
// progress lines past those before the signal.
stopped_run stop_after_lines(const std::vector<std::string>& args, std::size_t lines, int sig,
                             const std::string& out_path) {
  stopped_run r;
  int pipe_fds[2];
  // Both ends are close-on-exec, so the tool does not inherit the read end or a second copy of the
  // write end. A stray write end would keep the pipe from reaching end of file.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return r;
  }
  // The kernel's default pipe is larger than a page. Shrinking it bounds how far the tool can run
  // ahead of the reader.
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
  const pid_t pid = start_tool(args, out_path, pipe_fds[1]);
  // The test's own write end has to go, or the reads below would wait forever after the tool had
  // ended. The tool keeps its duplicate.
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return r;
  }
  char chunk[512];
  std::size_t newlines = 0;
  // A read may bring several lines or a part of one, so the newlines are counted afresh over the
  // whole text. With lines = 5, a first read holding seven newlines ends the loop at once. The
  // loop also ends when the tool closes its end early.
  while (newlines < lines) {
    const ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    r.err.append(chunk, static_cast<std::size_t>(n));
    newlines = static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
  }
  // Sent before waitpid, so the id still belongs to this child even if it has already ended, and
  // cannot have passed to another process.
  kill(pid, sig);
  // Draining does two jobs: it frees a tool that is blocked in a write, and it collects what the
  // tool says about the signal. Waiting first could hang, with the tool stuck on a full pipe.
  for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
    r.err.append(chunk, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// The records of a container file as the library's reader sees them
// (absolute data offsets).
class reader : public SafeTensors {
 public:
  using SafeTensors::SafeTensors;
  // Gives a reference into the reader. SynthWritesEveryTensorOfTheSourceModelOutOfOrder keeps
  // pointers to these records, which hold as long as the reader lives and its vector does not
  // change.
  const std::vector<tensor_metadata>& records() const { return tensors; }
};

// A container's header, parsed here without the library.
struct layout {
  // Offset of the first data byte in the file: the 8 bytes of the length field plus the header's
  // length. The data_offsets in the header count from this point.
  std::uint64_t data_start = 0;
  nlohmann::json header;

  // Turns a tensor's relative start into a file offset that patch and byte_at can use. With
  // data_start 280 and data_offsets beginning at 4096, it gives 4376. A name that is not in the
  // header throws, so a misspelt tensor fails the test.
  std::uint64_t start_of(const std::string& name) const {
    return data_start + header.at(name).at("data_offsets").at(0).get<std::uint64_t>();
  }
};

layout layout_of(const std::string& path) {
  const std::string s = read_file(path);
  std::uint64_t n = 0;
  // The length is little-endian, so the loop goes from the highest byte down. Bytes 10 01 followed
  // by six zeros, in hexadecimal, give 0x110 = 272 and a data start of 280. The cast to unsigned
  // char keeps a byte from 0x80 up from being sign-extended over the others.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(s.at(i));
  return {8 + n, nlohmann::json::parse(s.substr(8, n))};
}

void patch(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  // Opening for both input and output keeps the contents and does not create a missing file. The
  // bytes overwrite those in place, so with a patch inside the data the size and the header stay
  // as they were.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A fatal failure inside a helper returns from the helper alone. The calling test goes on, but
  // it is already marked as failed.
  ASSERT_TRUE(f.good()) << "cannot patch " << path;
}

std::string byte_at(const std::string& path, std::uint64_t offset) {
  // An offset past the end throws. At exactly the end the result is an empty string, so the offset
  // has to lie inside the file.
  return read_file(path).substr(offset, 1);
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, so overlapping occurrences count
  // separately: "aa" is found twice in "aaa".
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A small model: 2 layers, hidden 256, intermediate 512, and 40 vocabulary
// rows and 48 kv rows, which the conversion pads to 64.
const std::vector<std::string> small_model = {"--layers",       "2",   "--hidden", "256",
                                              "--intermediate", "512", "--vocab",  "40",
                                              "--kv-dim",       "48",  "--seed",   "7"};

std::vector<std::string> synth_args(const std::string& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"synth", dir};
  args.insert(args.end(), small_model.begin(), small_model.end());
  // Extra options follow the model's own, so a repeated one comes second: with {"--seed", "8"} the
  // line holds --seed 7 and later --seed 8. SynthIsDeterministicAndSeeded relies on the later one
  // taking effect.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The shared model is costly enough to be made once per suite, so tests must treat *dir_ as
// read-only. A test that patches, adds or converts a file works in copy_of_model or in a scratch
// folder of its own.
class Tool : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An empty path means that there is no tool to run. The three pointers then stay null, which
    // SetUp guards by skipping before it uses them.
    if (std::string(GORVEL_TOOL_PATH).empty()) return;
    // The folder /model does not exist yet; synth makes it. Both results are kept whole because
    // later tests also check the output of these two runs.
    dir_ = new std::string(scratch_dir() + "/model");
    synth_ = new run_result(run_tool(synth_args(*dir_)));
    // Runs even when synth has failed. SetUp looks at synth's status first, so the message shown
    // is that of the first cause.
    convert_ = new run_result(run_tool({"convert", *dir_}));
  }
  static void TearDownTestSuite() {
    // remove_all does not treat a missing path as an error, so folders that a test or an earlier
    // teardown has removed can stay on the list.
    for (const auto& d : scratch_dirs()) std::filesystem::remove_all(d);
    delete dir_;
    delete synth_;
    delete convert_;
  }
  void SetUp() override {
    // The skip has to come before the assertions below, which dereference pointers that are null
    // when there is no tool.
    if (std::string(GORVEL_TOOL_PATH).empty()) GTEST_SKIP() << "the tool is not built";
    // Checked per test and not in SetUpTestSuite, so that each test that depends on the shared
    // model reports the tool's own error text.
    ASSERT_EQ(synth_->status, 0) << synth_->err;
    ASSERT_EQ(convert_->status, 0) << convert_->err;
  }

  static std::string source() { return *dir_ + "/model.safetensors"; }
  static std::string converted() { return *dir_ + "/model.gorv"; }

  // A new directory holding copies of the shared model's files.
  static std::string copy_of_model(bool with_converted = true) {
    const std::string d = scratch_dir();
    write_file(d + "/model.safetensors", read_file(source()));
    // Tests that convert in the copy leave this file out, because convert refuses a folder that
    // already has one unless it is given --force.
    if (with_converted) write_file(d + "/model.gorv", read_file(converted()));
    return d;
  }

  static std::string* dir_;
  static run_result* synth_;
  static run_result* convert_;
};

std::string* Tool::dir_ = nullptr;
run_result* Tool::synth_ = nullptr;
run_result* Tool::convert_ = nullptr;

// --- synth ------------------------------------------------------------------

TEST_F(Tool, SynthWritesEveryTensorOfTheSourceModelOutOfOrder) {
  reader file(source());
  EXPECT_EQ(file.get_metadata(), nlohmann::json({{"format", "pt"}}));

  // name -> dtype and shape, from the conversion list.
  std::map<std::string, std::pair<std::string, std::vector<std::size_t>>> expected;
  // Rows as the source holds them, before padding: 40 for lm_head and 48 for k_proj and v_proj.
  // The names that fall through (q_proj, o_proj and down_proj) have 256, the hidden size.
  auto rows_of = [](const std::string& name) -> std::size_t {
    if (name == "lm_head.weight") return 40;
    if (name.find("k_proj") != std::string::npos || name.find("v_proj") != std::string::npos)
      return 48;
    if (name.find("gate_proj") != std::string::npos || name.find("up_proj") != std::string::npos)
      return 512;
    return 256;
  };
  for (const std::string& name : conversion_order(2)) {
    if (name.find("norm") != std::string::npos) {
      expected[name] = {"F32", {256}};
    } else if (name == "model.embed_tokens.weight") {
      expected[name] = {"BF16", {40, 256}};
    } else {
      const std::size_t cols = name.find("down_proj") != std::string::npos ? 512 : 256;
      // A 32-bit word holds eight 4-bit codes, and a scale and a zero point serve 32 columns.
      // gate_proj with 512 rows and 256 columns thus has codes of shape 512 x 32 and companions of
      // shape 512 x 8.
      expected[name] = {"I32", {rows_of(name), cols / 8}};
      expected[name + "_scale"] = {"BF16", {rows_of(name), cols / 32}};
      expected[name + "_zero_point"] = {"I32", {rows_of(name), cols / 32}};
    }
  }
  std::vector<const tensor_metadata*> unlisted;
  for (const auto& t : file.records()) {
    const auto it = expected.find(t.name);
    if (it == expected.end()) {
      unlisted.push_back(&t);
      continue;
    }
    EXPECT_EQ(t.dtype, it->second.first) << t.name;
    EXPECT_EQ(t.shape, it->second.second) << t.name;
    // Found names are struck off, so what stays in the map is missing from the file. A name that
    // occurred twice would land among the unlisted the second time and break the count of one
    // below.
    expected.erase(it);
  }
  ASSERT_TRUE(expected.empty()) << "missing, e.g. " << expected.begin()->first;
  // For two layers the source has 2 x (7 x 3 + 2) = 46 layer tensors, 3 for lm_head, the
  // embeddings and the final norm. Those 51 and this unlisted one make the 52 that the check test
  // expects.
  ASSERT_EQ(unlisted.size(), 1u) << "one tensor that the conversion does not list";
  EXPECT_EQ(unlisted[0]->dtype, "F32");

  // The records come in name order; the data must not.
  std::vector<std::size_t> starts;
  // If the data lay in name order too, a reader or converter that ignored data_offsets could still
  // pass. Out-of-order data makes such a mistake visible.
  for (const auto& t : file.records()) starts.push_back(t.data_offsets[0]);
  EXPECT_FALSE(std::is_sorted(starts.begin(), starts.end()));

  // Value ranges: positive small scales, zero points 0..15 and mostly 8, and
  // norms with ties and values near the largest float.
  bytes s, z, norm;
  file.load_weights(s, "model.layers.1.mlp.gate_proj.weight_scale");
  file.load_weights(z, "model.layers.1.mlp.gate_proj.weight_zero_point");
  file.load_weights(norm, "model.norm.weight");
  const auto scales = values_of<std::uint16_t>(std::string(s.data(), s.data() + s.size()));
  const auto zeros = values_of<std::int32_t>(std::string(z.data(), z.data() + z.size()));
  const auto norms = values_of<std::uint32_t>(std::string(norm.data(), norm.data() + norm.size()));
  for (const std::uint16_t b : scales) {
    const float v = rururivo::bfloat16_t::from_bits(b);
    ASSERT_TRUE(v >= 1.0f / 256 && v < 1.0f / 16) << v;
  }
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](int v) { return v >= 0 && v <= 15; }));
  // gate_proj has 512 x 8 = 4096 zero points, so more than 2048 have to be 8. The next check asks
  // for at least one other value, so that a constant zero point does not go unnoticed.
  EXPECT_GT(std::count(zeros.begin(), zeros.end(), 8), static_cast<long>(zeros.size() / 2));
  EXPECT_GT(std::count_if(zeros.begin(), zeros.end(), [](int v) { return v != 8; }), 0);
  // Under rounding to even, 0x3F808000 lies halfway and goes down to 0x3F80, while 0x3F818000 goes
  // up to 0x3F82. The other two round past the largest finite bfloat16 to infinity. A conversion
  // that truncated, or rounded halves up, would differ on some of them.
  for (const std::uint32_t special : {0x3F808000u, 0x3F818000u, 0x7F7FFFFFu, 0x7F7F8000u})
    EXPECT_NE(std::find(norms.begin(), norms.end(), special), norms.end()) << std::hex << special;

  EXPECT_EQ(count_of(synth_->out, "\n"), 1u) << synth_->out;
  EXPECT_NE(synth_->out.find(std::to_string(read_file(source()).size()) + " bytes"),
            std::string::npos)
      << synth_->out;
}

TEST_F(Tool, SynthIsDeterministicAndSeeded) {
  const std::string again = scratch_dir() + "/a/b";  // parents are created too
  const std::string other = scratch_dir();
  ASSERT_EQ(run_tool(synth_args(again)).status, 0);
  ASSERT_EQ(run_tool(synth_args(other, {"--seed", "8"})).status, 0);
  const std::string first = read_file(source());
  // Files are compared with == inside EXPECT_TRUE, here and below, so that a mismatch does not
  // print whole files of binary data.
  EXPECT_TRUE(read_file(again + "/model.safetensors") == first) << "same options, other bytes";
  EXPECT_FALSE(read_file(other + "/model.safetensors") == first) << "another seed, same bytes";
}

// --- convert ----------------------------------------------------------------

TEST_F(Tool, ConvertWritesWhatTheLibraryWritesAndReportsEachTensor) {
  const std::string d = copy_of_model(false);
  {
    // The block ends the model's life before its output is read back.
    GORV model(d);
    model.convert_model(d + "/library.gorv");
  }
  const std::string by_library = read_file(d + "/library.gorv");
  EXPECT_TRUE(read_file(converted()) == by_library);

  const run_result r = run_tool({"convert", d, "-o", d + "/other.gorv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(d + "/other.gorv") == by_library);

  // Standard error is not a terminal here: one line per tensor, in
  // conversion order, then the summary on standard output.
  const std::vector<std::string> order = conversion_order(2);
  std::istringstream lines(convert_->err);
  std::vector<std::string> named;
  for (std::string line; std::getline(lines, line);) {
    // A progress line has the tensor's name between "] " and the next space. When no space
    // follows, find gives npos and the substr takes the rest of the line.
    const auto close = line.find("] ");
    ASSERT_NE(close, std::string::npos) << line;
    named.push_back(line.substr(close + 2, line.find(' ', close + 2) - close - 2));
  }
  // Comparing the lists checks the order as well as the names, so a tensor reported twice, left
  // out or out of turn fails.
  EXPECT_EQ(named, order);
  EXPECT_NE(convert_->out.find(std::to_string(order.size()) + " tensors"), std::string::npos);
  EXPECT_NE(convert_->out.find(std::to_string(by_library.size()) + " bytes"), std::string::npos)
      << convert_->out;
}

TEST_F(Tool, ProgressOnATerminalIsOneLineRedrawnInPlaceThatFitsItsWidth) {
  for (const unsigned short width :
       {std::uint16_t{40}, std::uint16_t{70}, std::uint16_t{120}, std::uint16_t{200}}) {
    SCOPED_TRACE(width);
    const std::string d = copy_of_model(false);
    const run_result r = run_tool({"convert", d}, width);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << "only the finished bar ends its line: " << r.err;
    // The plain form used off a terminal has this prefix, so its absence shows that the tool
    // recognised the terminal.
    EXPECT_EQ(r.err.find("convert: ["), std::string::npos) << "no plain lines: " << r.err;
    EXPECT_EQ(count_of(r.out, "\n"), 2u) << "the left-out tensor and the summary still go to "
                                            "standard output: "
                                         << r.out;
    // Each redraw: "\r" + line + "\033[K", never as wide as the terminal.
    std::vector<std::string> lines;
    // Splits the text at carriage returns. For "\rA\033[K\rB\033[K\r\n" the pieces are "A", "B"
    // and a lone newline, because the terminal turns \n into \r\n. The newline is erased, and the
    // piece left empty is not kept.
    for (std::size_t at = r.err.find('\r'); at != std::string::npos;) {
      const std::size_t next = r.err.find('\r', at + 1);
      // At the last carriage return `next` is npos, which serves as the length and takes the rest.
      // The assignment of npos to `at` below then ends the loop.
      std::string line = r.err.substr(at + 1, next == std::string::npos ? next : next - at - 1);
      line = line.substr(0, line.find("\033[K"));
      line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());  // the terminal's \r\n
      if (!line.empty()) lines.push_back(line);
      at = next;
    }
    ASSERT_FALSE(lines.empty()) << r.err;
    // The comparison is strict: a line as long as the width would reach the last column, where a
    // terminal may wrap and leave the next redraw on another row.
    for (const auto& line : lines) EXPECT_LT(line.size(), width) << line;
    // The last line keeps its numbers at every width: counts, megabytes,
    // elapsed time and ETA; the tensor name only where there is room.
    const std::string& last = lines.back();
    EXPECT_NE(last.find("21/21"), std::string::npos) << last;
    EXPECT_NE(last.find(" MB"), std::string::npos) << last;
    EXPECT_NE(last.find("ETA 0:00"), std::string::npos) << last;
    const std::string name = "model.layers.1.post_attention_layernorm.weight";
    // The full name is expected at 200 columns only. At 120 the end of the name still shows, and
    // at 40 and 70 not even that, so a narrow terminal loses the name before it loses the figures.
    EXPECT_EQ(last.find("  " + name) != std::string::npos, width >= 200) << last;
    EXPECT_EQ(last.find("norm.weight") != std::string::npos, width >= 120) << last;
  }
}

TEST_F(Tool, QuietConvertPrintsNoProgressAndJsonIsOneDocument) {
  const std::string d = copy_of_model(false);
  // Writing to q.gorv leaves the folder without a model.gorv, so the second conversion needs no
  // --force. The two outputs are compared at the end.
  const run_result quiet = run_tool({"convert", d, "--quiet", "-o", d + "/q.gorv"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(count_of(quiet.out, "\n"), 1u);

  const run_result r = run_tool({"convert", d, "--json", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("schema_version"), 1);
  EXPECT_EQ(doc.at("command"), "convert");
  EXPECT_EQ(doc.at("output"), d + "/model.gorv");
  EXPECT_EQ(doc.at("source"), d + "/model.safetensors");
  EXPECT_EQ(doc.at("tensors"), 21);
  EXPECT_EQ(doc.at("bytes"), read_file(d + "/model.gorv").size());
  EXPECT_TRUE(read_file(d + "/model.gorv") == read_file(d + "/q.gorv"));
}

// A conversion stopped by a signal leaves its folder as it was. The tool's
// progress goes to a pipe that is not read until the signal has been sent,
// so the conversion cannot have finished before it.
TEST_F(Tool, ASignalStopsAConversionAndLeavesNothing) {
  const std::string d = scratch_dir();
  // With 400 layers there are 400 x 9 + 3 = 3603 tensors and as many progress lines, far more than
  // a pipe of 4096 bytes holds. The tool must still be at work when the signal comes.
  ASSERT_EQ(run_tool({"synth", d, "--layers", "400", "--hidden", "256", "--intermediate", "256",
                      "--vocab", "32", "--kv-dim", "32", "--quiet"})
                .status,
            0);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::vector<std::string> before = folder_entries(d);
    // Standard output goes to a path beside the folder, not into it, or the comparison of the
    // folder's entries would see the capture file.
    const stopped_run r = stop_after_lines({"convert", d}, 5, sig, d + "-out");
    // The tool has to die by the signal itself. Catching it, cleaning up and exiting with a status
    // would fail this, although it might leave the same files.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.tail();
    EXPECT_EQ(WTERMSIG(r.status), sig);
    EXPECT_NE(r.err.find("stopped by signal " + std::to_string(sig)), std::string::npos)
        << r.tail();
    EXPECT_EQ(folder_entries(d), before);
  }
}

// Past the file size limit a write fails (SIGXFSZ is ignored): reported as
// a write error, with the folder left as it was.
TEST_F(Tool, AWritePastTheFileSizeLimitIsAWriteError) {
  const std::string d = copy_of_model(false);
  const std::vector<std::string> before = folder_entries(d);
  const std::string capture = scratch_dir();
  const std::string err = capture + "/err";
  // The limit is 200 blocks of 512 or 1024 bytes, depending on the shell, so at most 204800 bytes.
  // The six MLP matrices alone pack into 6 x 16 chunks of 5120 bytes, 491520 in all, so the write
  // crosses the limit in either unit.
  const std::string command = "ulimit -f 200 && exec '" + std::string(GORVEL_TOOL_PATH) +
                              "' convert '" + d + "' --quiet > '" + capture + "/out' 2> '" + err +
                              "'";
  const int status = std::system(command.c_str());
  // `exec` puts the tool in the shell's place, so the status is the tool's own. A shell left in
  // between would turn death by SIGXFSZ into an ordinary exit, and this check could not see it.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(err).find("Failed to write output file: " + d + "/model.gorv"),
            std::string::npos)
      << read_file(err);
  EXPECT_EQ(folder_entries(d), before);
}

TEST_F(Tool, ConvertRefusesAConvertedDirectoryAndTouchesNothing) {
  const std::string d = copy_of_model();
  const std::string before = read_file(d + "/model.gorv");
  const run_result r = run_tool({"convert", d});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already holds a converted model"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  // The refusal, the reason and the hint at --force have to fit on one line.
  EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
  EXPECT_TRUE(read_file(d + "/model.gorv") == before);
  EXPECT_EQ(folder_entries(d), (std::vector<std::string>{"model.gorv", "model.safetensors"}));
}

// --- inspect ----------------------------------------------------------------

TEST_F(Tool, InspectAgreesWithTheReader) {
  const std::string only_source = copy_of_model(false);
  struct inspect_case {
    std::string arg;
    std::string opened;
  };
  // Each pair gives the argument and the file that inspect should open for it. A folder with both
  // files is expected to give the converted one, and a folder without it the source.
  const std::vector<inspect_case> cases = {
      {source(), source()},
      {*dir_, converted()},  // a directory: its converted file first
      {only_source, only_source + "/model.safetensors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const run_result r = run_tool({"inspect", c.arg, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    reader file(c.opened);
    const layout l = layout_of(c.opened);
    EXPECT_EQ(doc.at("path"), c.opened);
    EXPECT_EQ(doc.at("data_start"), l.data_start);
    EXPECT_EQ(doc.at("metadata"), file.get_metadata());
    EXPECT_EQ(doc.at("schema_version"), 1);

    std::map<std::string, const tensor_metadata*> by_name;
    for (const auto& t : file.records()) by_name[t.name] = &t;
    ASSERT_EQ(doc.at("tensors").size(), by_name.size());
    std::uint64_t total = 0;
    std::uint64_t previous_begin = 0;
    for (const auto& t : doc.at("tensors")) {
      const tensor_metadata& want = *by_name.at(t.at("name").get<std::string>());
      const auto begin = t.at("data_offsets").at(0).get<std::uint64_t>();
      EXPECT_EQ(t.at("dtype"), want.dtype);
      EXPECT_EQ(t.at("shape").get<std::vector<std::size_t>>(), want.shape);
      // The document's offsets count from the start of the data, as in the file's header, while
      // the reader's are absolute. Adding data_start makes them comparable.
      EXPECT_EQ(begin + l.data_start, want.data_offsets[0]);
      EXPECT_EQ(t.at("data_offsets").at(1).get<std::uint64_t>() + l.data_start,
                want.data_offsets[1]);
      EXPECT_EQ(t.at("bytes"), want.byte_size);
      EXPECT_GE(begin, previous_begin) << "listed in data order";
      previous_begin = begin;
      total += want.byte_size;
    }
    EXPECT_EQ(doc.at("totals").at("tensors"), by_name.size());
    EXPECT_EQ(doc.at("totals").at("bytes"), total);
    // Together with the sizes checked above, this leaves no room for stray bytes after the last
    // tensor or for gaps between tensors that do not overlap.
    EXPECT_EQ(l.data_start + total, read_file(c.opened).size()) << "the tensors fill the file";

    // The table names every tensor once and ends with the same totals.
    const run_result text = run_tool({"inspect", c.arg});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const auto& [name, t] : by_name) EXPECT_NE(text.out.find(name + " "), std::string::npos);
    // The search for the previous newline starts at size - 2 to step over the one that ends the
    // text. In "a\nbc\n" it starts at 3, finds 1 and yields "bc\n". With a single line rfind gives
    // npos, and adding 1 wraps to 0, the whole text.
    const std::string last = text.out.substr(text.out.rfind("\n", text.out.size() - 2) + 1);
    EXPECT_NE(last.find(std::to_string(by_name.size()) + " tensors"), std::string::npos) << last;
    EXPECT_NE(last.find(std::to_string(total) + " bytes"), std::string::npos) << last;
  }
}

// --- verify -----------------------------------------------------------------

TEST_F(Tool, VerifyPassesOnAConversion) {
  const run_result r = run_tool({"verify", *dir_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Two layers of nine tensors, the embeddings, the final norm and lm_head make 2 x 9 + 3 = 21.
  EXPECT_NE(r.out.find("21 of 21 tensors checked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 0 mismatches"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}

TEST_F(Tool, VerifyNamesTheCorruptedTensorAndWhere) {
  // Chunk k of a packed tensor starts at 5120 k; its zero points are at
  // 512 + 64 g + 2 r, the code of local row r, column j in byte
  // 1024 + 2048 (r / 16) + 8 j + (r % 16) / 2.
  struct corruption {
    std::string tensor;
    std::uint64_t offset;  // into the tensor's data
    std::string bytes;     // written there; empty: the byte there, inverted
    std::string where;
  };
  // The bytes C8 42 are bfloat16 100 stored little-endian. Local row 5 of chunk 2 is row 64 + 5 =
  // 69, and group 3 starts at column 3 x 32 = 96. In lm_head, 80 3F is 1.0 at row 32 + 10 = 42,
  // column 2 x 32 = 64. There -0 equals 0 as a number, so that case is found only if bits are
  // compared.
  const std::vector<corruption> cases = {
      // down_proj has 512 columns: chunk 1 is rows 0-31, columns 256-511.
      // Inverting the byte of rows 6 and 7, local column 5, changes both codes.
      {"model.layers.1.mlp.down_proj.weight", 5120 + 1024 + 8 * 5 + 3, "", "row 6, column 261"},
      // Zero point 100 for local row 5, group 3 of chunk 2 (rows 64-95).
      {"model.layers.0.self_attn.q_proj.weight", 2 * 5120 + 512 + 64 * 3 + 2 * 5, "\xC8\x42",
       "row 69, column 96"},
      // A padded row (lm_head has 40 rows) with zero point 1 gives (0 - 1) * 0 = -0.
      {"lm_head.weight", 5120 + 512 + 64 * 2 + 2 * 10, std::string("\x80\x3F", 2),
       "row 42, column 64 (a padded row)"},
      {"model.norm.weight", 2 * 100, "", "element 100"},
      {"model.embed_tokens.weight", 2 * (3 * 256 + 7), "", "row 3, column 7"},
  };
  // Offsets taken from the shared file hold for the copies too, since those have the same bytes.
  const layout l = layout_of(converted());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tensor);
    const std::string d = copy_of_model();
    const std::string file = d + "/model.gorv";
    const std::uint64_t at = l.start_of(c.tensor) + c.offset;
    std::string bytes = c.bytes;
    // Inverting a byte changes it whatever it holds, and it changes both of the 4-bit codes stored
    // in it. A fixed replacement could happen to equal the byte already there.
    if (bytes.empty()) bytes = std::string(1, static_cast<char>(~byte_at(file, at)[0]));
    patch(file, at, bytes);

    const run_result r = run_tool({"verify", d});
    EXPECT_EQ(r.status, 1);
    // A single FAIL also shows that the damage is not attributed to a neighbouring tensor.
    EXPECT_EQ(count_of(r.out, "FAIL"), 1u) << r.out;
    EXPECT_NE(r.out.find("FAIL " + c.tensor + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("first at " + c.where + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 1 mismatch:"), std::string::npos) << r.out;
  }
}

// One source row of 2^20 columns: 4096 chunks side by side, more than one
// window holds, so the matrix is compared in windows across a row block.
TEST_F(Tool, VerifyComparesAWideMatrixInWindows) {
  const std::string d = scratch_dir();
  // No layers, so lm_head is the one packed weight. Its 4096 chunks of 5120 bytes take 20971520
  // bytes.
  ASSERT_EQ(
      run_tool({"synth", d, "--layers", "0", "--hidden", "1048576", "--vocab", "1", "--quiet"})
          .status,
      0);
  ASSERT_EQ(run_tool({"convert", d, "--quiet"}).status, 0);
  run_result r = run_tool({"verify", d, "--quiet"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // Chunk 3000, column 5: row 0's code and the padded row 1's.
  const std::string file = d + "/model.gorv";
  // Byte 0 of a column holds the codes of rows 0 and 1. The matrix has one real row, so inverting
  // this byte damages a real code and a padded one.
  const std::uint64_t at = layout_of(file).start_of("lm_head.weight") + 3000 * 5120 + 1024 + 8 * 5;
  patch(file, at, std::string(1, static_cast<char>(~byte_at(file, at)[0])));
  r = run_tool({"verify", d, "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAIL lm_head.weight: 2 of "), std::string::npos) << r.out;
  // Chunk 3000 starts at column 3000 x 256 = 768000, so the damage is at column 768005. A position
  // counted from the start of a window would not match.
  EXPECT_NE(r.out.find("first at row 0, column " + std::to_string(3000 * 256 + 5) + ": code "),
            std::string::npos)
      << r.out;
}

TEST_F(Tool, VerifyToleratesInexactZeroPointsButStillFindsCorruption) {
  // Zero point 301 for row 10, group 2 of o_proj: bfloat16 keeps 300, so the
  // packed and the unpacked dequantization of that group differ.
  const std::string d = copy_of_model(false);
  const std::string name = "model.layers.0.self_attn.o_proj.weight";
  // The zero points are 32-bit integers with 256 / 32 = 8 to a row. Row 10, group 2 is entry 82,
  // so the patch goes 328 bytes into the tensor. It is made before the conversion, which then has
  // to store the inexact value.
  patch(d + "/model.safetensors",
        layout_of(d + "/model.safetensors").start_of(name + "_zero_point") + 4 * (10 * 8 + 2),
        raw(std::vector<std::int32_t>{301}));
  ASSERT_EQ(run_tool({"convert", d}).status, 0);

  run_result r = run_tool({"verify", d});
  EXPECT_EQ(r.status, 0) << r.out;
  // From 256 to 511 bfloat16 steps by 2, so 301 is halfway between 300 and 302, and the tie goes
  // to the even significand, 300. The tool has to report this as a note and still exit with 0.
  EXPECT_NE(r.out.find("NOTE " + name +
                       ": not comparable exactly (zero point 301 not exact in "
                       "bfloat16, stored as 300 "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;

  // Inside that group, a changed code is still a mismatch: rows 10 and 11,
  // column 70.
  const std::string file = d + "/model.gorv";
  // Column 70 lies in group 2, which spans columns 64 to 95, and byte 5 of a column holds rows 10
  // and 11. The damage is thus inside the group that the note has excused from exact comparison.
  const std::uint64_t at = layout_of(file).start_of(name) + 1024 + 8 * 70 + 5;
  patch(file, at, std::string(1, static_cast<char>(~byte_at(file, at)[0])));
  r = run_tool({"verify", d});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAIL " + name + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("first at row 10, column 70: "), std::string::npos) << r.out;
}

// A copy of the container at `path` whose header `edit` has changed; the
// data region is kept as it is.
void rewrite_header(const std::string& path, const std::function<void(nlohmann::json&)>& edit) {
  const layout l = layout_of(path);
  nlohmann::json header = l.header;
  edit(header);
  // The data can be kept as it is because data_offsets count from the end of the header. The new
  // header may be longer or shorter without moving a tensor relative to the others.
  const std::string data = read_file(path).substr(l.data_start);
  write_file(path, container(header.dump(4), data));
}

TEST_F(Tool, VerifyExitStatusTellsMatchFromDifferenceFromUnreadable) {
  const std::string only_source = copy_of_model(false);
  const std::string only_converted = scratch_dir();
  write_file(only_converted + "/model.gorv", read_file(converted()));
  const std::string fifo = scratch_dir() + "/fifo.gorv";
  // Nothing writes to this fifo, so a blocking open for reading would wait without end. The case
  // passes only if the tool refuses the fifo without such a wait.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string huge_header = only_source + "/huge.gorv";
  // The length field claims 2^40 bytes of header where two follow. A reader has to compare it with
  // the file's size before it reserves memory for it.
  write_file(huge_header, le64(std::uint64_t{1} << 40) + "{}");
  const std::string not_json = only_source + "/not-json.gorv";
  write_file(not_json, container("{\"a\": [1, 2"));
  const std::string corrupted = copy_of_model();
  const std::uint64_t at = layout_of(converted()).start_of("model.norm.weight");
  patch(corrupted + "/model.gorv", at,
        std::string(1, static_cast<char>(~byte_at(converted(), at)[0])));
  struct status_case {
    std::vector<std::string> args;
    int status;
    std::string message;  // in standard output (0, 1) or error (2)
  };
  // Status 1 is for a converted file that can be opened but does not match or is malformed. Status
  // 2 is for one that cannot be read, for a missing source and for bad usage.
  const std::vector<status_case> cases = {
      {{"verify", *dir_}, 0, "holds exactly the weights"},
      {{"verify", corrupted}, 1, "FAIL model.norm.weight: "},
      {{"verify", *dir_, "--gorv", huge_header}, 1, "the header length of " + huge_header},
      {{"verify", *dir_, "--gorv", not_json}, 1, "the header of " + not_json + " is not JSON"},
      {{"verify", only_source}, 2, "cannot read " + only_source + "/model.gorv (convert the model"},
      {{"verify", only_converted}, 2, "no source model in " + only_converted},
      {{"verify", *dir_, "--gorv", only_source + "/none.gorv"}, 2, "/none.gorv"},
      {{"verify", *dir_, "--gorv", fifo}, 2, "cannot read " + fifo},
      {{"verify"}, 2, "missing MODEL_DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const run_result r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Verdicts, with status 0 or 1, are looked for on standard output, and reasons why no verdict
    // was possible on standard error. A script can thus tell them apart without parsing text.
    EXPECT_NE((c.status == 2 ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
  }
}

TEST_F(Tool, VerifyChecksAFileWrittenElsewhere) {
  const std::string d = copy_of_model(false);
  const std::string other = scratch_dir() + "/other.gorv";
  ASSERT_EQ(run_tool({"convert", d, "-o", other, "--quiet"}).status, 0);
  run_result r = run_tool({"verify", d, "--gorv", other});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(other + " holds exactly the weights of " + d + "/model.safetensors"),
            std::string::npos)
      << r.out;

  // Codes of rows 2 and 3, column 0 of k_proj's first chunk.
  const std::uint64_t at = layout_of(other).start_of("model.layers.1.self_attn.k_proj.weight");
  // Codes start 1024 bytes into a chunk, and byte 1 of a column's 8 holds rows 2 and 3. Inverting
  // it changes both codes: row 2 is reported as the first, and the differing count below is 2.
  patch(other, at + 1024 + 1, std::string(1, static_cast<char>(~byte_at(other, at + 1025)[0])));
  r = run_tool({"verify", d, "--gorv", other, "--json"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("schema_version"), 1);
  EXPECT_EQ(doc.at("command"), "verify");
  EXPECT_EQ(doc.at("converted"), other);
  EXPECT_EQ(doc.at("match"), false);
  // Problems are faults of the file's form and differences are wrong values. Damage to a code must
  // count as the latter alone.
  EXPECT_EQ(doc.at("problems").size(), 0u);
  ASSERT_EQ(doc.at("differences").size(), 1u) << doc.dump(2);
  const nlohmann::json& d0 = doc.at("differences").at(0);
  EXPECT_EQ(d0.at("tensor"), "model.layers.1.self_attn.k_proj.weight");
  EXPECT_EQ(d0.at("row"), 2);
  EXPECT_EQ(d0.at("column"), 0);
  EXPECT_EQ(d0.at("what"), "code");
  EXPECT_EQ(d0.at("differing"), 2) << "both rows' codes";
  EXPECT_NE(d0.at("expected"), d0.at("found"));

  r = run_tool({"verify", *dir_, "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).at("match"), true);
  EXPECT_EQ(r.err, "") << "--json prints no progress";
}

TEST_F(Tool, VerifyRefusesAModelFileNotLaidOutAsAConversion) {
  struct header_case {
    std::string what;
    std::function<void(nlohmann::json&)> edit;
    std::string message;  // names the file and the tensor
  };
  const std::string norm0 = "model.layers.0.input_layernorm.weight";
  const std::string norm1 = "model.layers.0.post_attention_layernorm.weight";
  // The edits change the header and leave the data alone. In the swap the two norms have the same
  // shape and size, so nothing but their offsets is wrong. FILE in a message stands for the path,
  // which is known only once the copy is made.
  const std::vector<header_case> cases = {
      {"no layout block", [](nlohmann::json& h) { h.erase("__metadata__"); },
       "FAIL __metadata__: FILE has no \"__metadata__\" layout block"},
      {"another layout", [](nlohmann::json& h) { h["__metadata__"]["group_size"] = 64; },
       "FAIL __metadata__: the layout block of FILE is "},
      {"records swapped",
       [&](nlohmann::json& h) { std::swap(h[norm0]["data_offsets"], h[norm1]["data_offsets"]); },
       "FAIL " + norm0 + ": the record in FILE is "},
      {"no data offsets", [](nlohmann::json& h) { h["model.norm.weight"].erase("data_offsets"); },
       "model.norm.weight"},
      {"data offsets ending at 0",
       [](nlohmann::json& h) {
         // The begin offsets stay, so most tensors end before they begin. Subtracting the two
         // without a check would wrap around to an enormous unsigned size.
         for (auto& item : h.items())
           if (item.key() != "__metadata__") item.value()["data_offsets"][1] = 0;
       },
       "lm_head.weight"},
      {"an extra record",
       [](nlohmann::json& h) { h["model.extra.weight"] = h["model.norm.weight"]; },
       "FAIL model.extra.weight: in FILE, which no conversion of this source writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = copy_of_model();
    const std::string file = d + "/model.gorv";
    rewrite_header(file, c.edit);
    const run_result r = run_tool({"verify", d});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string message = c.message;
    // Replaces the first FILE only, which is enough as no message in the list has a second.
    if (message.find("FILE") != std::string::npos) message.replace(message.find("FILE"), 4, file);
    EXPECT_NE((r.out + r.err).find(message), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(file), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("holds exactly"), std::string::npos) << r.out;
    // This is the text of libstdc++'s exception for an out-of-range vector index. Its absence
    // shows that malformed offsets are reported as a fault of the file and not as a leaked
    // exception message.
    EXPECT_EQ((r.out + r.err).find("_M_range_check"), std::string::npos) << r.err;
  }
}

TEST_F(Tool, VerifyRefusesASourceThatAConversionRefuses) {
  struct source_case {
    std::string what;
    std::function<void(nlohmann::json&)> edit;
    std::string message;
  };
  const std::vector<source_case> cases = {
      {"a listed tensor missing",
       [](nlohmann::json& h) { h.erase("model.layers.1.mlp.down_proj.weight"); },
       "FAIL model.layers.1.mlp.down_proj.weight: Tensor not found: "
       "model.layers.1.mlp.down_proj.weight"},
      // A layer count of two billion from one name: the layers that hold
      // nothing are one refusal, the lone layer's missing tensors the others.
      {"a huge layer index",
       [](nlohmann::json& h) {
         // One added name makes the layer count 2000000001. Reporting the empty layers one by one
         // would give billions of lines, so the range from 2 to 1999999999 has to come out as one
         // refusal.
         h["model.layers.2000000000.input_layernorm.weight"] = h["model.norm.weight"];
       },
       "FAIL model.layers.2.input_layernorm.weight: Tensor not found: "
       "model.layers.2.input_layernorm.weight: layers 2 to 1999999999 hold no tensors"},
      {"companions that disagree",
       [](nlohmann::json& h) {
         // The record agrees with itself: 40 x 4 values of 2 bytes are 320 bytes. What fails is
         // its relation to the codes, since 4 groups of 32 cover 128 columns where the codes have
         // 256.
         h["lm_head.weight_scale"]["shape"] = {40, 4};
         h["lm_head.weight_scale"]["data_offsets"][1] =
             h["lm_head.weight_scale"]["data_offsets"][0].get<std::uint64_t>() + 320;
       },
       "FAIL lm_head.weight: Column counts disagree for lm_head.weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = copy_of_model();
    rewrite_header(d + "/model.safetensors", c.edit);
    const run_result r = run_tool({"verify", d});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out << r.err;
    // Every refusal of the library's own check, each once.
    const std::vector<gorvel::problem> refusals = gorvel::model(d, gorvel::source_model).refusals();
    // The tool's count of failures is tied to the library's list, so a refusal that is dropped or
    // printed twice fails even if the expected message is there.
    EXPECT_EQ(count_of(r.out, "FAIL"), refusals.size()) << r.out;
    for (const auto& p : refusals)
      EXPECT_NE(r.out.find("FAIL " + p.tensor + ": " + p.message + "\n"), std::string::npos)
          << p.message << "\n"
          << r.out;
  }
}

// --- check ------------------------------------------------------------------

TEST_F(Tool, CheckSaysOkOrListsEveryProblem) {
  const std::string only_source = copy_of_model(false);
  const std::string truncated = scratch_dir() + "/truncated.safetensors";
  // Cuts the file 4000 bytes into its data and leaves the header whole. The header still parses,
  // and the tensors that lie beyond the cut are what has to be reported.
  write_file(truncated, read_file(source()).substr(0, layout_of(source()).data_start + 4000));
  // Two refusals of a conversion in one directory: two missing companions.
  const std::string refused = copy_of_model(false);
  {
    SafeTensors file(refused + "/model.safetensors");
    nlohmann::json header = layout_of(source()).header;
    // Only the header entries go. The bytes of the two companions stay in the file, and the
    // conversion's demand for them is what fails.
    header.erase("model.layers.1.self_attn.q_proj.weight_scale");
    header.erase("lm_head.weight_zero_point");
    write_file(
        refused + "/model.safetensors",
        container(header.dump(), read_file(source()).substr(layout_of(source()).data_start)));
  }
  struct check_case {
    std::string path;
    int status;
    std::size_t problems;
    std::string text;  // in standard output
  };
  const std::vector<check_case> cases = {
      {only_source, 0, 0, "ok: " + only_source + ": source model, 52 tensors"},
      {*dir_, 0, 0, "ok: " + *dir_ + ": converted model, 21 tensors"},
      {converted(), 0, 0, "ok: " + converted() + ": container, 21 tensors"},
      {truncated, 1, gorvel::check_container(truncated).size(), "Tensor data runs past the end"},
      {refused, 1, gorvel::check_model(refused).size(), "q_proj.weight_scale"},
      {scratch_dir() + "/none", 1, 1, "Failed to open file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const run_result r = run_tool({"check", c.path});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    if (c.status == 0) {
      // An ok run prints one line and may add notes. For "ok ...\nnote: x\n" there are two
      // newlines and one note, which leaves the one line expected.
      EXPECT_EQ(count_of(r.out, "\n") - count_of(r.out, "\nnote: "), 1u) << r.out;
    } else {
      // The expected counts come from the library itself, so without a lower bound a check that
      // found nothing would agree with itself. The refused folder has two companions missing,
      // hence at least 2.
      EXPECT_GE(c.problems, c.path == refused ? 2u : 1u);
      EXPECT_EQ(count_of(r.out, "\n"), c.problems + 1) << "each problem, then a summary\n" << r.out;
    }
    const run_result j = run_tool({"check", c.path, "--json"});
    EXPECT_EQ(j.status, c.status);
    const nlohmann::json doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc.at("schema_version"), 1);
    EXPECT_EQ(doc.at("command"), "check");
    EXPECT_EQ(doc.at("ok"), c.status == 0);
    EXPECT_EQ(doc.at("problems").size(), c.problems);
  }
}

// --- convert --dry-run and --sync --------------------------------------------

TEST_F(Tool, ADryRunPrintsThePlanAndTheSizeAndCreatesNothing) {
  const std::string d = copy_of_model(false);
  const std::vector<std::string> before = folder_entries(d);
  const run_result text = run_tool({"convert", d, "--dry-run"});
  ASSERT_EQ(text.status, 0) << text.err;
  const run_result j = run_tool({"convert", d, "--dry-run", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(folder_entries(d), before) << "a dry run writes nothing";

  const nlohmann::json doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc.at("schema_version"), 1);
  EXPECT_EQ(doc.at("dry_run"), true);
  EXPECT_EQ(doc.at("problems").size(), 0u);
  // The plan is asked of the library for the same folder, and the entries are compared position by
  // position, so their order counts as well.
  GORV model(d);
  const std::vector<tensor_metadata> plan = model.conversion_plan();
  ASSERT_EQ(doc.at("plan").size(), plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const nlohmann::json& t = doc.at("plan").at(i);
    EXPECT_EQ(t.at("name"), plan[i].name);
    EXPECT_EQ(t.at("dtype"), plan[i].dtype);
    EXPECT_EQ(t.at("shape").get<std::vector<std::size_t>>(), plan[i].shape);
    EXPECT_EQ(t.at("bytes"), plan[i].byte_size);
    EXPECT_NE(text.out.find(plan[i].name + " "), std::string::npos) << plan[i].name;
  }
  // The size it announces is the size a conversion writes.
  const auto size = doc.at("bytes").get<std::uint64_t>();
  // The comparison is with the file of the suite's real conversion, so the figure covers the
  // header as well as the tensor data.
  EXPECT_EQ(size, read_file(converted()).size());
  EXPECT_NE(text.out.find(std::to_string(size) + " bytes"), std::string::npos) << text.out;

  // A source a conversion refuses: every problem, status 1, still nothing.
  const std::string bad = copy_of_model(false);
  nlohmann::json header = layout_of(source()).header;
  header.erase("lm_head.weight_zero_point");
  header.erase("model.layers.0.mlp.up_proj.weight_scale");
  write_file(bad + "/model.safetensors",
             container(header.dump(), read_file(source()).substr(layout_of(source()).data_start)));
  const std::vector<std::string> problems = messages(gorvel::check_model(bad));
  // With fewer than two problems the loop below could not show that the dry run goes on after the
  // first.
  ASSERT_GE(problems.size(), 2u);
  const run_result r = run_tool({"convert", bad, "--dry-run"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const auto& p : problems) EXPECT_NE(r.out.find(p), std::string::npos) << p << "\n" << r.out;
  EXPECT_EQ(folder_entries(bad), std::vector<std::string>{"model.safetensors"});
}

TEST_F(Tool, SyncConvertsToTheSameBytes) {
  const std::string d = copy_of_model(false);
  const run_result r = run_tool({"convert", d, "--sync", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Records that the flag was honoured; the byte comparison shows that it does not alter the
  // content. A run without --sync is expected to report false, as the quantize test checks.
  EXPECT_EQ(nlohmann::json::parse(r.out).at("durable"), true);
  EXPECT_TRUE(read_file(d + "/model.gorv") == read_file(converted()));
}

// --- inspect of what the library refuses -------------------------------------

TEST_F(Tool, InspectListsATensorOfAnUnknownDtypeAndExitsOne) {
  const std::string path = scratch_dir() + "/odd.safetensors";
  // The four ranges run on without gaps through the 12 data bytes: 2, 6, 2 and 2. Only b's dtype
  // and d's shape, a string where a list belongs, are wrong, so a and c have to stay readable
  // beside them.
  write_file(path, container(R"({"__metadata__":{"format":"pt"},)"
                             R"("a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},)"
                             R"("b":{"dtype":"Q4_K","shape":[3,4],"data_offsets":[2,8]},)"
                             R"("c":{"dtype":"F16","shape":[1],"data_offsets":[8,10]},)"
                             R"("d":{"dtype":"U8","shape":"two","data_offsets":[10,12]}})",
                             std::string(12, '\x01')));
  const run_result r = run_tool({"inspect", path});
  EXPECT_EQ(r.status, 1);
  // The newline before the name ties it to the start of a row, and the space after it ends it
  // there. Single letters would otherwise match almost anywhere.
  for (const std::string name : {"a ", "b ", "c ", "d "})
    EXPECT_NE(r.out.find("\n" + name), std::string::npos) << name << r.out;
  EXPECT_NE(r.out.find("Q4_K (unknown)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[3, 4]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("format: pt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("U8 (unreadable)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Unknown dtype: Q4_K"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Ill-typed tensor entry: d"), std::string::npos) << r.err;

  const run_result j = run_tool({"inspect", path, "--json"});
  EXPECT_EQ(j.status, 1);
  const nlohmann::json doc = nlohmann::json::parse(j.out);
  ASSERT_EQ(doc.at("tensors").size(), 4u);
  const nlohmann::json& b = doc.at("tensors").at(1);
  const nlohmann::json& d = doc.at("tensors").at(3);
  EXPECT_EQ(b.at("name"), "b");
  EXPECT_EQ(b.at("dtype"), "Q4_K");
  EXPECT_EQ(b.at("dtype_known"), false);
  EXPECT_EQ(b.at("data_offsets"), nlohmann::json({2, 8}));
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(b.at("problem").get<std::string>().rfind("Unknown dtype: Q4_K", 0), 0u);
  EXPECT_EQ(d.at("dtype_known"), true);
  EXPECT_EQ(d.at("readable"), false);
  EXPECT_EQ(d.at("shape"), nullptr);
  EXPECT_EQ(d.at("problem").get<std::string>().rfind("Ill-typed tensor entry: d in ", 0), 0u);
  // Totals count the two readable tensors, a and c. b and d are counted apart and have an entry
  // each under problems.
  EXPECT_EQ(doc.at("totals").at("tensors"), 2);
  EXPECT_EQ(doc.at("totals").at("unreadable"), 2);
  EXPECT_EQ(doc.at("problems").size(), 2u);
}

// --- sharded models ---------------------------------------------------------

TEST_F(Tool, AShardedModelConvertsToTheBytesOfOneFileAndVerifies) {
  const std::string d = scratch_dir() + "/sharded";
  const run_result s = run_tool(synth_args(d, {"--shards", "3", "--quiet"}));
  ASSERT_EQ(s.status, 0) << s.err;
  // The exact listing also shows that no model.safetensors is written beside the shards.
  EXPECT_EQ(folder_entries(d),
            (std::vector<std::string>{
                "model-00001-of-00003.safetensors", "model-00002-of-00003.safetensors",
                "model-00003-of-00003.safetensors", "model.safetensors.index.json"}));
  const nlohmann::json index =
      nlohmann::json::parse(read_file(d + "/model.safetensors.index.json"));
  std::uint64_t data = 0;
  for (const std::string k : {"1", "2", "3"}) {
    const std::string shard = d + "/model-0000" + k + "-of-00003.safetensors";
    // Counts the data without the length field and the header, which is what total_size in the
    // index has to hold.
    data += read_file(shard).size() - layout_of(shard).data_start;
  }
  EXPECT_EQ(index.at("metadata").at("total_size"), data);

  EXPECT_EQ(run_tool({"check", d}).status, 0);
  const run_result dry = run_tool({"convert", d, "--dry-run", "--json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(nlohmann::json::parse(dry.out).at("bytes"), read_file(converted()).size());
  const run_result c = run_tool({"convert", d, "--quiet"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(read_file(d + "/model.gorv") == read_file(converted()))
      << "the same bytes as the model in one file";
  const run_result v = run_tool({"verify", d});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("21 of 21 tensors checked"), std::string::npos) << v.out;

  // inspect: the source's tensors with their shards, and each shard's totals.
  std::filesystem::remove(d + "/model.gorv");
  const run_result i = run_tool({"inspect", d, "--json"});
  ASSERT_EQ(i.status, 0) << i.err;
  const nlohmann::json doc = nlohmann::json::parse(i.out);
  EXPECT_EQ(doc.at("sharded"), true);
  EXPECT_EQ(doc.at("index_metadata"), index.at("metadata"));
  ASSERT_EQ(doc.at("tensors").size(), index.at("weight_map").size());
  std::map<std::string, std::uint64_t> bytes_of_shard;
  for (const auto& t : doc.at("tensors")) {
    EXPECT_EQ(t.at("shard"), index.at("weight_map").at(t.at("name").get<std::string>()));
    // The map starts a shard's sum at 0. The sums are keyed by bare file name, which is why the
    // folder is cut from each path before the lookup below.
    bytes_of_shard[t.at("shard")] += t.at("bytes").get<std::uint64_t>();
  }
  ASSERT_EQ(doc.at("shards").size(), 3u);
  for (const auto& shard : doc.at("shards")) {
    const std::string file = shard.at("path");
    EXPECT_EQ(shard.at("bytes"), bytes_of_shard[file.substr(file.rfind('/') + 1)]);
    EXPECT_EQ(shard.at("bytes").get<std::uint64_t>() + shard.at("data_start").get<std::uint64_t>(),
              read_file(file).size());
  }
  const run_result table = run_tool({"inspect", d});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("shards:\n  model-00001-of-00003.safetensors"), std::string::npos)
      << table.out;

  // A shard with a tensor of an unknown dtype: still listed, with its shard.
  const std::string shard = d + "/model-00002-of-00003.safetensors";
  layout l = layout_of(shard);
  std::string odd;
  // The loop leaves the last name of this shard's header in `odd`. The tensor is picked at run
  // time, so the test does not depend on how synth spreads tensors over shards.
  for (const auto& item : l.header.items())
    if (item.key() != "__metadata__") odd = item.key();
  l.header[odd]["dtype"] = "Q9";
  // The new dtype may change the header's length, so the data is cut at the old data_start, which
  // `l` still holds, before the file is written again.
  write_file(shard, container(l.header.dump(), read_file(shard).substr(l.data_start)));
  const run_result u = run_tool({"inspect", d, "--json"});
  EXPECT_EQ(u.status, 1);
  const nlohmann::json listed = nlohmann::json::parse(u.out);
  ASSERT_EQ(listed.at("tensors").size(), index.at("weight_map").size());
  bool seen = false;
  for (const auto& t : listed.at("tensors"))
    if (t.at("name") == odd) {
      seen = true;
      EXPECT_EQ(t.at("dtype"), "Q9");
      EXPECT_EQ(t.at("dtype_known"), false);
      EXPECT_EQ(t.at("shard"), "model-00002-of-00003.safetensors");
    }
  EXPECT_TRUE(seen) << odd;
  EXPECT_NE(u.err.find("Unknown dtype: Q9: " + odd), std::string::npos) << u.err;
}

TEST_F(Tool, EveryCommandRefusesAHostileShardIndexWithStatusOne) {
  const std::string base = scratch_dir() + "/base";
  ASSERT_EQ(run_tool(synth_args(base, {"--shards", "2", "--quiet"})).status, 0);
  const std::string index_text = read_file(base + "/model.safetensors.index.json");
  struct index_case {
    std::string what;
    std::function<void(nlohmann::json&)> edit;
    std::string message;
  };
  const std::vector<index_case> cases = {
      {"a shard outside the folder",
       [](nlohmann::json& i) { i["weight_map"]["model.norm.weight"] = "../model.safetensors"; },
       "not a plain file name inside the model directory"},
      {"a missing shard",
       [](nlohmann::json& i) { i["weight_map"]["model.norm.weight"] = "gone.safetensors"; },
       "gone.safetensors"},
      {"a tensor mapped to the other shard",
       [](nlohmann::json& i) {
         // `now` is a reference to the entry that the next statement overwrites. The comparison
         // yields a string literal before the assignment takes place, so the old value is not
         // needed afterwards.
         const std::string& now =
             i["weight_map"]["model.norm.weight"].get_ref<const std::string&>();
         i["weight_map"]["model.norm.weight"] = now == "model-00001-of-00002.safetensors"
                                                    ? "model-00002-of-00002.safetensors"
                                                    : "model-00001-of-00002.safetensors";
       },
       "Tensor not in its shard: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = scratch_dir();
    for (const std::string k : {"1", "2"}) {
      const std::string shard = "/model-0000" + k + "-of-00002.safetensors";
      // The shards are copied unchanged, so whatever goes wrong comes from the edited index.
      write_file(d + shard, read_file(base + shard));
    }
    nlohmann::json index = nlohmann::json::parse(index_text);
    c.edit(index);
    write_file(d + "/model.safetensors.index.json", index.dump());
    const std::vector<std::string> before = folder_entries(d);
    // The commands share one folder, and the real conversion comes last, after three that should
    // write nothing. The listing is compared once, after the four.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"check", d}, {"inspect", d}, {"convert", d, "--dry-run"}, {"convert", d}}) {
      SCOPED_TRACE(args[0] + " " + args.back());
      const run_result r = run_tool(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(contains(r.out + r.err, c.message));
      EXPECT_TRUE(contains(r.out + r.err, d + "/model.safetensors.index.json"));
    }
    EXPECT_EQ(folder_entries(d), before) << "nothing written";
  }
}

// --- synth --float ----------------------------------------------------------

// An IEEE half-precision value, decoded here.
float half_value(std::uint16_t h) {
  // Normal values are (1024 + mantissa) x 2^(exponent - 25). For 0x3C00 the exponent is 15 and the
  // mantissa 0, which gives 1024 x 2^-10 = 1; for 0xC100 they are 16 and 256, which gives -(1280 x
  // 2^-9) = -2.5. Exponent 0 has no implied leading bit and uses the fixed scale 2^-24.
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  float v = exponent == 0    ? std::ldexp(static_cast<float>(mantissa), -24)
            : exponent == 31 ? (mantissa ? NAN : INFINITY)
                             : std::ldexp(static_cast<float>(1024 + mantissa), exponent - 25);
  return h & 0x8000 ? -v : v;
}

// A dtype other than F32 and BF16 is read as half precision, so callers must pass one of the three
// that synth --float writes.
std::vector<float> floats_of(const std::string& raw, const std::string& dtype) {
  std::vector<float> v;
  if (dtype == "F32") return values_of<float>(raw);
  for (const std::uint16_t h : values_of<std::uint16_t>(raw))
    v.push_back(dtype == "BF16" ? static_cast<float>(rururivo::bfloat16_t::from_bits(h))
                                : half_value(h));
  return v;
}

TEST_F(Tool, SynthFloatWritesAPlainCheckpointWithOutliers) {
  struct float_case {
    std::string dtype;
    bool tied;
    std::string shards;  // empty: one file
  };
  // The case order matters: the F32 case fills this map and the two after it look their exact
  // values up in it. Put first, another dtype would make at() throw.
  std::map<std::string, std::vector<float>> f32_values;  // the first case's
  for (const auto& c :
       std::vector<float_case>{{"F32", false, ""}, {"BF16", true, "2"}, {"F16", false, "3"}}) {
    SCOPED_TRACE(c.dtype);
    const std::string d = scratch_dir() + "/float";
    std::vector<std::string> args = {
        "synth", d,          "--float", "--dtype",        c.dtype, "--layers",
        "2",     "--hidden", "256",     "--intermediate", "512",   "--vocab",
        "40",    "--kv-dim", "64",      "--quiet"};
    if (c.tied) args.push_back("--tied");
    if (!c.shards.empty()) args.insert(args.end(), {"--shards", c.shards});
    ASSERT_EQ(run_tool(args).status, 0);
    const nlohmann::json config = nlohmann::json::parse(read_file(d + "/config.json"));
    EXPECT_EQ(config.at("num_hidden_layers"), 2);
    EXPECT_EQ(config.at("tie_word_embeddings"), c.tied);

    GORV model(d, gorvel::source_model);
    EXPECT_EQ(model.shard_files().size(), c.shards.empty() ? 0u : std::stoul(c.shards));
    EXPECT_EQ(model.num_layers, 2);
    std::map<std::string, std::vector<std::size_t>> expected = {
        {"model.embed_tokens.weight", {40, 256}}, {"model.norm.weight", {256}}};
    // A tied model has no output matrix of its own, so the count of records below would be off if
    // synth still wrote one.
    if (!c.tied) expected["lm_head.weight"] = {40, 256};
    for (const std::string layer : {"0", "1"}) {
      const std::string p = "model.layers." + layer;
      expected[p + ".input_layernorm.weight"] = {256};
      expected[p + ".post_attention_layernorm.weight"] = {256};
      expected[p + ".self_attn.q_proj.weight"] = {256, 256};
      expected[p + ".self_attn.k_proj.weight"] = {64, 256};
      expected[p + ".self_attn.v_proj.weight"] = {64, 256};
      expected[p + ".self_attn.o_proj.weight"] = {256, 256};
      expected[p + ".mlp.gate_proj.weight"] = {512, 256};
      expected[p + ".mlp.up_proj.weight"] = {512, 256};
      expected[p + ".mlp.down_proj.weight"] = {256, 512};
    }
    ASSERT_EQ(model.records().size(), expected.size());
    for (const auto& t : model.records()) {
      SCOPED_TRACE(t.name);
      ASSERT_EQ(expected.count(t.name), 1u);
      EXPECT_EQ(t.dtype, c.dtype);
      EXPECT_EQ(t.shape, expected[t.name]);
      bytes raw;
      model.load_weights(raw, t.name);
      const std::vector<float> v =
          floats_of(std::string(raw.data(), raw.data() + raw.size()), c.dtype);
      ASSERT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); }));
      // The same seed gives the same values in every dtype, rounded to
      // nearest: BF16 as the library rounds, F16 within half a unit.
      if (c.dtype == "F32") {
        f32_values[t.name] = v;
      } else {
        const std::vector<float>& exact = f32_values.at(t.name);
        ASSERT_EQ(exact.size(), v.size());
        for (std::size_t k = 0; k < v.size(); ++k) {
          if (c.dtype == "BF16") {
            // The same library type does the rounding on the expected side, so equality is exact,
            // ties included.
            ASSERT_EQ(v[k], static_cast<float>(rururivo::bfloat16_t(exact[k]))) << k;
          } else {
            int e = 0;
            // frexp gives e with |x| = m x 2^e and m in [0.5, 1), and half precision keeps 11
            // significant bits, so the spacing is 2^(e - 11). For 1.5, e is 1 and the spacing
            // 2^-10. Below the normal range it stays at 2^-24, hence the max.
            std::frexp(exact[k], &e);
            const double ulp = std::ldexp(1.0, std::max(e - 11, -24));
            ASSERT_LE(std::fabs(static_cast<double>(v[k]) - static_cast<double>(exact[k])), ulp / 2)
                << k;
          }
        }
      }
      const std::size_t cols = t.shape.back();
      if (t.shape.size() == 1) {  // norm gains near 1
        for (const float x : v) EXPECT_NEAR(x, 1.0f, 0.5f);
        continue;
      }
      // Each row: most values small, its largest many times its typical.
      for (std::size_t r = 0; r < t.shape[0]; ++r) {
        std::vector<float> mags;
        for (std::size_t k = 0; k < cols; ++k) mags.push_back(std::fabs(v[r * cols + k]));
        std::sort(mags.begin(), mags.end());
        // With 256 columns this is the 129th smallest magnitude. mags[cols - 6] below has five
        // larger ones after it, so at most five values in a row may reach 8 times the median, and
        // the largest has to pass 15 times.
        const float median = mags[cols / 2];
        ASSERT_GT(median, 0.0f);
        ASSERT_GT(mags.back(), 15 * median) << "row " << r << ": no outlier";
        ASSERT_LT(mags[cols - 6], 8 * median) << "row " << r << ": more than a few outliers";
      }
    }
  }
}

// --- quantize ---------------------------------------------------------------

// A plain float checkpoint of 2 layers (hidden 256, intermediate 512, 40
// vocabulary rows, 64 kv rows) in `dir`.
std::vector<std::string> float_synth_args(const std::string& dir, const std::string& dtype,
                                          bool tied = false, const std::string& shards = "") {
  // 64 kv rows are whole row blocks of 32, while the 40 vocabulary rows are not, so lm_head is the
  // weight that gets padded in conversion.
  std::vector<std::string> args = {"synth",    dir,       "--float",  "--dtype",  dtype,
                                   "--layers", "2",       "--hidden", "256",      "--intermediate",
                                   "512",      "--vocab", "40",       "--kv-dim", "64",
                                   "--seed",   "3",       "--quiet"};
  if (tied) args.push_back("--tied");
  if (!shards.empty()) args.insert(args.end(), {"--shards", shards});
  return args;
}

// The weights that a quantization turns into codes, scales and zero points:
// the ones that a conversion packs.
std::vector<std::string> quantized_weights(int layers) {
  // For two layers this gives 7 x 2 + 1 = 15 names, the number that the quantize summary shows.
  // Embeddings and norms are left out because they keep no codes.
  std::vector<std::string> names;
  for (const std::string& name : conversion_order(layers))
    if (name != "model.embed_tokens.weight" && name.find("norm") == std::string::npos)
      names.push_back(name);
  return names;
}

// T only says how the bytes are cut up; the tensor's dtype is not checked. BF16 scales are asked
// for as uint16_t, which keeps their bits instead of turning them into numbers.
template <typename T>
std::vector<T> tensor_values(GORV& model, const std::string& name) {
  bytes raw;
  model.load_weights(raw, name);
  return values_of<T>(std::string(raw.data(), raw.data() + raw.size()));
}

// The whole road: a float checkpoint, quantized, converted and verified.
// The converted file's packed weights dequantize to exactly the values of
// the quantizer's unpacked ones, and the error the tool reports is the one
// measured here between the checkpoint's own weights and those values.
TEST_F(Tool, AFloatCheckpointQuantizesConvertsAndVerifies) {
  struct road_case {
    std::string dtype;
    bool tied;
    std::string shards;  // empty: one file
  };
  for (const auto& c : std::vector<road_case>{
           {"F32", false, ""}, {"BF16", true, "3"}, {"F16", false, "3"}, {"F32", true, ""}}) {
    SCOPED_TRACE(c.dtype + (c.tied ? " tied" : "") + (c.shards.empty() ? "" : " sharded"));
    const std::string src = scratch_dir() + "/float";
    const std::string out = scratch_dir() + "/quantized";  // made by quantize
    ASSERT_EQ(run_tool(float_synth_args(src, c.dtype, c.tied, c.shards)).status, 0);

    const run_result q = run_tool({"quantize", src, out, "--json"});
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.err, "") << "no progress with --json";
    const nlohmann::json doc = nlohmann::json::parse(q.out);
    EXPECT_EQ(doc.at("schema_version"), 1);
    EXPECT_EQ(doc.at("command"), "quantize");
    EXPECT_EQ(doc.at("source"),
              src + (c.shards.empty() ? "/model.safetensors" : "/model.safetensors.index.json"));
    EXPECT_EQ(doc.at("output"), out + "/model.safetensors");
    EXPECT_EQ(doc.at("bytes"), read_file(out + "/model.safetensors").size());
    // The count is 21 for the tied cases as well, because their lm_head.weight is made from the
    // embeddings.
    EXPECT_EQ(doc.at("tensors"), 21);
    EXPECT_EQ(doc.at("durable"), false);
    // The copied config.json records the quantization and unties the
    // embeddings it quantized into lm_head.weight.
    nlohmann::json config = nlohmann::json::parse(read_file(out + "/config.json"));
    EXPECT_EQ(config.at("quantization_config").at("bits"), 4);
    // Once the added block is taken out, the rest has to equal the source's config with the tie
    // set to false. A lost, altered or extra key fails the comparison.
    config.erase("quantization_config");
    nlohmann::json source_config = nlohmann::json::parse(read_file(src + "/config.json"));
    source_config["tie_word_embeddings"] = false;
    EXPECT_EQ(config, source_config);
    std::map<std::string, double> reported;
    for (const auto& t : doc.at("quantized"))
      reported[t.at("name")] = t.at("relative_rms_error").get<double>();
    const std::vector<std::string> weights = quantized_weights(2);
    // The map is keyed by name, so equal counts together with the lookups by name below show that
    // no quantized weight is missing from the report.
    ASSERT_EQ(reported.size(), weights.size());

    const run_result converted = run_tool({"convert", out, "--quiet"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    const run_result verified = run_tool({"verify", out, "--quiet"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // Three views of the data: the float weights, the quantizer's output opened explicitly as a
    // source, and the converted file. `out` holds both of the latter, so the second constructor
    // has to say which one it wants.
    GORV source(src, gorvel::source_model);
    GORV unpacked(out, gorvel::source_model);
    GORV packed(out);
    ASSERT_TRUE(packed.is_a_quantized_model);
    double squared_error = 0, squared_weights = 0;
    std::size_t count = 0;
    for (const std::string& name : weights) {
      SCOPED_TRACE(name);
      const tensor_metadata* codes_record = unpacked.find_tensor(name);
      ASSERT_NE(codes_record, nullptr);
      ASSERT_EQ(codes_record->dtype, "I32");
      // A stored column is a word of eight codes, so the real column count is 8 times the record's
      // second dimension.
      const std::size_t rows = codes_record->shape.at(0), cols = codes_record->shape.at(1) * 8;
      buffer<unsigned int> codes;
      buffer<bfloat16_t> scales;
      buffer<int> zero_points;
      fill(codes, tensor_values<std::uint32_t>(unpacked, name));
      fill(scales, tensor_values<std::uint16_t>(unpacked, name + "_scale"));
      fill(zero_points, tensor_values<std::int32_t>(unpacked, name + "_zero_point"));
      bytes chunks;
      ASSERT_EQ(packed.load_weights(chunks, name), "GORV");

      // bfloat16 values: the same bits from both forms. float values: the
      // unpacked form's are its products rounded to bfloat16, the packed
      // form's the unrounded products, so they agree once those are rounded.
      buffer<bfloat16_t> bf16_unpacked;
      GORV::gorv_dequantize<bfloat16_t>(bf16_unpacked, codes, scales, zero_points,
                                        static_cast<int>(cols));
      bytes bf16_packed;
      GORV::gorv_dequantize<bfloat16_t>(bf16_packed, chunks, static_cast<int>(cols));
      ASSERT_EQ(bf16_unpacked.size(), rows * cols);
      // The packed form has whole blocks of 32 rows, with padding after the real ones. lm_head
      // gives 64 rows for 40, hence >= here and a comparison of the first rows x cols values only.
      ASSERT_GE(bf16_packed.size(), rows * cols * 2) << "padded to whole row blocks";
      // Compared as bytes, so 0 and -0 count as different, which a comparison of numbers would let
      // pass.
      EXPECT_EQ(std::memcmp(bf16_packed.data(), bf16_unpacked.data(), rows * cols * 2), 0);

      buffer<float> read_back;
      GORV::gorv_dequantize<float>(read_back, codes, scales, zero_points, static_cast<int>(cols));
      bytes float_packed;
      GORV::gorv_dequantize<float>(float_packed, chunks, static_cast<int>(cols));
      ASSERT_GE(float_packed.size(), rows * cols * 4);
      std::vector<float> rounded(rows * cols);
      std::memcpy(rounded.data(), float_packed.data(), rows * cols * 4);
      // Going through bfloat16 and back brings the packed form's products to the precision that
      // the unpacked form already has. Without this step the comparison would fail on correct
      // data.
      for (float& v : rounded) v = static_cast<float>(bfloat16_t(v));
      EXPECT_EQ(std::memcmp(rounded.data(), read_back.data(), rows * cols * 4), 0);

      // A tied source has no lm_head.weight, so its error has to be measured against the
      // embeddings it was quantized from.
      const bool from_embeddings = c.tied && name == "lm_head.weight";
      bytes raw;
      ASSERT_EQ(source.load_weights(raw, from_embeddings ? "model.embed_tokens.weight" : name),
                c.dtype);
      const std::vector<float> w =
          floats_of(std::string(raw.data(), raw.data() + raw.size()), c.dtype);
      ASSERT_EQ(w.size(), rows * cols);
      double e = 0, s = 0;
      for (std::size_t k = 0; k < w.size(); ++k) {
        const double weight = static_cast<double>(w[k]);
        // The relative error is the square root of the summed squared differences over the summed
        // squared weights. Weights 3 and 4 read back as 3 and 4.5 give sqrt(0.25 / 25) = 0.1.
        // Doubles keep the long sums from losing small terms.
        const double d = static_cast<double>(read_back.data()[k]) - weight;
        e += d * d;
        s += weight * weight;
      }
      EXPECT_NEAR(reported.at(name), std::sqrt(e / s), 1e-5 * std::sqrt(e / s));
      EXPECT_GT(reported.at(name), 0.0);
      EXPECT_LT(reported.at(name), 0.2) << "16 levels per group of 32 read back within 20% RMS";
      // The overall figure comes from the sums of the tensors, so a large matrix weighs more than
      // a small one. Averaging the per-tensor ratios would give another number.
      squared_error += e;
      squared_weights += s;
      count += w.size();
    }
    const nlohmann::json& overall = doc.at("overall");
    EXPECT_EQ(overall.at("weights"), count);
    EXPECT_NEAR(overall.at("relative_rms_error").get<double>(),
                std::sqrt(squared_error / squared_weights),
                1e-5 * std::sqrt(squared_error / squared_weights));
  }
}

TEST_F(Tool, QuantizeShowsProgressAndTheErrorOfEachWeight) {
  const std::string src = scratch_dir() + "/float";
  ASSERT_EQ(run_tool(float_synth_args(src, "BF16")).status, 0);
  const std::string base = scratch_dir();
  const run_result text = run_tool({"quantize", src, base + "/text"});
  ASSERT_EQ(text.status, 0) << text.err;
  // This run supplies the exact figures for the text run's table and also covers --sync. The file
  // comparison below shows that neither flag alters the result.
  const run_result json = run_tool({"quantize", src, base + "/json", "--json", "--sync"});
  ASSERT_EQ(json.status, 0) << json.err;
  const run_result quiet = run_tool({"quantize", src, base + "/quiet", "--quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc.at("durable"), true);
  for (const std::string run : {"/json", "/quiet"})
    EXPECT_TRUE(read_file(base + run + "/model.safetensors") ==
                read_file(base + "/text/model.safetensors"))
        << run << ": the same bytes";

  // Off a terminal, one progress line per tensor written, the last one
  // with every byte of the source counted.
  std::istringstream lines(text.err);
  std::vector<std::string> progress;
  for (std::string line; std::getline(lines, line);) progress.push_back(line);
  ASSERT_EQ(progress.size(), 21u) << text.err;
  for (std::size_t k = 0; k < progress.size(); ++k)
    EXPECT_EQ(progress[k].rfind("gorvel quantize: [" + std::to_string(k + 1) + "/21] ", 0), 0u)
        << progress[k];
  const std::string file = src + "/model.safetensors";
  // A megabyte is 10^6 bytes here, and the header is left out because progress counts tensor data.
  // Both numbers in the expected text are the same since the last line has everything read.
  const double mb = static_cast<double>(read_file(file).size() - layout_of(file).data_start) / 1e6;
  char all_read[64];
  std::snprintf(all_read, sizeof all_read, "  %.1f/%.1f MB  ", mb, mb);
  EXPECT_NE(progress.back().find(all_read), std::string::npos) << progress.back();

  // On standard output a row per quantized weight with the error --json
  // gives, the overall error, then the summary.
  auto shown = [](double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%.6f", v);
    return std::string(s);
  };
  for (const auto& t : doc.at("quantized")) {
    const std::string name = t.at("name");
    // The leading newline and the trailing space keep the search to a table row that starts with
    // this very name.
    const auto row = text.out.find("\n" + name + " ");
    ASSERT_NE(row, std::string::npos) << name << "\n" << text.out;
    const std::string line = text.out.substr(row + 1, text.out.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find(" " + std::to_string(t.at("weights").get<std::size_t>()) + " "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(shown(t.at("relative_rms_error"))), std::string::npos) << line;
  }
  const std::string overall = shown(doc.at("overall").at("relative_rms_error"));
  EXPECT_NE(text.out.find("\noverall "), std::string::npos) << text.out;
  // The expected path and counts belong to this run: 21 tensors written, 15 of them from
  // quantized_weights.
  EXPECT_NE(text.out.find("quantize: wrote " + base + "/text/model.safetensors from " + src +
                          "/model.safetensors: 21 tensors (15 quantized)"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("relative RMS error " + overall + "\n"), std::string::npos) << text.out;
}

// A quantization refused on the way leaves OUT_DIR as it was: not there
// when it was not, or with the files it held.
TEST_F(Tool, AFailedQuantizationLeavesOutDirAsItWas) {
  const std::string src = scratch_dir() + "/float";
  ASSERT_EQ(run_tool(float_synth_args(src, "F32")).status, 0);
  // A NaN at row 3, column 5 of a weight that is quantized late.
  const std::string file = src + "/model.safetensors";
  const std::string name = "model.layers.1.self_attn.v_proj.weight";
  // The four bytes are 0x7FC00000 in little-endian order, a quiet NaN, and the explicit length
  // keeps the leading zero bytes. Row 3 of 256 columns plus 5 is element 773, or byte 3092 of the
  // tensor.
  patch(file, layout_of(file).start_of(name) + (3 * 256 + 5) * 4, std::string("\0\0\xc0\x7f", 4));
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "OUT_DIR holds an older model" : "no OUT_DIR");
    const std::string out = scratch_dir() + "/out";
    if (existing) {
      ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
      write_file(out + "/model.safetensors", "an older model");
      write_file(out + "/notes.txt", "kept");
    }
    const std::vector<std::string> before = folder_entries(out);
    // --force lets the run with an older model get past the check for existing output, so that it
    // is the NaN, deep in the work, that ends it.
    const run_result r = run_tool({"quantize", src, out, "--quiet", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Non-finite weight in " + name + " at row 3, column 5"));
    // A folder that the tool made itself has to be gone again, and one that was there has to stay.
    EXPECT_EQ(file_exists(out), existing);
    EXPECT_EQ(folder_entries(out), before);
    if (existing) {
      EXPECT_EQ(read_file(out + "/model.safetensors"), "an older model");
    }
  }
  const std::vector<std::string> before = folder_entries(src);
  // "/." names the same folder by other text, so a comparison of the two path strings would not
  // notice it.
  const run_result into_itself = run_tool({"quantize", src, src + "/."});
  EXPECT_EQ(into_itself.status, 1);
  EXPECT_TRUE(contains(into_itself.err, "into itself"));
  EXPECT_EQ(folder_entries(src), before);
}

// SIGINT, SIGTERM and SIGHUP stop a quantization and leave OUT_DIR as it
// was.
TEST_F(Tool, AnInterruptedQuantizationLeavesOutDirAsItWas) {
  const std::string src = scratch_dir() + "/float";
  // 24 layers make 24 x 9 + 3 = 219 tensors with a progress line each. That is well beyond what
  // fits in the one-page pipe after five lines, so the tool cannot finish before the signal.
  ASSERT_EQ(run_tool({"synth", src, "--float", "--dtype", "BF16", "--layers", "24", "--hidden",
                      "256", "--intermediate", "256", "--vocab", "32", "--kv-dim", "32", "--quiet"})
                .status,
            0);
  struct stop_case {
    int sig;
    bool existing;  // OUT_DIR holds an older model
  };
  for (const auto& c : std::vector<stop_case>{{SIGINT, false}, {SIGTERM, true}, {SIGHUP, false}}) {
    SCOPED_TRACE(c.sig);
    const std::string out = scratch_dir() + "/out";
    if (c.existing) {
      ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
      write_file(out + "/model.safetensors", "an older model");
    }
    const std::vector<std::string> before = folder_entries(out);
    // --force lets the case with an older model begin at all. Standard output goes beside OUT_DIR,
    // so that the capture does not count as a change to it.
    const stopped_run r =
        stop_after_lines({"quantize", src, out, "--force"}, 5, c.sig, out + "-stdout");
    // As for convert, the process has to end by the signal and not by an exit status of its own.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.tail();
    EXPECT_EQ(WTERMSIG(r.status), c.sig);
    EXPECT_NE(r.err.find("gorvel quantize: stopped by signal " + std::to_string(c.sig)),
              std::string::npos)
        << r.tail();
    EXPECT_EQ(file_exists(out), c.existing);
    EXPECT_EQ(folder_entries(out), before);
    if (c.existing) {
      EXPECT_EQ(read_file(out + "/model.safetensors"), "an older model");
    }
  }
}

// --- SIGKILL ----------------------------------------------------------------

// A conversion killed at any moment leaves its output folder exactly as it
// was, or holding the complete output: nothing partial, nothing hidden. The
// kills land at seeded pseudo-random moments spread over the time an
// uninterrupted run takes, with and without --sync, where there was no output
// and onto an older one.
TEST_F(Tool, AKilledConversionLeavesTheFolderAsItWasOrComplete) {
  const std::string d = scratch_dir() + "/model";
  ASSERT_EQ(run_tool({"synth", d, "--layers", "8", "--hidden", "1024", "--intermediate", "2816",
                      "--vocab", "4000", "--quiet"})
                .status,
            0);
  // The output folder is separate from the model's, so its listing shows nothing but what the
  // conversion and this test put there.
  const std::string out = scratch_dir();
  const std::string output = out + "/model.gorv";
  const std::string capture = scratch_dir() + "/stdout";
  // --force is in the arguments because half of the rounds write over an older file.
  auto convert_args = [&](bool sync) {
    std::vector<std::string> args = {"convert", d, "-o", output, "--quiet", "--force"};
    if (sync) args.push_back("--sync");
    return args;
  };

  std::string complete;
  double seconds[2] = {0, 0};  // of an uninterrupted run, without and with --sync
  // Times both modes, since --sync may take longer and its kills have to spread over its own
  // duration. The plain run comes first and provides the bytes that the other must match; false
  // and true index the two timings.
  for (const bool sync : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    const run_result r = run_tool(convert_args(sync));
    seconds[sync] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(output);
    if (!sync) complete = bytes;
    ASSERT_TRUE(bytes == complete) << "--sync writes the same bytes";
    // Removed so that the second timing also starts without an output, and so that the rounds
    // begin with a clean folder.
    ASSERT_EQ(unlink(output.c_str()), 0);
  }
  // An unrelated file, there to show that cleaning up after a killed run touches nothing else.
  write_file(out + "/notes.txt", "kept");

  // The fixed seed repeats the same fractions from run to run. The actual moments still follow the
  // durations measured above.
  std::mt19937 random(20261223);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int killed = 0;
  for (int i = 0; i < 8; ++i) {
    const bool sync = i % 2 == 1;
    // Over four rounds this pairs with `sync` in each of the four ways: 0 plain with no file, 1
    // sync onto a file, 2 plain onto a file, 3 sync with no file. Eight rounds go through them
    // twice.
    const bool older = i % 4 == 1 || i % 4 == 2;
    // i / 2 is integer division and picks a quarter of the run; the draw places the kill within
    // it. Round 5 with a draw of 0.5 waits (2 + 0.5) / 4 = 0.625 of the --sync time. Each mode has
    // one kill in each quarter.
    const double at = seconds[sync] * (i / 2 + within(random)) / 4;
    SCOPED_TRACE("kill " + std::to_string(i) + (sync ? " --sync" : "") +
                 (older ? " onto an older file" : "") + " after " + std::to_string(at) + " s of " +
                 std::to_string(seconds[sync]));
    // The starting state is set up afresh, as the round before may have left a complete output or
    // an older file.
    if (older)
      write_file(output, "an older model");
    else
      unlink(output.c_str());
    const std::vector<std::string> before = folder_entries(out);

    const pid_t pid = start_tool(convert_args(sync), capture);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    // The child has not been waited for, so the id is still its own even if it finished during the
    // sleep. The signal then has no effect and the exit status is judged instead.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
      ++killed;
    else
      EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(capture + ".err");

    const std::vector<std::string> after = folder_entries(out);
    const std::string now = file_exists(output) ? read_file(output) : "";
    // Equal listings do not show that an older model.gorv kept its content, so its text is
    // compared as well. Where there was none, the listing alone settles it.
    const bool as_it_was = after == before && (!older || now == "an older model");
    // The exact listing rules out leftover temporary files, and the size test spares comparing the
    // contents when the lengths already differ.
    const bool whole = after == std::vector<std::string>{"model.gorv", "notes.txt"} &&
                       now.size() == complete.size() && now == complete;
    std::string listing;
    for (const auto& name : after) listing += " " + name;
    EXPECT_TRUE(as_it_was || whole)
        << "folder:" << listing << "; model.gorv holds " << now.size() << " bytes";
    EXPECT_EQ(read_file(out + "/notes.txt"), "kept");
  }
  // If the tool ran much faster than when it was timed, the rounds could all end normally and
  // prove nothing about kills. At least one has to have hit a running process.
  EXPECT_GT(killed, 0) << "every kill came after the end of its run";
}

// --- usage ------------------------------------------------------------------

TEST_F(Tool, HelpGoesToStandardOutput) {
  // The last entry names a folder that does not exist, so help has to win before the tool looks at
  // its other arguments.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"-h"},
                                                                {"convert", "--help"},
                                                                {"inspect", "-h"},
                                                                {"check", "-h"},
                                                                {"synth", "--help"},
                                                                {"quantize", "--help"},
                                                                {"verify", "x", "--help"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: gorvel", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Tool, VersionIsTheLibrarys) {
  const run_result r = run_tool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("gorvel ") + gorvel::version_string + "\n");
}

TEST_F(Tool, HelpFitsEightyColumnsAndStatesTheExitStatuses) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"check", "-h"},
                                                                {"convert", "-h"},
                                                                {"inspect", "-h"},
                                                                {"synth", "-h"},
                                                                {"quantize", "-h"},
                                                                {"verify", "-h"}}) {
    SCOPED_TRACE(args.front());
    const run_result r = run_tool(args);
    std::istringstream lines(r.out);
    // Lines are measured in bytes, without their newline, so 80 is still allowed.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
  }
}

TEST_F(Tool, BadUsageAndFailuresExitWithOneLine) {
  const std::string scratch = scratch_dir();
  const std::string not_made = scratch + "/not-made";
  const std::string garbage = scratch + "/garbage.safetensors";
  // The length field says 8 and exactly 8 bytes follow, so the size is in order and the fault is
  // found only when the header is parsed.
  write_file(garbage, le64(8) + "not json");
  struct bad_case {
    std::vector<std::string> args;
    std::string message;  // a part of the one line on standard error
    bool usage;           // points to the help
  };
  // Worked values: 300 is not a multiple of 256, and 1376 = 5 x 256 + 96 is not either. 100000 x
  // 32768 = 3276800000 elements exceed 2^31 = 2147483648. The scratch folder holds only
  // garbage.safetensors, none of the three names that make a model.
  const std::vector<bad_case> cases = {
      {{}, "missing command", true},
      {{"frobnicate"}, "unknown command 'frobnicate'", true},
      {{"convert"}, "missing MODEL_DIR", true},
      {{"convert", "a", "b"}, "unexpected argument 'b'", true},
      {{"convert", *dir_, "-o"}, "-o needs a value", true},
      {{"inspect"}, "missing PATH", true},
      {{"inspect", source(), "--bogus"}, "unknown option '--bogus'", true},
      {{"verify", "a", "b"}, "unexpected argument 'b'", true},
      {{"synth", not_made, "--hidden", "300"}, "--hidden must be a multiple of 256", true},
      {{"synth", not_made, "--intermediate", "1376"}, "--intermediate must be a multiple", true},
      {{"synth", not_made, "--vocab", "0"}, "--vocab must be from 1", true},
      {{"synth", not_made, "--layers", "two"}, "--layers must be a whole number", true},
      {{"synth", not_made, "--vocab", "100000", "--hidden", "32768"}, "fewer than 2^31", true},
      {{"verify", "a", "--gorv"}, "--gorv needs a value", true},
      {{"convert", scratch},
       "no model in " + scratch +
           ": it holds none of model.gorv, model.safetensors, model.safetensors.index.json",
       false},
      {{"convert", garbage}, "a file was given where a model directory is expected", false},
      {{"check"}, "missing PATH", true},
      {{"synth", not_made, "--dtype", "F16"}, "--dtype needs --float", true},
      {{"synth", not_made, "--float", "--dtype", "F8"}, "--dtype must be F32, BF16 or F16", true},
      {{"synth", not_made, "--shards", "0"}, "--shards must be from 1", true},
      {{"inspect", scratch + "/none"}, "Failed to open file: " + scratch + "/none", false},
      {{"inspect", garbage}, garbage, false},
      {{"quantize"}, "missing SRC_DIR", true},
      {{"quantize", scratch}, "missing OUT_DIR", true},
      {{"quantize", scratch, not_made, "x"}, "unexpected argument 'x'", true},
      {{"quantize", scratch, not_made, "--fast"}, "unknown option '--fast'", true},
      {{"quantize", scratch, ""}, "empty OUT_DIR", true},
      {{"quantize", garbage, not_made},
       "a file was given where a model directory is expected",
       false},
      {{"quantize", scratch + "/none", not_made}, "no such directory: " + scratch + "/none", false},
      {{"quantize", scratch, not_made}, "holds none of", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const run_result r = run_tool(c.args);
    // Follows the usage flag: a mistake in the command line gives 2 and points to --help, while a
    // well-formed command on bad input gives 1 and does not.
    EXPECT_EQ(r.status, c.usage ? 2 : 1) << "2 for bad usage, 1 for bad input";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--help") != std::string::npos, c.usage) << r.err;
  }
  // Checked after the whole list, since several cases name this folder as their target and are
  // refused. None of them may create it first.
  EXPECT_FALSE(file_exists(not_made));
}

}  // namespace
