// gorvel import: a published 4-bit checkpoint (AWQ, GPTQ, compressed-tensors)
// into the 4-bit source model, with progress, the error each weight's
// re-layout adds, and a clean stop on SIGINT, SIGTERM and SIGHUP.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/error.hpp"
#include "gorvel/import.hpp"
#include "progress.hpp"
#include "stop_signals.hpp"

namespace gorvel_tool {

const char import_usage[] =
    "usage: gorvel import SRC_DIR OUT_DIR [--sync] [--force] [--dry-run] [--quiet]\n"
    "                     [--json]\n"
    "\n"
    "Imports the published 4-bit llama checkpoint of SRC_DIR (AWQ \"gemm\", GPTQ\n"
    "in the \"gptq\" or \"gptq_v2\" checkpoint format, or compressed-tensors\n"
    "\"pack-quantized\"; model.safetensors or shards) into a 4-bit source model,\n"
    "OUT_DIR/model.safetensors, that 'gorvel convert OUT_DIR' then converts. The\n"
    "format comes from config.json's quantization_config. The checkpoint's codes,\n"
    "scales and zero points are kept (its groups of 32, 64, 128, ... become groups\n"
    "of 32); a float lm_head (or tied embeddings) is quantized. OUT_DIR is created\n"
    "when missing.\n"
    "\n"
    "  --sync     durable: flush each file to the disk before it is renamed into\n"
    "             place, and its folder after\n"
    "  --force    replace a model that OUT_DIR already holds\n"
    "  --dry-run  read and check everything, print the report, write nothing\n"
    "  --quiet    no progress\n"
    "  --json     print the summary as one JSON document (no progress)\n"
    "\n"
    "It prints, for each weight, the root-mean-square of what the re-layout adds\n"
    "(bfloat16 scales in place of F16 ones) relative to that of the checkpoint's\n"
    "own dequantized weights (0 where the scales are bfloat16 values), and for a\n"
    "quantized weight its quantization error. OUT_DIR/model.safetensors appears\n"
    "only once it is complete, after the folder's other files.\n"
    "\n"
    "Exit status: 0 imported (--dry-run: it would import); 1 the checkpoint is\n"
    "bad or not one of the formats, or cannot be written out; 2 bad usage;\n"
    "128+N stopped by signal N (SIGINT, SIGTERM or SIGHUP), OUT_DIR left as it\n"
    "was.\n";

// The run goes through four stages: check the arguments and the source folder, set up signals and
// progress, import, and report. The import is the only stage under the try block, where a stop by
// signal is told apart from a real failure. The report then comes out as one JSON document or as a
// table with a closing line.
int run_import(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--sync", nullptr, false},
                                              {"--force", nullptr, false},
                                              {"--dry-run", nullptr, false},
                                              {"--quiet", nullptr, false},
                                              {"--json", nullptr, false}});
  require_positional(args, {"SRC_DIR", "OUT_DIR"});
  // Empty names are turned down as bad usage here, before either one is used as a path.
  if (args.positional[0].empty()) throw usage_error("empty SRC_DIR");
  const std::string out_dir = args.positional[1];
  if (out_dir.empty()) throw usage_error("empty OUT_DIR");
  // A hub cache folder stands for its snapshot.
  const std::string src_dir = model_dir_of(args.positional[0]);
  const bool json = args.has("--json");
  find_model(src_dir, true);  // a file, a missing folder or an empty one named as such

  // The handlers go in after the arguments and the source folder have been accepted and before the
  // import starts, so that a signal during the import is noticed by the callback below.
  install_stop_signal_handlers();
  progress_meter meter("import", true, args.has("--quiet") || json);
  gorvel::import_options options;
  options.durable = args.has("--sync");
  options.replace_existing = args.has("--force");
  options.dry_run = args.has("--dry-run");
  // The callback does two jobs: it moves the meter on, and it is the point where a pending stop
  // signal takes effect. The check comes last, so the tensor just reported is counted before
  // throw_if_stopped() can throw, and a stop waits for the next progress report.
  options.progress = [&](const gorvel::import_progress& p) {
    meter.set_totals(p.tensors_total, p.bytes_total);
    meter.tensor_done(p.name, p.tensors_done, p.bytes_done);
    throw_if_stopped();
  };
  // Declared outside the try block because all the reporting below reads it.
  gorvel::import_report report;
  try {
    report = gorvel::import_model(src_dir, out_dir, options);
  } catch (const gorvel::error& e) {
    // The meter is finished on the failure path too, before any message about the stop or the
    // error is printed.
    meter.finish();
    // A stop signal turns into the library's cancellation: OUT is as it was.
    if (e.kind() == gorvel::errc::cancelled && stop_signal != 0)
      die_of(stop_signal, "import", out_dir);
    // A bare throw passes on the original exception with its own type. It is reached for every
    // error other than a cancellation, and for a cancellation with no signal recorded.
    throw;
  }
  meter.finish();
  const double seconds = meter.seconds();
  // A dry run writes no file, so its size is given as 0. Measuring the path anyway could report an
  // earlier model that lies there.
  const std::uint64_t bytes = options.dry_run ? 0 : written_size(report.output);
  std::size_t imported = 0, quantized = 0;
  // The conditional yields one of the two counters itself, not a copy, and the ++ applies to it.
  // Two weights marked "imported" and one marked otherwise give 2 and 1; whatever is not
  // "imported" counts as quantized.
  for (const auto& w : report.weights) (w.how == "imported" ? imported : quantized)++;

  if (json) {
    // Made an array from the start so that a report without weights prints [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& w : report.weights)
      list.push_back({{"name", w.name},
                      {"how", w.how},
                      {"group_size", w.group_size},
                      {"weights", w.error.weights},
                      {"relative_rms_error", w.error.relative_rms()}});
    // In this document "imported" and "quantized" hold the error totals of the report. The tensor
    // counts computed above under the same names go only into the text summary.
    const nlohmann::json doc = {{"schema_version", json_schema_version},
                                {"command", "import"},
                                {"format", report.format},
                                {"symmetric", report.symmetric},
                                {"source", report.source},
                                {"output", report.output},
                                {"dry_run", options.dry_run},
                                {"tensors", report.tensors},
                                {"bytes", bytes},
                                {"seconds", seconds},
                                {"durable", options.durable},
                                {"weights", list},
                                {"imported",
                                 {{"weights", report.imported.weights},
                                  {"relative_rms_error", report.imported.relative_rms()}}},
                                {"quantized",
                                 {{"weights", report.quantized.weights},
                                  {"relative_rms_error", report.quantized.relative_rms()}}},
                                {"copied", report.copied},
                                {"removed", report.removed},
                                {"notes", report.notes}};
    emit_json(doc);
    return exit_ok;
  }

  // The name column starts at the width of its heading and grows to the longest weight name. The
  // casts below are needed because printf takes a "*" width as an int.
  std::size_t name_w = 6;  // "weight"
  for (const auto& w : report.weights) name_w = std::max(name_w, w.name.size());
  std::printf("%-*s  %-9s  %5s  %12s  %14s\n", static_cast<int>(name_w), "weight", "how", "group",
              "weights", "relative RMS");
  // A group size of 0 is shown as "-". The string made by std::to_string lives until the end of
  // the whole printf statement, so its c_str() is still valid when it is printed.
  for (const auto& w : report.weights)
    std::printf("%-*s  %-9s  %5s  %12zu  %14.6g\n", static_cast<int>(name_w), w.name.c_str(),
                w.how.c_str(), w.group_size ? std::to_string(w.group_size).c_str() : "-",
                w.error.weights, w.error.relative_rms());
  std::printf("%-*s  %-9s  %5s  %12zu  %14.6g\n", static_cast<int>(name_w), "imported (added)", "",
              "", report.imported.weights, report.imported.relative_rms());
  // The row of imported weights is printed even when it is empty, but this one only when at least
  // one weight was quantized.
  if (quantized)
    std::printf("%-*s  %-9s  %5s  %12zu  %14.6g\n", static_cast<int>(name_w), "quantized", "", "",
                report.quantized.weights, report.quantized.relative_rms());
  for (const auto& note : report.notes) say("note: " + note);
  for (const auto& removed : report.removed) say("removed " + removed + " (of the earlier model)");
  // The two closing lines share their wording up to the tensor counts. The dry run leaves out the
  // size and the time, since nothing was written. The casts to unsigned long long in the other
  // match %llu, because std::uint64_t may be a different type of the same width.
  if (options.dry_run)
    std::printf(
        "import: would write %s from %s (%s%s): %zu tensors (%zu imported, %zu quantized); "
        "added relative RMS error %.6g\n",
        report.output.c_str(), report.source.c_str(), report.format.c_str(),
        report.symmetric ? ", symmetric" : "", report.tensors, imported, quantized,
        report.imported.relative_rms());
  else
    std::printf(
        "import: wrote %s from %s (%s%s): %zu tensors (%zu imported, %zu quantized), "
        "%llu bytes (%s) in %s; added relative RMS error %.6g\n",
        report.output.c_str(), report.source.c_str(), report.format.c_str(),
        report.symmetric ? ", symmetric" : "", report.tensors, imported, quantized,
        static_cast<unsigned long long>(bytes), format_mb(bytes).c_str(),
        format_seconds(seconds).c_str(), report.imported.relative_rms());
  return exit_ok;
}

}  // namespace gorvel_tool
