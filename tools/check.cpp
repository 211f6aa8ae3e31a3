// gorvel check: every problem of a container file or a model directory, found
// without ending on the first.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/check.hpp"
#include "llama.hpp"

namespace gorvel_tool {

const char check_usage[] =
    "usage: gorvel check PATH [--json]\n"
    "\n"
    "Checks a container file, or a model directory (one file or a sharded model)\n"
    "as the library opens it: every problem that opening it and loading each\n"
    "tensor would meet and, for a 4-bit source model, every refusal a conversion\n"
    "would give, one line each. Prints \"ok\" and a one-line summary when there is\n"
    "none. Reads headers only.\n"
    "\n"
    "It tells the kinds of model apart: a converted model (model.gorv), a 4-bit\n"
    "source model, and a plain float checkpoint, which is ok when its files are\n"
    "and is to be quantized first (gorvel quantize DIR OUT). A folder holding\n"
    "both model.gorv and a source is checked on model.gorv, as the library opens\n"
    "it; 'gorvel verify DIR' compares the two. A hub cache folder\n"
    "(models--ORG--NAME) is checked on the snapshot its refs/main names.\n"
    "\n"
    "  --json   print the result as one JSON document\n"
    "\n"
    "Exit status: 0 no problem; 1 a problem was found; 2 bad usage.\n";

// Looks at the path, collects problems, notes and file listings without printing, then reports
// them once at the end as JSON or text. A directory goes through find_model(), list_model() and,
// unless it is a float checkpoint, check_model(); other paths go straight to list_container().
int run_check(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--json", nullptr, false}});
  require_positional(args, {"PATH"});
  const std::string given = args.positional[0];
  struct stat st;
  // The type bits of st are read only after stat() succeeds. A path that stat() cannot reach
  // counts as not a directory and is handed to list_container() as given.
  const bool directory = ::stat(given.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const std::string path = directory ? model_dir_of(given) : given;

  // Problems decide the exit status and "ok"; notes are advice and change neither.
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  std::vector<gorvel::container_listing> files;
  std::string kind = "container";
  std::string checked = path;
  if (directory) {
    std::string missing;
    // find_model() throws when the directory holds no model. Here that is a finding like the
    // others, so its message becomes the one problem of kind "none", files stays empty and both
    // totals come out as 0.
    try {
      const gorvel::model_location where = find_model(path, false);
      checked = where.path;
    } catch (const tool_error& e) {
      missing = e.what();
    }
    if (!missing.empty()) {
      kind = "none";
      problems.push_back(missing);
    } else {
      gorvel::model_listing m = gorvel::list_model(path);
      // The listings move out of m here, so the code below reads files and takes only location and
      // problems from m.
      files = std::move(m.files);
      const bool sharded = m.location.file == gorvel::model_file::sharded_index;
      if (m.location.file == gorvel::model_file::gorv) {
        kind = "converted model";
        problems = messages_of(gorvel::check_model(path));
        // locate_source() passes over model.gorv, so it can find a source that the converted file
        // hides from the library. Its result only adds notes; the source's own problems are not
        // listed here.
        const gorvel::model_location source = gorvel::locate_source(path);
        if (source.file != gorvel::model_file::none) {
          notes.push_back("checked the converted file " + m.location.path + "; " + source.path +
                          " stands beside it: 'gorvel verify " + given + "' compares the two");
          // Converting again is suggested only where a source was found, since there would be
          // nothing to convert otherwise. With --force the command replaces the damaged file.
          if (!problems.empty())
            notes.push_back(m.location.path +
                            " is damaged: remove it or convert the source again: gorvel "
                            "convert " +
                            given + " --force");
        }
      } else if (is_float_checkpoint(files)) {
        // Its files' problems only: a conversion is not its next step.
        kind = sharded ? "sharded float checkpoint" : "float checkpoint";
        problems = messages_of(m.problems);
        notes.push_back(
            "a plain float checkpoint, not a 4-bit source model: quantize it: "
            "gorvel quantize " +
            given + " OUT");
      } else {
        kind = sharded ? "sharded source model" : "source model";
        problems = messages_of(gorvel::check_model(path));
      }
    }
  } else {
    files.push_back(gorvel::list_container(path));
    problems = messages_of(files.back().problems);
  }
  // The totals add up the records of the listed files. bytes sums the tensors' own sizes, so it
  // leaves out the headers and is not the size on disk.
  std::uint64_t tensors = 0;
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    tensors += f.records.size();
    for (const auto& t : f.records) bytes += t.byte_size;
  }

  if (args.has("--json")) {
    emit_json({{"path", given},
               {"checked", checked},
               {"kind", kind},
               {"ok", problems.empty()},
               {"files", files.size()},
               {"tensors", tensors},
               {"bytes", bytes},
               {"notes", notes},
               {"problems", problems}});
  } else if (problems.empty()) {
    // The file count shows only for more than one file, such as " in 3 files". The temporary
    // string behind c_str() lives until the printf call ends, so the pointer stays valid.
    std::printf("ok: %s: %s, %llu tensors, %llu bytes (%s)%s\n", given.c_str(), kind.c_str(),
                static_cast<unsigned long long>(tensors), static_cast<unsigned long long>(bytes),
                format_mb(bytes).c_str(),
                files.size() > 1 ? (" in " + std::to_string(files.size()) + " files").c_str() : "");
    for (const auto& n : notes) std::printf("note: %s\n", n.c_str());
  } else {
    // Problems go to standard output, one per line, because they are the result of this command;
    // the count comes last.
    for (const auto& p : problems) std::printf("%s\n", p.c_str());
    for (const auto& n : notes) std::printf("note: %s\n", n.c_str());
    std::printf("check: %s: %zu problem%s\n", given.c_str(), problems.size(),
                problems.size() == 1 ? "" : "s");
  }
  return problems.empty() ? exit_ok : exit_bad_input;
}

}  // namespace gorvel_tool
