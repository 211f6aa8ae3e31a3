// The container writer: staging, the destinations it refuses, links,
// pre-allocation and the durable commit. The system-call checks run a child
// of this program under strace (skipped where strace cannot trace).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_writer.hpp"
#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/safetensors.hpp"
#include "gorvel/writer.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;
using gorvel::container_tensor;
using gorvel::container_writer;
using gorvel_detail::staged_file;

namespace {

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// The sample every writing test uses: listed out of name order, one tensor
// larger than the writer's buffer, one packed.
struct sample_tensor {
  container_tensor record;
  std::string data;
};

std::vector<sample_tensor> sample() {
  return {
      {{"z.large", "U8", {70000}, 70000}, pattern(70000, 1)},
      {{"a.small", "F32", {2, 3}, 24}, pattern(24, 2)},
      {{"m.packed", "GORV", {32, 256}, 5120}, pattern(5120, 3)},
      {{"b.half", "BF16", {5}, 10}, pattern(10, 4)},
  };
}

const nlohmann::json sample_metadata = {{"format", "pt"}, {"note", "\xC3\xA9t\xC3\xA9"}};

// Writes the sample at `path` in uneven pieces.
void write_sample(const std::string& path, const gorvel::write_options& options = {}) {
  std::vector<container_tensor> records;
  for (const auto& t : sample()) records.push_back(t.record);
  container_writer out(path, sample_metadata, records, options);
  for (const auto& t : sample()) {
    const std::size_t first = std::min<std::size_t>(t.data.size(), 3);
    out.write(t.data.data(), first);
    out.write(t.data.data() + first, t.data.size() - first);
  }
  out.commit();
}

// Runs `f`, which must throw a gorvel::error of `kind`; returns its message.
template <typename F>
std::string expect_error(gorvel::errc kind, F&& f) {
  try {
    f();
    ADD_FAILURE() << "nothing thrown; expected " << gorvel::errc_name(kind);
  } catch (const gorvel::error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  return "";
}

// The whole standard error output of a failure: exactly one line.
testing::Matcher<const std::string&> line(const std::string& text) {
  return testing::Eq(text + "\n");
}

std::string read_link(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

mode_t kind_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

void expect_sample_at(const std::string& path) {
  SafeTensors r(path);
  EXPECT_EQ(r.get_metadata(), sample_metadata);
  for (const auto& t : sample()) {
    SCOPED_TRACE(t.record.name);
    const tensor_metadata m = r.get_tensor_metadata(t.record.name);
    EXPECT_EQ(m.dtype, t.record.dtype);
    EXPECT_EQ(m.shape, t.record.shape);
    bytes got;
    r.load_weights(got, t.record.name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), t.data);
  }
}

// --- Running a child of this program under strace ----------------------------

struct child_run {
  int status = -1;    // exit status, -1 when it did not exit
  std::string err;    // its standard error
  std::string trace;  // strace's log
};

std::string self_path() { return read_link("/proc/self/exe"); }

bool strace_works() { return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0; }

// Runs the child test below with `job` ("container DURABLE PATH" or
// "safetensors DURABLE PATH SOURCE") under strace with `options`.
child_run run_traced(const std::string& job, const std::vector<std::string>& options = {}) {
  const std::string logs = fresh_dir();
  std::vector<std::string> args = {
      "strace", "-f",
      "-qq",    "-y",
      "-o",     logs + "/trace",
      "-e",     "trace=fsync,fdatasync,fallocate,linkat,renameat,renameat2,rename,unlinkat,write"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {self_path(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=WriterChild.DISABLED_Write"});
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("GORVEL_WRITER_CHILD", job.c_str(), 1);
    // The leak checker cannot run under ptrace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open((logs + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  child_run run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  run.err = read_file(logs + "/stderr");
  run.trace = read_file(logs + "/trace");
  return run;
}

// The commit's system calls in order: "file-flush", "folder-flush" (fsync or
// fdatasync of `folder` itself), "link", "rename", "unlink".
std::vector<std::string> commit_calls(const std::string& trace, const std::string& folder) {
  std::vector<std::string> calls;
  std::istringstream lines(trace);
  for (std::string l; std::getline(lines, l);) {
    // Successful calls only, data writes left out.
    if (l.find("write(") != std::string::npos || l.find(" = 0") == std::string::npos) continue;
    if (l.find("fsync(") != std::string::npos || l.find("fdatasync(") != std::string::npos)
      calls.push_back(l.find("<" + folder + ">)") != std::string::npos ? "folder-flush"
                                                                       : "file-flush");
    else if (l.find("unlinkat(") != std::string::npos)
      calls.push_back("unlink");
    else if (l.find("linkat(") != std::string::npos)
      calls.push_back("link");
    else if (l.find("rename") != std::string::npos)
      calls.push_back("rename");
  }
  return calls;
}

// Whether the trace shows a write to a file in `folder`.
bool wrote_into(const std::string& trace, const std::string& folder) {
  std::istringstream lines(trace);
  for (std::string l; std::getline(lines, l);)
    if (l.find("write(") != std::string::npos && l.find("<" + folder + "/") != std::string::npos)
      return true;
  return false;
}

std::string sample_source() {
  std::vector<tensor_spec> tensors;
  for (const auto& t : sample())
    tensors.push_back({t.record.name, t.record.dtype, t.record.shape, t.data});
  const std::string path = fresh_dir() + "/model.safetensors";
  write_file(path, build_container(tensors, sample_metadata));
  return path;
}

}  // namespace

// The traced child; runs only when a test above starts it.
TEST(WriterChild, DISABLED_Write) {
  const char* job = std::getenv("GORVEL_WRITER_CHILD");
  if (job == nullptr) GTEST_SKIP();
  std::istringstream in(job);
  std::string mode, path, source;
  bool durable = false;
  in >> mode >> durable >> path >> source;
  if (mode == "container") {
    try {
      write_sample(path, {durable});
    } catch (const gorvel::error& e) {
      std::cerr << e.what() << std::endl;
      std::exit(1);
    }
  } else {
    SafeTensors(source).write_safetensors(path, {durable});
  }
}

// --- Round trips ---------------------------------------------------------------

TEST(ContainerWriter, WritesWhatTheReaderReadsBack) {
  const std::string dir = fresh_dir();
  const std::string path = dir + "/out.safetensors";
  std::vector<container_tensor> records;
  for (const auto& t : sample()) records.push_back(t.record);
  {
    container_writer out(path, sample_metadata, records);
    // Nothing is named in the folder until the commit.
    EXPECT_EQ(out.staged_path(), "");
    for (const auto& t : sample()) {
      out.write(t.data.data(), 1);
      out.write(t.data.data() + 1, t.data.size() - 1);
    }
    EXPECT_EQ(out.remaining(), 0u);
    EXPECT_TRUE(folder_entries(dir).empty());
    out.commit();
    EXPECT_EQ(read_file(path).size(), out.file_size());
  }
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.safetensors"});
  expect_sample_at(path);

  // Read without the reader: the data region holds the tensors in the list's
  // order, while the header's keys are sorted.
  const std::string image = read_file(path);
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(image[i]);
  ASSERT_LE(8 + n, image.size());
  const std::string text = image.substr(8, n);
  const nlohmann::json header = nlohmann::json::parse(text);
  std::size_t offset = 0;
  for (const auto& t : sample()) {
    EXPECT_EQ(header[t.record.name]["data_offsets"],
              nlohmann::json::array({offset, offset + t.data.size()}));
    EXPECT_EQ(image.substr(8 + n + offset, t.data.size()), t.data);
    offset += t.data.size();
  }
  EXPECT_EQ(8 + n + offset, image.size());
  EXPECT_LT(text.find("\"__metadata__\""), text.find("\"a.small\""));
  EXPECT_LT(text.find("\"a.small\""), text.find("\"z.large\""));
  EXPECT_NE(text.find("\xC3\xA9t\xC3\xA9"), std::string::npos);  // UTF-8, not escaped

  // The reader's copy of that file, durable, holds the same.
  SafeTensors(path).write_safetensors(dir + "/copy.safetensors", {true});
  expect_sample_at(dir + "/copy.safetensors");
}

TEST(ContainerWriter, ALongestLegalNameIsWrittenAndReplaced) {
  const std::string dir = fresh_dir();
  const std::string path = dir + "/" + std::string(250, 'n') + ".gorv";  // 255 bytes
  write_sample(path);
  write_sample(path);  // onto the existing file: linked under a short name, then renamed
  expect_sample_at(path);
  EXPECT_EQ(folder_entries(dir).size(), 1u);

  staged_file named(path, 3, {}, {}, staged_file::staging::named);
  ASSERT_TRUE(named.is_open()) << named.error();
  EXPECT_LT(named.temporary_path().size(), dir.size() + 40);
  ASSERT_TRUE(gorvel_detail::write_block(named.stream(), "abc", 3));
  EXPECT_TRUE(named.commit()) << named.error();
  EXPECT_EQ(named.error(), "");
  EXPECT_EQ(read_file(path), "abc");
  EXPECT_EQ(folder_entries(dir).size(), 1u);
}

// Both ways of staging: a short or failed write leaves the folder as it was;
// the fallback's hidden file is removed.
TEST(StagedFile, AFailedCommitLeavesTheFolderAsItWas) {
  for (const auto how : {staged_file::staging::unnamed_if_possible, staged_file::staging::named}) {
    const std::string dir = fresh_dir();
    const std::string path = dir + "/out.bin";
    write_file(path, "older");
    {
      staged_file f(path, 10, {}, {}, how);
      ASSERT_TRUE(f.is_open()) << f.error();
      const bool named = how == staged_file::staging::named;
      EXPECT_EQ(f.temporary_path().empty(), !named);
      if (named) {
        EXPECT_EQ(f.temporary_path().rfind(dir + "/.gorvel-", 0), 0u) << f.temporary_path();
        EXPECT_EQ(folder_entries(dir).size(), 2u);
      } else {
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.bin"});
      }
      ASSERT_TRUE(gorvel_detail::write_block(f.stream(), "abc", 3));
      EXPECT_FALSE(f.commit());
      EXPECT_EQ(f.error(), "wrote 3 bytes of the 10 announced");
    }
    { staged_file dropped(path, 0, {}, {}, how); }
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(read_file(path), "older");
  }
}

// A process killed while it writes leaves the folder as it was.
TEST(ContainerWriter, AKilledWriterLeavesNothing) {
  const std::string dir = fresh_dir();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    container_writer out(dir + "/out.safetensors", nullptr, {{"w", "U8", {1 << 20}, 1 << 20}});
    const std::string half = pattern(1 << 19, 5);
    out.write(half.data(), half.size());
    const char c = 'x';
    if (::write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(folder_entries(dir).empty());
  close(ready[0]);
}

// --- Caller's mistakes -----------------------------------------------------------

TEST(ContainerWriter, InconsistentArgumentsCreateNothing) {
  struct bad_case {
    const char* what;
    nlohmann::json metadata;
    std::vector<container_tensor> tensors;
  };
  const std::size_t huge = std::size_t{1} << 40;
  const std::vector<bad_case> cases = {
      {"unknown dtype", nullptr, {{"x", "F128", {2}, 32}}},
      {"byte size", nullptr, {{"x", "F32", {2, 3}, 23}}},
      {"GORV byte size", nullptr, {{"x", "GORV", {8}, 8}}},
      {"GORV part of a byte", nullptr, {{"x", "GORV", {3}, 2}}},
      {"shape overflow", nullptr, {{"x", "U8", {huge, huge}, 0}}},
      {"listed twice", nullptr, {{"x", "U8", {1}, 1}, {"x", "U8", {1}, 1}}},
      {"metadata name", nullptr, {{"__metadata__", "U8", {1}, 1}}},
      {"name not UTF-8", nullptr, {{"\xFF", "U8", {1}, 1}}},
      {"metadata not UTF-8", {{"k", "\xC3"}}, {}},
  };
  const std::string dir = fresh_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(gorvel::errc::invalid_argument,
                 [&] { container_writer(dir + "/out", c.metadata, c.tensors); });
    EXPECT_TRUE(folder_entries(dir).empty());
  }

  // Bytes beyond the announced ones, or too few, are refused; the writer
  // stays uncommitted and its destruction leaves nothing.
  write_file(dir + "/out", "older");
  {
    container_writer out(dir + "/out", nullptr, {{"w", "U8", {4}, 4}});
    expect_error(gorvel::errc::invalid_argument, [&] { out.write("abcde", 5); });
    out.write("abc", 3);
    expect_error(gorvel::errc::invalid_argument, [&] { out.commit(); });
    EXPECT_EQ(out.remaining(), 1u);
  }
  EXPECT_EQ(read_file(dir + "/out"), "older");
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out"});

  container_writer out(dir + "/out", nullptr, {{"w", "U8", {4}, 4}});
  out.write("abcd", 4);
  out.commit();
  expect_error(gorvel::errc::invalid_argument, [&] { out.write("", 0); });
  expect_error(gorvel::errc::invalid_argument, [&] { out.commit(); });
  bytes got;
  SafeTensors(dir + "/out").load_weights(got, "w");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "abcd");
}

// --- Destinations --------------------------------------------------------------

// What is at the destination stays as it was: never opened, never replaced.
TEST(ContainerWriterDeathTest, DestinationsThatAreNoRegularFileAreRefused) {
  const std::string dir = fresh_dir();
  ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (dir + "/link-to-fifo").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir + "/socket";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A private character device, made in the test's own folder (as root).
  const bool device = mknod((dir + "/device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

  struct refused {
    std::string path;
    std::string why;
  };
  std::vector<refused> cases = {
      {"", "the path is empty"},
      {dir + "/folder", "Is a directory"},
      {dir + "/fifo", "not a regular file"},
      {dir + "/link-to-fifo", "not a regular file"},
      {dir + "/socket", "not a regular file"},
      {dir + "/missing/out.safetensors", "No such file or directory"},
      {dir + "/new/", "Is a directory"},
  };
  if (device) cases.push_back({dir + "/device", "not a regular file"});

  const std::vector<std::string> before = folder_entries(dir);
  const std::string source = sample_source();
  const std::string model = fresh_dir();
  write_file(model + "/model.safetensors",
             build_container(source_model(model_shape{}), {{"format", "pt"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The writer throws: a refusal is the caller's mistake, a missing folder
    // the system's.
    const gorvel::errc kind =
        c.why == "No such file or directory" ? gorvel::errc::io : gorvel::errc::invalid_argument;
    EXPECT_EQ(expect_error(kind, [&] { write_sample(c.path); }),
              "Failed to open output file: " + c.path + ": " + c.why);
    // The library's own calls give the same refusal; their ordinary system
    // errors keep the message without a reason.
    const std::string message = "Failed to open output file: " + c.path +
                                (c.why == "No such file or directory" ? "" : ": " + c.why);
    EXPECT_EXIT(SafeTensors(source).write_safetensors(c.path), testing::ExitedWithCode(1),
                line(message));
    EXPECT_EXIT(GORV(model).convert_model(c.path), testing::ExitedWithCode(1), line(message));
    EXPECT_EQ(folder_entries(dir), before);
  }
  EXPECT_EQ(folder_entries(model), std::vector<std::string>{"model.safetensors"});
  EXPECT_EQ(kind_of(dir + "/fifo"), static_cast<mode_t>(S_IFIFO));
  EXPECT_EQ(kind_of(dir + "/socket"), static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(read_link(dir + "/link-to-fifo"), "fifo");
  if (device) {
    EXPECT_EQ(kind_of(dir + "/device"), static_cast<mode_t>(S_IFCHR));
  }
  close(sock);
}

// As cp does: the link stays, its target gets the new bytes (a dangling link
// gets its target created).
TEST(ContainerWriter, WritesThroughLinksToTheirTargets) {
  const std::string links = fresh_dir();
  const std::string targets = fresh_dir();
  write_file(targets + "/real.safetensors", "older");
  ASSERT_EQ(symlink((targets + "/real.safetensors").c_str(), (links + "/out").c_str()), 0);
  ASSERT_EQ(symlink("out", (links + "/chain").c_str()), 0);
  ASSERT_EQ(symlink((targets + "/created.safetensors").c_str(), (links + "/dangling").c_str()), 0);

  write_sample(links + "/chain");
  expect_sample_at(targets + "/real.safetensors");
  write_sample(links + "/dangling");
  expect_sample_at(targets + "/created.safetensors");

  EXPECT_EQ(read_link(links + "/chain"), "out");
  EXPECT_EQ(read_link(links + "/out"), targets + "/real.safetensors");
  EXPECT_EQ(folder_entries(links), (std::vector<std::string>{"chain", "dangling", "out"}));
  EXPECT_EQ(folder_entries(targets),
            (std::vector<std::string>{"created.safetensors", "real.safetensors"}));
}

// The file being read is never the output, whatever name or link leads to it.
TEST(ContainerWriterDeathTest, TheSourceIsNeverReplaced) {
  const std::string source = sample_source();
  const std::string dir = source.substr(0, source.rfind('/'));
  ASSERT_EQ(link(source.c_str(), (dir + "/hard.safetensors").c_str()), 0);
  ASSERT_EQ(symlink("model.safetensors", (dir + "/soft.safetensors").c_str()), 0);
  const std::string image = read_file(source);
  for (const std::string& out : {source, dir + "/hard.safetensors", dir + "/soft.safetensors"}) {
    SCOPED_TRACE(out);
    EXPECT_EXIT(SafeTensors(source).write_safetensors(out), testing::ExitedWithCode(1),
                line("Failed to open output file: " + out + ": it is the source file being read"));
  }
  EXPECT_TRUE(read_file(source) == image);
  EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"hard.safetensors", "model.safetensors",
                                                           "soft.safetensors"}));

  const std::string model = fresh_dir();
  write_file(model + "/model.safetensors",
             build_container(source_model(model_shape{}), {{"format", "pt"}}));
  ASSERT_EQ(symlink("model.safetensors", (model + "/out.gorv").c_str()), 0);
  const std::string model_image = read_file(model + "/model.safetensors");
  for (const std::string& out : {model + "/model.safetensors", model + "/out.gorv"}) {
    SCOPED_TRACE(out);
    EXPECT_EXIT(GORV(model).convert_model(out), testing::ExitedWithCode(1),
                line("Failed to open output file: " + out + ": it is the source file being read"));
  }
  EXPECT_TRUE(read_file(model + "/model.safetensors") == model_image);
  EXPECT_EQ(folder_entries(model), (std::vector<std::string>{"model.safetensors", "out.gorv"}));
}

// --- Write failures --------------------------------------------------------------

TEST(ContainerWriter, AFailedWriteLeavesNothing) {
  const std::string dir = fresh_dir();
  const std::string path = dir + "/out.safetensors";
  for (const bool existing : {false, true}) {
    if (existing) write_file(path, "older");
    const std::vector<std::string> before = folder_entries(dir);
    {
      const test_support::file_size_limit limit(4096);
      // The pre-allocation meets the limit before anything is written.
      EXPECT_EQ(expect_error(gorvel::errc::io, [&] { write_sample(path); }),
                "Failed to write output file: " + path + ": File too large");
      // Without pre-allocation, a write meets it.
      staged_file f(path);
      const std::string data = pattern(100000, 1);
      gorvel_detail::write_block(f.stream(), data.data(), data.size());
      EXPECT_FALSE(f.commit());
      EXPECT_EQ(f.error(), "File too large");
    }
    EXPECT_EQ(folder_entries(dir), before);
    if (existing) {
      EXPECT_EQ(read_file(path), "older");
    }
  }
}

// --- System calls ----------------------------------------------------------------

// The staged file is pre-allocated to its final size; a full disk is
// reported before any byte is written, and a file system without the call is
// written all the same.
TEST(Preallocation, AFullDiskIsFoundBeforeAnyDataIsWritten) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  const std::string source = sample_source();
  for (const std::string mode : {"container", "safetensors"}) {
    SCOPED_TRACE(mode);
    const std::string dir = fresh_dir();
    const std::string path = dir + "/out.safetensors";
    const std::string job = mode + " 0 " + path + " " + source;

    child_run plain = run_traced(job);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string expected = read_file(path);
    expect_sample_at(path);
    EXPECT_NE(plain.trace.find(", 0, 0, " + std::to_string(expected.size()) + ") = 0"),
              std::string::npos)
        << plain.trace;
    ASSERT_EQ(unlink(path.c_str()), 0);

    child_run full = run_traced(job, {"-e", "inject=fallocate:error=ENOSPC"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Failed to write output file: " + path + ": No space left on device\n");
    EXPECT_FALSE(wrote_into(full.trace, dir)) << full.trace;
    EXPECT_TRUE(folder_entries(dir).empty());

    child_run unsupported = run_traced(job, {"-e", "inject=fallocate:error=EOPNOTSUPP"});
    EXPECT_EQ(unsupported.status, 0) << unsupported.err;
    EXPECT_TRUE(read_file(path) == expected);
  }
}

// Durable: the file's data reach the disk before the rename, the folder after
// it. Default: no flush at all.
TEST(DurableCommit, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  const std::string source = sample_source();
  for (const std::string mode : {"container", "safetensors"})
    for (const bool durable : {false, true})
      for (const bool existing : {false, true}) {
        SCOPED_TRACE(mode + (durable ? " durable" : " default") +
                     (existing ? " onto a file" : " new"));
        const std::string dir = fresh_dir();
        const std::string path = dir + "/out.safetensors";
        if (existing) write_file(path, "older");
        const child_run run =
            run_traced(mode + " " + std::to_string(durable) + " " + path + " " + source);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> calls = {"link"};
        if (existing) calls.push_back("rename");
        if (durable) {
          calls.insert(calls.begin(), "file-flush");
          calls.push_back("folder-flush");
        }
        EXPECT_EQ(commit_calls(run.trace, dir), calls) << run.trace;
        expect_sample_at(path);
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.safetensors"});
      }
}

// A failed flush of the file is a write failure and leaves the folder as it
// was. A failed flush of the folder comes after the rename, when the file it
// replaced is gone: the complete new file stays in place and the failure says
// so.
TEST(DurableCommit, AFailedFlushOfTheFileLeavesNothingOneOfTheFolderLeavesTheFile) {
  if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
  const std::string source = sample_source();
  for (const std::string mode : {"container", "safetensors"})
    for (const int failing : {1, 2})
      for (const bool existing : {false, true}) {
        SCOPED_TRACE(mode + " flush " + std::to_string(failing) +
                     (existing ? " onto a file" : " new"));
        const std::string dir = fresh_dir();
        const std::string path = dir + "/out.safetensors";
        if (existing) write_file(path, "older");
        const child_run run =
            run_traced(mode + " 1 " + path + " " + source,
                       {"-e", "inject=fsync:error=EIO:when=" + std::to_string(failing)});
        EXPECT_EQ(run.status, 1);
        if (failing == 1) {
          EXPECT_EQ(run.err, "Failed to write output file: " + path +
                                 (mode == "container" ? ": Input/output error\n" : "\n"));
          if (existing) {
            EXPECT_EQ(read_file(path), "older");
            EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.safetensors"});
          } else {
            EXPECT_TRUE(folder_entries(dir).empty()) << run.trace;
          }
        } else {
          EXPECT_EQ(run.err, "Output file written, its durability unknown: " + path +
                                 ": the complete file is in place, but flushing its folder to "
                                 "the disk failed: Input/output error\n");
          EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.safetensors"});
          expect_sample_at(path);
        }
      }
}

// A file that replaces another keeps its mode, and its owner where the
// process may give it, as cp leaves a copy; a new file gets the usual mode.
TEST(ContainerWriter, AReplacedFileKeepsItsModeAndOwner) {
  const std::string dir = fresh_dir();
  const std::string source = sample_source();
  const bool root = geteuid() == 0;
  const auto status = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  };
  const mode_t old_mask = umask(022);
  for (const std::string mode : {"container", "safetensors"}) {
    for (const mode_t bits : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
      SCOPED_TRACE(mode + " " + std::to_string(bits));
      const std::string path = dir + "/out-" + mode + std::to_string(bits);
      write_file(path, "older");
      ASSERT_EQ(chmod(path.c_str(), bits), 0);
      if (root) {
        ASSERT_EQ(chown(path.c_str(), 12345, 23456), 0);
      }
      if (mode == "container")
        write_sample(path);
      else
        SafeTensors(source).write_safetensors(path);
      expect_sample_at(path);
      const struct stat st = status(path);
      EXPECT_EQ(st.st_mode & 07777, bits);
      if (root) {
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 23456u);
      }
    }
  }
  write_sample(dir + "/new");
  EXPECT_EQ(status(dir + "/new").st_mode & 07777, mode_t{0644});
  umask(old_mask);
}
