// gorvel convert: the library's conversion, with progress, a summary, and a
// clean stop on SIGINT, SIGTERM and SIGHUP.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/model.hpp"
#include "llama.hpp"
#include "progress.hpp"
#include "stop_signals.hpp"
#include "threads.hpp"

namespace gorvel_tool {

// Each option listed here has a row in the table that run_convert passes to parse_args; a new
// option needs both.
const char convert_usage[] =
    "usage: gorvel convert MODEL_DIR [-o OUTPUT] [--force] [--sync] [--dry-run]\n"
    "                      [--threads N] [--quiet] [--json]\n"
    "\n"
    "Converts the 4-bit source model of MODEL_DIR (model.safetensors, or the\n"
    "shards that model.safetensors.index.json lists) into a GORV model file.\n"
    "\n"
    "  -o, --output OUTPUT   where to write it (default MODEL_DIR/model.gorv)\n"
    "  --force               replace OUTPUT when it exists (a stale or damaged\n"
    "                        model.gorv included)\n"
    "  --sync                durable: flush the file to the disk before it is\n"
    "                        renamed into place, and its folder after\n"
    "  --dry-run             write nothing: print each tensor the conversion\n"
    "                        would write (dtype, shape, bytes), the output size\n"
    "                        and every problem of the source\n"
    "  --threads N           convert on up to N threads (at most 3), each\n"
    "                        reading, packing and writing its share (default:\n"
    "                        all the machine's cores); the file is the same\n"
    "                        whatever N\n"
    "  --quiet               no progress; only failures and the summary line are\n"
    "                        printed\n"
    "  --json                print the summary as one JSON document (no progress)\n"
    "\n"
    "The file appears only once it is complete: a failed, interrupted or killed\n"
    "conversion leaves OUTPUT as it was. That holds through a crash of the\n"
    "process; with --sync it also holds through a power cut or a crash of the\n"
    "machine once the command has returned. An existing OUTPUT is kept unless\n"
    "--force is given; a damaged MODEL_DIR/model.gorv (a truncated copy) is\n"
    "named so, and -o OUTPUT elsewhere converts the source beside a converted\n"
    "model.gorv. Tensors that a converted model does not hold (biases, rotary\n"
    "buffers) are listed as left out. A plain float checkpoint is refused:\n"
    "quantize it first. A hub cache folder (models--ORG--NAME) stands for the\n"
    "snapshot its refs/main names. Progress goes to standard error, the summary\n"
    "to standard output.\n"
    "\n"
    "Exit status: 0 converted (--dry-run: it would convert); 1 the source is bad,\n"
    "OUTPUT exists (without --force) or cannot be written out; 2 bad usage;\n"
    "128+N stopped by signal N (SIGINT, SIGTERM or SIGHUP), or 141 by a closed\n"
    "pipe, the output left as it was.\n";

namespace {

// A tensor of the source that no converted file holds.
struct left_out {
  // The fields are copies of the record's values, so a list outlives the model it came from.
  // dry_run depends on that: its model is gone by the time the list is printed.
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  std::uint64_t bytes = 0;
};

std::vector<left_out> left_out_of(const gorvel::model& source) {
  const std::vector<tensor_metadata>& records = source.file().records();
  const std::vector<std::string> names = left_out_tensors(records, source.num_layers());
  // The names come in the records' order.
  std::vector<left_out> list;
  // One pass over the records is enough because k moves on only at a match. For records a, b, c, d
  // and names b, d, k goes to 1 at b and to 2 at d. A name out of order would stop the matching
  // from there on.
  std::size_t k = 0;
  for (const auto& t : records)
    if (k < names.size() && t.name == names[k]) {
      list.push_back({t.name, t.dtype, t.shape, t.byte_size});
      ++k;
    }
  return list;
}

nlohmann::json left_out_json(const std::vector<left_out>& list) {
  // Made an array explicitly, so that an empty list comes out as [] and not as null.
  nlohmann::json a = nlohmann::json::array();
  for (const auto& t : list)
    a.push_back({{"name", t.name}, {"dtype", t.dtype}, {"shape", t.shape}, {"bytes", t.bytes}});
  return a;
}

void print_left_out(const std::vector<left_out>& list) {
  for (const auto& t : list)
    std::printf("left out: %s (%s %s, %llu bytes): not part of a converted model\n", t.name.c_str(),
                t.dtype.c_str(), shape_text(t.shape).c_str(),
                static_cast<unsigned long long>(t.bytes));
}

// The text is appended to a summary line, hence the leading semicolon: one entry gives "; left out
// 1 tensor", three give "; left out 3 tensors", and none adds nothing.
std::string left_out_summary(const std::vector<left_out>& list) {
  if (list.empty()) return "";
  return "; left out " + std::to_string(list.size()) + " tensor" + (list.size() == 1 ? "" : "s");
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing
  // and is not replaced without --force.
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether `a` and `b` name one file (both existing), or are the same text.
bool same_file(const std::string& a, const std::string& b) {
  // Equal text settles it without touching the disk, which also covers a path that does not exist
  // yet.
  if (a == b) return true;
  struct stat x {
  }, y{};
  // Device and inode together identify a file, so another spelling of the path, a symbolic link or
  // a hard link to the same file is recognised. If either stat fails, the answer is false.
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// What stands in the way of writing `output` without --force, or "".
std::string refusal_without_force(const std::string& given, const std::string& dir,
                                  const std::string& output) {
  const std::string converted = dir + "/model.gorv";
  // When the output is the directory's own model.gorv, its listing decides which message is given:
  // damaged first, then holding no GORV tensor, then already converted. Each of the three is a
  // refusal; any other existing output gets the plain message further down.
  if (exists(converted) && same_file(output, converted)) {
    const gorvel::container_listing l = gorvel::list_container(converted);
    if (!l.problems.empty())
      return converted + " is damaged (" + l.problems.front().message +
             "): remove it or use --force to replace it";
    bool packed = false;
    // A single record of dtype GORV is enough to count the file as converted; the other records
    // may have other dtypes.
    for (const auto& t : l.records) packed = packed || t.dtype == "GORV";
    if (!packed)
      return converted +
             " is not a converted model (it holds no GORV tensor): remove it or use --force to "
             "replace it";
    return given + " already holds a converted model (" + converted +
           "); nothing to convert: use --force to replace it, or -o OUTPUT to write elsewhere";
  }
  if (exists(output)) return output + " exists: use --force to replace it";
  return "";
}

// The problems that keep the source of `dir` from converting, as far as they
// can be found before opening it: every one when no model.gorv stands
// beside it, else those of its files (a conversion refusal then ends the
// run when the plan is made).
std::vector<std::string> source_problems(const std::string& dir) {
  // When model.gorv is the file located, check_model is not used and the source files are listed
  // on their own, so the problems reported are those of the input and not of an earlier output.
  if (gorvel::locate_model(dir).file != gorvel::model_file::gorv)
    return messages_of(gorvel::check_model(dir));
  return messages_of(gorvel::list_source(dir).problems);
}

// Refuses a plain float checkpoint, which is quantized first.
void refuse_float(const std::string& given, const std::string& dir) {
  // Throws instead of adding to a problem list, so a dry run on a float checkpoint also ends here,
  // without a plan.
  if (is_float_checkpoint(gorvel::list_source(dir).files))
    throw tool_error(given +
                         " holds a plain float checkpoint, not a 4-bit source model: quantize it "
                         "first: gorvel quantize " +
                         given + " OUT, then gorvel convert OUT",
                     exit_bad_input);
}

// --dry-run: the plan and every problem, nothing written.
int dry_run(const std::string& dir, const std::string& source, const std::string& output,
            const std::string& in_the_way, bool json) {
  std::vector<std::string> problems = source_problems(dir);
  std::vector<tensor_metadata> plan;
  std::vector<left_out> left;
  std::uint64_t bytes = 0;
  // The model is opened only when the source has no known problems. Otherwise plan and left stay
  // empty and bytes stays 0, and those values are what the JSON then shows.
  if (problems.empty()) {
    const gorvel::model model(dir, gorvel::source_model);
    plan = model.plan();
    left = left_out_of(model);
    bytes = model.converted_size();
  }
  // Added after the plan is made, so an output that is in the way does not hide what would be
  // written: the plan is still shown, but the exit status is exit_bad_input.
  if (!in_the_way.empty()) problems.push_back(in_the_way);
  if (json) {
    nlohmann::json tensors = nlohmann::json::array();
    for (const auto& t : plan)
      tensors.push_back(
          {{"name", t.name}, {"dtype", t.dtype}, {"shape", t.shape}, {"bytes", t.byte_size}});
    emit_json({{"dry_run", true},
               {"source", source},
               {"output", output},
               {"tensors", plan.size()},
               {"bytes", bytes},
               {"plan", tensors},
               {"left_out", left_out_json(left)},
               {"problems", problems}});
    return problems.empty() ? exit_ok : exit_bad_input;
  }
  for (const auto& p : problems) std::printf("problem: %s\n", p.c_str());
  // An empty plan has no table to show. The problems have already been printed one per line, so
  // only their count follows.
  if (plan.empty()) {
    std::printf("convert --dry-run: %s cannot be converted: %zu problem%s\n", source.c_str(),
                problems.size(), problems.size() == 1 ? "" : "s");
    return exit_bad_input;
  }
  // The widths start at the lengths of the headings "name" and "shape", 4 and 5, and grow to the
  // longest entry. A longest name of 30 characters makes the first column 30 wide. They are cast
  // to int below because printf's * takes an int.
  std::size_t name_w = 4, shape_w = 5;
  for (const auto& t : plan) {
    name_w = std::max(name_w, t.name.size());
    shape_w = std::max(shape_w, shape_text(t.shape).size());
  }
  std::printf("%-*s  %-5s  %-*s  %14s\n", static_cast<int>(name_w), "name", "dtype",
              static_cast<int>(shape_w), "shape", "bytes");
  for (const auto& t : plan)
    std::printf("%-*s  %-5s  %-*s  %14llu\n", static_cast<int>(name_w), t.name.c_str(),
                t.dtype.c_str(), static_cast<int>(shape_w), shape_text(t.shape).c_str(),
                static_cast<unsigned long long>(t.byte_size));
  print_left_out(left);
  // With a plan in hand the source had no problems, so "cannot write" can only come from
  // in_the_way.
  std::printf("convert --dry-run: %s %s from %s: %zu tensors, %llu bytes (%s)%s\n",
              problems.empty() ? "would write" : "cannot write", output.c_str(), source.c_str(),
              plan.size(), static_cast<unsigned long long>(bytes), format_mb(bytes).c_str(),
              left_out_summary(left).c_str());
  return problems.empty() ? exit_ok : exit_bad_input;
}

}  // namespace

int run_convert(const std::vector<std::string>& words) {
  // Each row gives the long name, the short name or null, and whether a value follows. Only
  // --output and --threads take one.
  const parsed_args args = parse_args(words, {{"--output", "-o", true},
                                              {"--force", nullptr, false},
                                              {"--sync", nullptr, false},
                                              {"--dry-run", nullptr, false},
                                              {"--quiet", nullptr, false},
                                              {"--json", nullptr, false},
                                              {"--threads", nullptr, true}});
  require_positional(args, {"MODEL_DIR"});
  const unsigned threads = static_cast<unsigned>(thread_count(args));
  // require_positional has to come first, as the element is read without a check. given is kept as
  // typed for the messages, while dir, which model_dir_of derives from it, is used for the paths.
  const std::string given = args.positional[0];
  if (given.empty()) throw usage_error("empty MODEL_DIR");
  const std::string dir = model_dir_of(given);
  const std::string output =
      args.has("--output") ? args.options.at("--output") : dir + "/model.gorv";
  if (output.empty()) throw usage_error("empty OUTPUT");
  const bool json = args.has("--json");
  const bool force = args.has("--force");

  const gorvel::model_location any = find_model(dir, false);
  // A directory with only a model.gorv is caught here, so the user reads that there is nothing to
  // convert before the search for a source below.
  if (any.file == gorvel::model_file::gorv &&
      gorvel::locate_source(dir).file == gorvel::model_file::none)
    throw tool_error(given + " holds a converted model (" + any.path +
                         ") and no source model: nothing to convert",
                     exit_bad_input);
  const std::string source = find_model(dir, true).path;
  // Done before the dry-run branch, so both kinds of run refuse a float checkpoint in the same
  // words.
  refuse_float(given, dir);
  // With --force the existing output is not even inspected, so a damaged one cannot stop the run.
  // Without it, the reason is kept as text: a dry run lists it among the problems, a real run
  // throws it.
  const std::string in_the_way = force ? "" : refusal_without_force(given, dir, output);
  // Returns ahead of the folder check, so a dry run does not need a writable output folder.
  if (args.has("--dry-run")) return dry_run(dir, source, output, in_the_way, json);
  if (!in_the_way.empty()) throw tool_error(in_the_way, exit_bad_input);
  require_writable_folder(output);

  // Checked before the model is opened and returned as a list, so the user sees each problem
  // found, not just the first.
  const std::vector<std::string> problems = source_problems(dir);
  if (!problems.empty()) {
    if (json) {
      emit_json({{"source", source}, {"output", output}, {"problems", problems}});
    } else {
      for (const auto& p : problems) say(p);
      say(source + " cannot be converted: " + std::to_string(problems.size()) + " problem" +
          (problems.size() == 1 ? "" : "s") + "; " + output + " left as it was");
    }
    return exit_bad_input;
  }

  // The handlers go in before the conversion starts. From then on a stop request is acted on in
  // the progress callback, through throw_if_stopped.
  install_stop_signal_handlers();
  gorvel::model model(dir, gorvel::source_model);
  // Gathered before the conversion; both forms of the summary use it afterwards.
  const std::vector<left_out> left = left_out_of(model);
  // --json silences the meter just as --quiet does.
  progress_meter meter("convert", true, args.has("--quiet") || json);
  std::size_t tensors = 0;
  gorvel::convert_options options;
  options.durable = args.has("--sync");
  options.threads = threads;
  // Captures by reference, which holds because meter and tensors outlive the convert call below.
  // tensors keeps the last count reported, for the summary.
  options.progress = [&](const conversion_progress& p) {
    meter.set_totals(p.tensors_total, p.bytes_total);
    meter.tensor_done(p.name, p.tensors_done, p.bytes_done);
    tensors = p.tensors_done;
    // Comes last, so the meter and the count already include this tensor when the exception leaves
    // through convert.
    throw_if_stopped();
  };
  // The library's model throws where the original class ends the process,
  // and does not reopen the output: a normal return means it is complete and
  // in place.
  try {
    // Only interrupted is caught here; any other exception from the conversion passes to the
    // caller of run_convert.
    model.convert(output, options);
  } catch (const interrupted& stop) {
    // The meter is finished before the stop is reported. die_of must not return, because the code
    // after the handler reports the output as written. By the usage text SIGINT, signal 2, gives
    // status 130.
    meter.finish();
    die_of(stop.sig, "convert", output);
  }
  // A signal after the last tensor's callback finds the output complete and
  // in place: the conversion stands.
  meter.finish();
  const double seconds = meter.seconds();

  // Asked of the output path once convert has returned, so the size and the rate in the summary
  // describe the written file and not the plan.
  const std::uint64_t bytes = written_size(output);
  if (json) {
    emit_json({{"source", source},
               {"output", output},
               {"tensors", tensors},
               {"bytes", bytes},
               {"seconds", seconds},
               {"durable", options.durable},
               {"replaced", force},
               {"left_out", left_out_json(left)}});
  } else {
    // --quiet drops the line for each left-out tensor, but their number still ends the summary
    // line.
    if (!args.has("--quiet")) print_left_out(left);
    std::printf("convert: wrote %s from %s: %zu tensors, %llu bytes (%s) in %s (%s)%s\n",
                output.c_str(), source.c_str(), tensors, static_cast<unsigned long long>(bytes),
                format_mb(bytes).c_str(), format_seconds(seconds).c_str(),
                format_rate(bytes, seconds).c_str(), left_out_summary(left).c_str());
  }
  return exit_ok;
}

}  // namespace gorvel_tool
