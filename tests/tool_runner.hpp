#pragma once

// Runs the gorvel tool as its own process for the tests of its subcommands,
// with standard output and error captured in files of a scratch folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

extern char** environ;

namespace test_support {

struct tool_result {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs the tool with `args`, its output kept in files under `capture_dir`;
// with a `prefix` (a program found on PATH and its arguments, such as
// strace), the tool runs under it.
inline tool_result run_gorvel(const std::vector<std::string>& args, const std::string& capture_dir,
                              const std::vector<std::string>& prefix = {}) {
  static int calls = 0;
  const std::string out_path = capture_dir + "/out" + std::to_string(calls);
  const std::string err_path = capture_dir + "/err" + std::to_string(calls++);
  std::vector<std::string> words = prefix;
  words.push_back(GORVEL_TOOL_PATH);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Under a tracer, the leak checker of a sanitized tool cannot run.
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e)
    if (prefix.empty() || std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_words.push_back(*e);
  if (!prefix.empty()) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_words.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
  }
  std::vector<char*> env;
  for (auto& w : env_words) env.push_back(w.data());
  env.push_back(nullptr);
  tool_result r;
  pid_t pid = 0;
  const int spawned = prefix.empty()
                          ? posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data())
                          : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(spawned);
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

}  // namespace test_support
