// gorvel quantize: the library's model quantization, with progress, the
// read-back error of every quantized weight, the files copied and left out,
// and a clean stop on SIGINT, SIGTERM and SIGHUP.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/quantize.hpp"
#include "progress.hpp"
#include "stop_signals.hpp"
#include "threads.hpp"

namespace gorvel_tool {

// The options described here and the parse_args table in run_quantize are separate lists: one
// added to either has to be added to the other by hand.
const char quantize_usage[] =
    "usage: gorvel quantize SRC_DIR OUT_DIR [--threads N] [--force] [--dry-run]\n"
    "                       [--importance FILE] [--method M] [--sync] [--quiet]\n"
    "                       [--json]\n"
    "\n"
    "Quantizes the plain float llama checkpoint of SRC_DIR (model.safetensors,\n"
    "or the shards that model.safetensors.index.json lists; F32, BF16 or F16)\n"
    "into a 4-bit source model, OUT_DIR/model.safetensors, that 'gorvel convert\n"
    "OUT_DIR' then converts. The seven projections of every layer and\n"
    "lm_head.weight (quantized from the embeddings when they are tied) become\n"
    "4-bit codes with a bfloat16 scale and an integer zero point per group of\n"
    "32 weights of a row, chosen to make the squared error small, each\n"
    "weight's counting by its column's importance (--importance), or else by\n"
    "the squared gain of the RMS norm before it, or by its salience where no\n"
    "norm precedes (o_proj, down_proj); embeddings\n"
    "and norms stay plain (F16 becomes BF16); other tensors are copied. The\n"
    "quantization's parameters go into the model's __metadata__ and, as\n"
    "quantization_config, into the copied config.json.\n"
    "\n"
    "The checkpoint is checked before anything is written: llama tensor names,\n"
    "the seven projections and two norms of every layer, the embeddings and\n"
    "final norm, the same shapes in every layer, and every column count a\n"
    "multiple of 256 (the NPU layout packs 256 columns per chunk). Each problem\n"
    "is printed on its own line.\n"
    "\n"
    "The folder's other files are copied, but for weight files (*.safetensors,\n"
    "*.bin, *.pt, *.pth, *.gguf, *.index.json, consolidated.*, model.gorv, and\n"
    "the shards an index lists) and subfolders, which are listed as skipped.\n"
    "OUT_DIR and its missing parents are created.\n"
    "\n"
    "What an existing OUT_DIR keeps: its files are left alone, but for those a\n"
    "copied file of the same name replaces, and its model.gorv, which belongs\n"
    "to an earlier model and is removed (said on the summary). An\n"
    "OUT_DIR/model.safetensors (or model.safetensors.index.json) is refused\n"
    "unless --force is given, which replaces it (and removes the index).\n"
    "\n"
    "  --threads N  quantize with N threads (default: all the machine's cores);\n"
    "               the output is the same whatever N\n"
    "  --force      replace an existing OUT_DIR/model.safetensors\n"
    "  --importance FILE\n"
    "               weigh each column's error by its importance: FILE holds, for\n"
    "               each quantized weight, an F32 vector of one value per column\n"
    "               under the weight's name (the mean square of that column's\n"
    "               inputs over calibration text; tools/collect_importance.py\n"
    "               makes one); weights it lacks keep the default, with a note\n"
    "  --method M   norm-gain (the default): weights without an importance entry\n"
    "               count by their norm's squared gain, as above; salience: by\n"
    "               their salience alone; error-feedback: carry each weight's\n"
    "               rounding error into its row's later columns through the\n"
    "               inputs' second moment, which FILE then holds as F32\n"
    "               [cols, cols] per weight (collect_importance.py\n"
    "               --second-moment); slower, the outputs' error lower\n"
    "  --dry-run    print the plan and the problems, write nothing\n"
    "  --sync       durable: flush every file to the disk before any is named,\n"
    "               and the folder after\n"
    "  --quiet      print only failures and the summary line\n"
    "  --json       print the summary as one JSON document (no progress)\n"
    "\n"
    "It prints the root-mean-square error of each quantized weight's read-back\n"
    "values relative to the weights' own root-mean-square, plainly and weighted\n"
    "as the search weighs each weight, and those of all of them together.\n"
    "Every output file is staged and named only once all are complete, the\n"
    "model last (a new OUT_DIR is staged in a hidden sibling folder and\n"
    "renamed into place): a failure or a stop leaves OUT_DIR as it was.\n"
    "Progress goes to standard error, the summary to standard output.\n"
    "\n"
    "Exit status: 0 quantized (--dry-run: no problem found); 1 the source is\n"
    "bad or cannot be written out; 2 bad usage; 128+N stopped by signal N\n"
    "(SIGINT, SIGTERM or SIGHUP), OUT_DIR left as it was.\n";

namespace {

// The words appear both in the dry run's table, whose column is 8 wide ("quantize" just fits), and
// as "action" in its JSON. `copy` breaks out to the final return, which also gives every path
// through the function a value.
const char* action_name(gorvel::quantize_step::action a) {
  switch (a) {
    case gorvel::quantize_step::action::quantize:
      return "quantize";
    case gorvel::quantize_step::action::to_bf16:
      return "to BF16";
    case gorvel::quantize_step::action::copy:
      break;
  }
  return "copy";
}

// Each list is written even when empty, so a reader of the JSON finds the same four keys in every
// run.
nlohmann::json files_json(const gorvel::quantize_files& f) {
  return {{"copied", f.copied},
          {"skipped_weights", f.skipped_weights},
          {"skipped_folders", f.skipped_folders},
          {"skipped_other", f.skipped_other}};
}

nlohmann::json problems_json(const std::vector<gorvel::problem>& problems) {
  // Starts as an explicit array because a default json value is null: a run without problems then
  // prints [] and not null.
  nlohmann::json list = nlohmann::json::array();
  // Each push_back gets a list of pairs that begin with a string, which the JSON library turns
  // into one object per problem.
  for (const auto& p : problems)
    list.push_back({{"kind", gorvel::errc_name(p.kind)},
                    {"path", p.path},
                    {"tensor", p.tensor},
                    {"message", p.message}});
  return list;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  // The separator goes before every name but the first, so there is none at the end and an empty
  // list gives an empty string.
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// The files copied and left out, one line each kind that has any.
void print_files(const gorvel::quantize_files& f) {
  if (!f.copied.empty()) std::printf("copied: %s\n", joined(f.copied).c_str());
  if (!f.skipped_weights.empty())
    std::printf("skipped weight files: %s\n", joined(f.skipped_weights).c_str());
  if (!f.skipped_folders.empty())
    std::printf("skipped folders: %s\n", joined(f.skipped_folders).c_str());
  if (!f.skipped_other.empty())
    std::printf("skipped (not regular files): %s\n", joined(f.skipped_other).c_str());
}

// With --json, a failure still prints one document: ok false and the
// problems (the lines on standard error say the same).
void print_failure(const std::string& source, const std::string& out_dir,
                   const std::vector<gorvel::problem>& problems) {
  // "output" is the path the run was meant to write, not a sign that the file exists. The same
  // document serves a plan with problems and an error raised while quantizing.
  emit_json({{"ok", false},
             {"source", source},
             {"output", out_dir + "/model.safetensors"},
             {"problems", problems_json(problems)}});
}

// Shows a finished plan and writes no file. The exit status depends only on whether the plan has
// problems; `json` and `quiet` change what is printed, not the result.
int dry_run(const gorvel::quantize_plan& plan, const std::string& out_dir, bool json, bool quiet) {
  const bool ok = plan.problems.empty();
  // The JSON form returns before the say() loop below, so here the problems appear only in the
  // document.
  if (json) {
    nlohmann::json steps = nlohmann::json::array();
    // "bytes" is each tensor's size in the source, while "output_bytes" below is the planned size
    // of the result. The two need not add up, since quantized tensors shrink.
    for (const auto& s : plan.steps)
      steps.push_back({{"name", s.name},
                       {"source", s.source},
                       {"action", action_name(s.what)},
                       {"dtype", s.dtype},
                       {"shape", s.shape},
                       {"bytes", s.source_bytes}});
    emit_json({{"dry_run", true},
               {"ok", ok},
               {"source", plan.source},
               {"output", out_dir + "/model.safetensors"},
               {"layers", plan.layers},
               {"output_bytes", plan.output_bytes},
               {"steps", steps},
               {"files", files_json(plan.files)},
               {"problems", problems_json(plan.problems)}});
    return ok ? exit_ok : exit_bad_input;
  }
  for (const auto& p : plan.problems) say(p.message);
  // The table is shown only for a plan that can be carried out; with problems, the problem lines
  // and the closing line are all that is printed.
  if (!quiet && ok) {
    // Starts at the length of the heading "tensor", so that short names cannot make the column
    // narrower than its title. The casts to int below are needed because printf's `*` takes an
    // int.
    std::size_t name_w = 6;
    for (const auto& s : plan.steps) name_w = std::max(name_w, s.name.size());
    std::printf("%-*s  %-8s  %-5s  %-14s  %12s\n", static_cast<int>(name_w), "tensor", "action",
                "dtype", "shape", "bytes");
    for (const auto& s : plan.steps)
      std::printf("%-*s  %-8s  %-5s  %-14s  %12llu\n", static_cast<int>(name_w), s.name.c_str(),
                  action_name(s.what), s.dtype.c_str(), shape_text(s.shape).c_str(),
                  static_cast<unsigned long long>(s.source_bytes));
    print_files(plan.files);
  }
  // Printed with --quiet as well, so a dry run without --json ends with one line on standard
  // output whether or not the plan is good.
  if (ok)
    std::printf(
        "quantize --dry-run: would write %s/model.safetensors from %s: %zu tensors, %llu bytes "
        "(%s)\n",
        out_dir.c_str(), plan.source.c_str(), plan.steps.size(),
        static_cast<unsigned long long>(plan.output_bytes), format_mb(plan.output_bytes).c_str());
  else
    std::printf("quantize --dry-run: %s cannot be quantized: %zu problem%s\n", plan.source.c_str(),
                plan.problems.size(), plan.problems.size() == 1 ? "" : "s");
  return ok ? exit_ok : exit_bad_input;
}

}  // namespace

// Works in stages: read the options, plan, stop there for a dry run or a bad plan, quantize, then
// report. Failures leave as exceptions, which run_command in main.cpp turns into a message and an
// exit status; a stop by signal ends through die_of instead.
int run_quantize(const std::vector<std::string>& words) {
  // The last field of each entry tells whether the option takes a value, as --threads,
  // --importance and --method do.
  const parsed_args args = parse_args(words, {{"--sync", nullptr, false},
                                              {"--quiet", nullptr, false},
                                              {"--json", nullptr, false},
                                              {"--force", nullptr, false},
                                              {"--dry-run", nullptr, false},
                                              {"--threads", nullptr, true},
                                              {"--importance", nullptr, true},
                                              {"--method", nullptr, true}});
  // Has to come before positional[0] and positional[1] are read below.
  require_positional(args, {"SRC_DIR", "OUT_DIR"});
  if (args.positional[0].empty()) throw usage_error("empty SRC_DIR");
  const std::string out_dir = args.positional[1];
  if (out_dir.empty()) throw usage_error("empty OUT_DIR");
  // The source folder actually used may differ from the word typed, since a hub cache folder
  // stands for one of its snapshots. OUT_DIR is used as given.
  const std::string src_dir = model_dir_of(args.positional[0]);
  const bool json = args.has("--json");
  const bool quiet = args.has("--quiet");
  const unsigned threads = static_cast<unsigned>(thread_count(args));

  find_model(src_dir, true, exit_bad_input);

  gorvel::quantize_options options;
  options.durable = args.has("--sync");
  options.replace_existing = args.has("--force");
  options.threads = threads;
  if (args.has("--importance")) {
    options.importance = args.options.at("--importance");
    // An empty path means "no importance file" to the code below, so an empty value given
    // explicitly is refused rather than treated as if the option were absent.
    if (options.importance.empty()) throw usage_error("empty --importance FILE");
  }
  if (args.has("--method")) {
    const std::string& method = args.options.at("--method");
    // norm-gain is the default and changes no option; it is named only so that the last branch
    // does not refuse it. salience switches the norm gain off, and error-feedback sets its own
    // flag and leaves the norm gain option alone.
    if (method == "error-feedback")
      options.error_feedback = true;
    else if (method == "salience")
      options.norm_gain_importance = false;
    else if (method != "norm-gain")
      throw usage_error("--method takes norm-gain, salience or error-feedback, not '" + method +
                        "'");
    // Relies on options.importance having been filled in above, so the --importance block has to
    // stay before this one. The order of the two options on the command line does not matter.
    if (options.error_feedback && options.importance.empty())
      throw usage_error("--method error-feedback needs --importance FILE (second moments)");
  }
  // The plan is made with the same options that the real run gets later, apart from the progress
  // callback, which is set afterwards.
  const gorvel::quantize_plan plan = gorvel::plan_quantize_model(src_dir, options);
  // Returns before the signal handlers, the meter and the call that writes the model.
  if (args.has("--dry-run")) return dry_run(plan, out_dir, json, quiet);
  if (!plan.problems.empty()) {
    // Each problem gets its own line first; the exception then adds the closing line with the
    // count, "1 problem" or "3 problems".
    for (const auto& p : plan.problems) say(p.message);
    if (json) print_failure(plan.source, out_dir, plan.problems);
    throw tool_error(plan.source + " cannot be quantized: " + std::to_string(plan.problems.size()) +
                         " problem" + (plan.problems.size() == 1 ? "" : "s"),
                     exit_bad_input);
  }
  // A reference into `plan`, which is const and lives until the function returns, so it remains
  // valid in the error handler and the summary.
  const std::string& source = plan.source;
  const std::string output = out_dir + "/model.safetensors";

  // In place before quantizing starts, because the progress callback below is where a pending stop
  // is noticed.
  install_stop_signal_handlers();
  // With --quiet or --json the meter prints nothing but still keeps time, and the summary needs
  // its seconds(). Its clock starts here, so planning is not part of the time or the rate.
  progress_meter meter("quantize", true, quiet || json);
  // Holds the count from the latest callback, and so the number of finished tensors once the run
  // is over; the summary uses it.
  std::size_t tensors = 0;
  // Captures `meter` and `tensors` by reference; both are declared outside the try and outlive the
  // quantize_model call. Totals are set before tensor_done, which compares against them to force
  // the last redraw. The stop check comes last, so the tensor just finished is still counted and
  // shown before the exception leaves the callback.
  options.progress = [&](const gorvel::quantize_progress& p) {
    meter.set_totals(p.tensors_total, p.bytes_total);
    meter.tensor_done(p.name, p.tensors_done, p.bytes_done);
    tensors = p.tensors_done;
    throw_if_stopped();
  };
  // Declared outside the try because the summary reads it after the block.
  gorvel::quantize_report report;
  try {
    // Switched on only around the writing of the model, and switched off again both on success and
    // in the handler below, before anything else is printed.
    stop_cleanly_on_broken_pipe(true);
    report = gorvel::quantize_model(src_dir, out_dir, options);
    stop_cleanly_on_broken_pipe(false);
  } catch (const gorvel::error& e) {
    stop_cleanly_on_broken_pipe(false);
    // Ends the bar's line first, so that the message that follows starts on a line of its own.
    meter.finish();
    // A stop signal turns into the library's cancellation: OUT is as it was.
    if (e.kind() == gorvel::errc::cancelled && stop_signal != 0)
      die_of(stop_signal, "quantize", out_dir);
    // Wraps the single error as a one-element list, so "problems" has the same form as for a plan
    // that was refused.
    if (json) print_failure(source, out_dir, {gorvel::problem::from(e)});
    // Rethrows the original exception, not a copy, so run_command can still derive the exit status
    // from its kind.
    throw;
  }
  // A signal after the last tensor's callback finds the model complete and
  // in place: the quantization stands.
  meter.finish();
  // Taken before the output file is measured and the summary printed, so neither counts towards
  // the time.
  const double seconds = meter.seconds();
  const std::uint64_t bytes = written_size(output);
  // Left out with --json, where the same names are in the document's "without_importance". The
  // notes go to standard error and so do not mix with the summary.
  if (!json)
    for (const auto& name : report.without_importance)
      std::fprintf(stderr,
                   "gorvel quantize: note: %s has no importance for %s: quantized with the "
                   "default objective\n",
                   options.importance.c_str(), name.c_str());

  if (json) {
    nlohmann::json quantized = nlohmann::json::array();
    // Holds only the weights that were quantized, while "tensors" below counts every tensor
    // finished, copied ones included.
    for (const auto& t : report.tensors)
      quantized.push_back({{"name", t.name},
                           {"weights", t.error.weights},
                           {"relative_rms_error", t.error.relative_rms()},
                           {"weighted_relative_rms_error", t.error.weighted_relative_rms()},
                           {"importance", t.importance},
                           {"norm_gain", t.norm_gain}});
    // "importance" at this level is the path of the file, empty when none was given; within each
    // entry of "quantized" it tells whether that weight had an entry in it.
    emit_json({{"ok", true},
               {"source", source},
               {"output", output},
               {"tensors", tensors},
               {"bytes", bytes},
               {"seconds", seconds},
               {"threads", threads},
               {"durable", options.durable},
               {"replaced_model", report.replaced_model},
               {"removed", report.removed},
               {"files", files_json(report.files)},
               {"quantized", quantized},
               {"importance", options.importance},
               {"method", report.method},
               {"without_importance", report.without_importance},
               {"overall",
                {{"weights", report.overall.weights},
                 {"relative_rms_error", report.overall.relative_rms()},
                 {"weighted_relative_rms_error", report.overall.weighted_relative_rms()}}}});
    return exit_ok;
  }

  if (!quiet) {
    std::size_t name_w = 16;  // "quantized weight"
    for (const auto& t : report.tensors) name_w = std::max(name_w, t.name.size());
    std::printf("%-*s  %12s  %14s  %14s\n", static_cast<int>(name_w), "quantized weight", "weights",
                "relative RMS", "weighted RMS");
    // The remark at the end of a row names what weighed the errors. Importance is tested first, so
    // it is the one shown if both flags are set; with neither, the row ends without a remark.
    for (const auto& t : report.tensors)
      std::printf("%-*s  %12zu  %14.6f  %14.6f%s\n", static_cast<int>(name_w), t.name.c_str(),
                  t.error.weights, t.error.relative_rms(), t.error.weighted_relative_rms(),
                  t.importance  ? "  (importance)"
                  : t.norm_gain ? "  (norm gain)"
                                : "");
    // These figures come from the report's own total and are not an average of the rows above,
    // which would ignore how many weights each row stands for.
    std::printf("%-*s  %12zu  %14.6f  %14.6f\n", static_cast<int>(name_w), "overall",
                report.overall.weights, report.overall.relative_rms(),
                report.overall.weighted_relative_rms());
    print_files(report.files);
  }
  // What the commit removed is said on the summary line, which --quiet keeps.
  std::string removed;
  // One removed model.gorv gives "; removed model.gorv (of an earlier model: convert again)". The
  // remark in brackets is added once after all the names, and nothing is added when the list is
  // empty.
  for (const auto& r : report.removed) removed += "; removed " + r;
  if (!removed.empty()) removed += " (of an earlier model: convert again)";
  // The size shown is that of the written file, but the rate is computed from the source's bytes,
  // so dividing the one by the time does not give the other.
  std::printf(
      "quantize: wrote %s from %s: %zu tensors (%zu quantized), %llu bytes (%s) in %s (%s, %u "
      "thread%s); relative RMS error %.6f%s\n",
      output.c_str(), source.c_str(), tensors, report.tensors.size(),
      static_cast<unsigned long long>(bytes), format_mb(bytes).c_str(),
      format_seconds(seconds).c_str(), format_rate(plan.source_bytes, seconds).c_str(), threads,
      threads == 1 ? "" : "s", report.overall.relative_rms(), removed.c_str());
  return exit_ok;
}

}  // namespace gorvel_tool
