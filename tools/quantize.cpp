// gorvel quantize: the library's model quantization, with progress, the
// read-back error of every quantized weight, and a clean stop on SIGINT,
// SIGTERM and SIGHUP.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/quantize.hpp"
#include "progress.hpp"
#include "stop_signals.hpp"

namespace gorvel_tool {

const char quantize_usage[] =
    "usage: gorvel quantize SRC_DIR OUT_DIR [--sync] [--quiet] [--json]\n"
    "\n"
    "Quantizes the plain float llama checkpoint of SRC_DIR (model.safetensors,\n"
    "or the shards that model.safetensors.index.json lists; F32, BF16 or F16)\n"
    "into a 4-bit source model, OUT_DIR/model.safetensors, that 'gorvel convert\n"
    "OUT_DIR' then converts. The seven projections of every layer and\n"
    "lm_head.weight (quantized from the embeddings when they are tied) become\n"
    "4-bit codes with a bfloat16 scale and an integer zero point per group of\n"
    "32 weights of a row, chosen to make the squared error small; embeddings\n"
    "and norms stay plain (F16 becomes BF16); other tensors and the folder's\n"
    "other files (config.json, tokenizer files) are copied unchanged. OUT_DIR\n"
    "is created when missing.\n"
    "\n"
    "  --sync    durable: flush each file to the disk before it is renamed into\n"
    "            place, and its folder after\n"
    "  --quiet   no progress\n"
    "  --json    print the summary as one JSON document (no progress)\n"
    "\n"
    "It prints the root-mean-square error of each quantized weight's read-back\n"
    "values relative to the weights' own root-mean-square, and that of all of\n"
    "them together. OUT_DIR/model.safetensors appears only once it is complete;\n"
    "the other files are copied after it. Progress goes to standard error, the\n"
    "summary to standard output.\n"
    "\n"
    "Exit status: 0 quantized; 1 the source is bad or cannot be written out;\n"
    "2 bad usage; 128+N stopped by signal N (SIGINT, SIGTERM or SIGHUP),\n"
    "OUT_DIR left as it was.\n";

namespace {

// OUT_DIR when this run may create it: removed again (only if still empty)
// when the run ends without a model, including by the library's
// process-ending failures, which run the exit handlers.
std::string& made_out_dir() {
  static std::string dir;
  return dir;
}

extern "C" void remove_made_out_dir() {
  if (!made_out_dir().empty()) ::rmdir(made_out_dir().c_str());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The bytes of the source that each output tensor group reads, by the name
// the progress reports, and their total: the meter's byte counts.
struct source_sizes {
  std::map<std::string, std::uint64_t> by_name;
  std::uint64_t total = 0;
};

source_sizes sizes_of(const std::string& src_dir) {
  // Ends the process, as the quantization would, when the source is bad.
  const GORV source(src_dir, gorvel::source_model);
  source_sizes s;
  for (const auto& t : source.records()) {
    s.by_name[t.name] = t.byte_size;
    s.total += t.byte_size;
  }
  const tensor_metadata* embed = source.find_tensor("model.embed_tokens.weight");
  if (source.find_tensor("lm_head.weight") == nullptr && embed != nullptr) {
    s.by_name["lm_head.weight"] = embed->byte_size;
    s.total += embed->byte_size;
  }
  return s;
}

}  // namespace

int run_quantize(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(
      words, {{"--sync", nullptr, false}, {"--quiet", nullptr, false}, {"--json", nullptr, false}});
  require_positional(args, {"SRC_DIR", "OUT_DIR"});
  const std::string src_dir = args.positional[0];
  const std::string out_dir = args.positional[1];
  if (src_dir.empty()) throw usage_error("empty SRC_DIR");
  if (out_dir.empty()) throw usage_error("empty OUT_DIR");
  const bool json = args.has("--json");

  const gorvel::model_location where = gorvel::locate_source(src_dir);
  if (where.file == gorvel::model_file::none)
    throw tool_error("cannot read " + where.path + ": " + where.reason, exit_bad_input);
  const std::string& source = where.path;
  const std::string output = out_dir + "/model.safetensors";

  const source_sizes sizes = sizes_of(src_dir);
  install_stop_signal_handlers();
  if (!exists(out_dir)) {
    made_out_dir() = out_dir;
    std::atexit(remove_made_out_dir);
  }

  progress_meter meter("quantize", true, args.has("--quiet") || json);
  std::size_t tensors = 0;
  std::uint64_t bytes_read = 0;
  gorvel::quantize_options options;
  options.durable = args.has("--sync");
  options.progress = [&](const gorvel::quantize_progress& p) {
    const auto size = sizes.by_name.find(p.name);
    if (size != sizes.by_name.end()) bytes_read += size->second;
    meter.set_totals(p.tensors_total, sizes.total);
    meter.tensor_done(p.name, p.tensors_done, std::min(bytes_read, sizes.total));
    tensors = p.tensors_done;
    throw_if_stopped();
  };
  gorvel::quantize_report report;
  try {
    report = gorvel::quantize_model(src_dir, out_dir, options);
  } catch (const interrupted& stop) {
    meter.finish();
    remove_made_out_dir();
    die_of(stop.sig, "quantize", out_dir);
  }
  // A signal after the last tensor's callback finds the model complete and
  // in place: the quantization stands.
  made_out_dir().clear();
  meter.finish();
  const double seconds = meter.seconds();

  const std::uint64_t bytes = written_size(output);

  if (json) {
    nlohmann::json quantized = nlohmann::json::array();
    for (const auto& t : report.tensors)
      quantized.push_back({{"name", t.name},
                           {"weights", t.error.weights},
                           {"relative_rms_error", t.error.relative_rms()}});
    emit_json({{"source", source},
               {"output", output},
               {"tensors", tensors},
               {"bytes", bytes},
               {"seconds", seconds},
               {"durable", options.durable},
               {"quantized", quantized},
               {"overall",
                {{"weights", report.overall.weights},
                 {"relative_rms_error", report.overall.relative_rms()}}}});
    return exit_ok;
  }

  std::size_t name_w = 16;  // "quantized weight"
  for (const auto& t : report.tensors) name_w = std::max(name_w, t.name.size());
  std::printf("%-*s  %12s  %14s\n", static_cast<int>(name_w), "quantized weight", "weights",
              "relative RMS");
  for (const auto& t : report.tensors)
    std::printf("%-*s  %12zu  %14.6f\n", static_cast<int>(name_w), t.name.c_str(), t.error.weights,
                t.error.relative_rms());
  std::printf("%-*s  %12zu  %14.6f\n", static_cast<int>(name_w), "overall", report.overall.weights,
              report.overall.relative_rms());
  std::printf(
      "quantize: wrote %s from %s: %zu tensors (%zu quantized), %llu bytes (%s) in %s (%s); "
      "relative RMS error %.6f\n",
      output.c_str(), source.c_str(), tensors, report.tensors.size(),
      static_cast<unsigned long long>(bytes), format_mb(bytes).c_str(),
      format_seconds(seconds).c_str(), format_rate(sizes.total, seconds).c_str(),
      report.overall.relative_rms());
  return exit_ok;
}

}  // namespace gorvel_tool
