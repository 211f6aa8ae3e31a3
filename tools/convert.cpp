// gorvel convert: the library's conversion, with progress, a summary, and a
// clean stop on SIGINT, SIGTERM and SIGHUP.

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
#include "llama.hpp"
#include "progress.hpp"
#include "stop_signals.hpp"

namespace gorvel_tool {

const char convert_usage[] =
    "usage: gorvel convert MODEL_DIR [-o OUTPUT] [--sync] [--dry-run] [--quiet]\n"
    "                      [--json]\n"
    "\n"
    "Converts the 4-bit source model of MODEL_DIR (model.safetensors, or the\n"
    "shards that model.safetensors.index.json lists) into a GORV model file.\n"
    "\n"
    "  -o, --output OUTPUT   where to write it (default MODEL_DIR/model.gorv)\n"
    "  --sync                durable: flush the file to the disk before it is\n"
    "                        renamed into place, and its folder after\n"
    "  --dry-run             write nothing: print each tensor the conversion\n"
    "                        would write (dtype, shape, bytes), the output size\n"
    "                        and every problem of the source\n"
    "  --quiet               no progress; only failures are printed\n"
    "  --json                print the summary as one JSON document (no progress)\n"
    "\n"
    "The file appears only once it is complete: a failed, interrupted or killed\n"
    "conversion leaves OUTPUT as it was. That holds through a crash of the\n"
    "process; with --sync it also holds through a power cut or a crash of the\n"
    "machine once the command has returned. A directory whose model.gorv\n"
    "already holds a converted model is refused. Progress goes to standard\n"
    "error, the summary to standard output.\n"
    "\n"
    "Exit status: 0 converted (--dry-run: it would convert); 1 the source is bad\n"
    "or cannot be written out; 2 bad usage; 128+N stopped by signal N (SIGINT,\n"
    "SIGTERM or SIGHUP), the output left as it was.\n";

namespace {

// --dry-run: the plan and every problem, nothing written.
int dry_run(const std::string& dir, const std::string& source, const std::string& output,
            bool json) {
  std::vector<std::string> problems;
  for (const auto& p : gorvel::check_model(dir)) problems.push_back(p.message);
  std::vector<tensor_metadata> plan;
  std::uint64_t bytes = 0;
  if (problems.empty()) {
    GORV model(dir);
    plan = model.conversion_plan();
    bytes = gorvel::container_file_size(layout_block(), plan);
  }
  if (json) {
    nlohmann::json tensors = nlohmann::json::array();
    for (const auto& t : plan)
      tensors.push_back(
          {{"name", t.name}, {"dtype", t.dtype}, {"shape", t.shape}, {"bytes", t.byte_size}});
    const nlohmann::json doc = {{"schema_version", json_schema_version},
                                {"command", "convert"},
                                {"dry_run", true},
                                {"source", source},
                                {"output", output},
                                {"tensors", plan.size()},
                                {"bytes", bytes},
                                {"plan", tensors},
                                {"problems", problems}};
    std::printf("%s\n", doc.dump(2).c_str());
    return problems.empty() ? exit_ok : exit_bad_input;
  }
  for (const auto& p : problems) std::printf("problem: %s\n", p.c_str());
  if (!problems.empty()) {
    std::printf("convert --dry-run: %s cannot be converted: %zu problem%s\n", dir.c_str(),
                problems.size(), problems.size() == 1 ? "" : "s");
    return exit_bad_input;
  }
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
  std::printf("convert --dry-run: would write %s from %s: %zu tensors, %llu bytes (%s)\n",
              output.c_str(), source.c_str(), plan.size(), static_cast<unsigned long long>(bytes),
              format_mb(bytes).c_str());
  return exit_ok;
}

}  // namespace

int run_convert(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--output", "-o", true},
                                              {"--sync", nullptr, false},
                                              {"--dry-run", nullptr, false},
                                              {"--quiet", nullptr, false},
                                              {"--json", nullptr, false}});
  require_positional(args, {"MODEL_DIR"});
  const std::string dir = args.positional[0];
  const std::string output =
      args.has("--output") ? args.options.at("--output") : dir + "/model.gorv";
  if (output.empty()) throw usage_error("empty OUTPUT");
  const bool json = args.has("--json");

  const gorvel::model_location where = gorvel::locate_model(dir);
  if (where.file == gorvel::model_file::none)
    throw tool_error("cannot read " + where.path + ": " + where.reason, exit_bad_input);
  const std::string& source = where.path;
  if (where.file == gorvel::model_file::gorv) {
    const GORV model(dir);
    if (model.is_a_quantized_model)
      throw tool_error(
          dir + " already holds a converted model (" + source + "); nothing to convert",
          exit_bad_input);
  }
  if (args.has("--dry-run")) return dry_run(dir, source, output, json);

  install_stop_signal_handlers();
  GORV model(dir);
  progress_meter meter("convert", true, args.has("--quiet") || json);
  std::size_t tensors = 0;
  gorvel::convert_options options;
  options.durable = args.has("--sync");
  options.progress = [&](const conversion_progress& p) {
    meter.set_totals(p.tensors_total, p.bytes_total);
    meter.tensor_done(p.name, p.tensors_done, p.bytes_done);
    tensors = p.tensors_done;
    throw_if_stopped();
  };
  try {
    model.convert_model(output, options);
  } catch (const interrupted& stop) {
    meter.finish();
    die_of(stop.sig, "convert", output);
  }
  // A signal after the last tensor's callback finds the output complete and
  // in place: the conversion stands.
  meter.finish();
  const double seconds = meter.seconds();

  const std::uint64_t bytes = written_size(output);
  if (json) {
    const nlohmann::json doc = {{"schema_version", json_schema_version},
                                {"command", "convert"},
                                {"source", source},
                                {"output", output},
                                {"tensors", tensors},
                                {"bytes", bytes},
                                {"seconds", seconds},
                                {"durable", options.durable}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    std::printf("convert: wrote %s from %s: %zu tensors, %llu bytes (%s) in %s (%s)\n",
                output.c_str(), source.c_str(), tensors, static_cast<unsigned long long>(bytes),
                format_mb(bytes).c_str(), format_seconds(seconds).c_str(),
                format_rate(bytes, seconds).c_str());
  }
  return exit_ok;
}

}  // namespace gorvel_tool
