// gorvel check: every problem of a container file or a model directory, found
// without ending on the first.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/check.hpp"

namespace gorvel_tool {

const char check_usage[] =
    "usage: gorvel check PATH [--json]\n"
    "\n"
    "Checks a container file, or a model directory (one file or a sharded model)\n"
    "as the library opens it: every problem that opening it and loading each\n"
    "tensor would meet and, for a source model, every refusal a conversion would\n"
    "give, one line each. Prints \"ok\" and a one-line summary when there is none.\n"
    "Reads headers only.\n"
    "\n"
    "  --json   print the result as one JSON document\n"
    "\n"
    "Exit status: 0 no problem; 1 a problem was found; 2 bad usage.\n";

int run_check(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--json", nullptr, false}});
  require_positional(args, {"PATH"});
  const std::string path = args.positional[0];
  struct stat st;
  const bool directory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

  std::vector<gorvel::problem> found;
  std::vector<gorvel::container_listing> files;
  std::string kind = "container";
  if (directory) {
    found = gorvel::check_model(path);
    gorvel::model_listing m = gorvel::list_model(path);
    files = std::move(m.files);
    switch (m.location.file) {
      case gorvel::model_file::gorv:
        kind = "converted model";
        break;
      case gorvel::model_file::safetensors:
        kind = "source model";
        break;
      case gorvel::model_file::sharded_index:
        kind = "sharded source model";
        break;
      case gorvel::model_file::none:
        kind = "none";
        break;
    }
  } else {
    files.push_back(gorvel::list_container(path));
    found = files.back().problems;
  }
  std::vector<std::string> problems;
  for (const auto& p : found) problems.push_back(p.message);
  std::uint64_t tensors = 0;
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    tensors += f.records.size();
    for (const auto& t : f.records) bytes += t.byte_size;
  }

  if (args.has("--json")) {
    const nlohmann::json doc = {{"schema_version", json_schema_version},
                                {"command", "check"},
                                {"path", path},
                                {"kind", kind},
                                {"ok", problems.empty()},
                                {"files", files.size()},
                                {"tensors", tensors},
                                {"bytes", bytes},
                                {"problems", problems}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else if (problems.empty()) {
    std::printf("ok: %s: %s, %llu tensors, %llu bytes (%s)%s\n", path.c_str(), kind.c_str(),
                static_cast<unsigned long long>(tensors), static_cast<unsigned long long>(bytes),
                format_mb(bytes).c_str(),
                files.size() > 1 ? (" in " + std::to_string(files.size()) + " files").c_str() : "");
  } else {
    for (const auto& p : problems) std::printf("%s\n", p.c_str());
    std::printf("check: %s: %zu problem%s\n", path.c_str(), problems.size(),
                problems.size() == 1 ? "" : "s");
  }
  return problems.empty() ? exit_ok : exit_bad_input;
}

}  // namespace gorvel_tool
