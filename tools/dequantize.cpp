// gorvel dequantize: a 4-bit model (source or converted) written back as a
// plain float checkpoint, through the library's model dequantization.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "gorvel/checkpoint.hpp"
#include "progress.hpp"
#include "threads.hpp"

namespace gorvel_tool {

const char dequantize_usage[] =
    "usage: gorvel dequantize MODEL_DIR OUT_DIR [--dtype BF16|F32|F16] [--sharded SIZE]\n"
    "                         [--threads N] [--sync] [--quiet] [--json]\n"
    "\n"
    "Writes the weights of the 4-bit model of MODEL_DIR (model.gorv, else the\n"
    "source model.safetensors or its shards) to OUT_DIR as a plain float\n"
    "checkpoint with the same llama tensor names, which a llama loader reads\n"
    "as it reads any float checkpoint: every quantized weight becomes\n"
    "(code - zero point) x scale, computed in float32 exactly as the packed\n"
    "dequantization computes it, from a source model too; BF16 and F16 round\n"
    "that value once. The converted form's padded rows are dropped (the rows\n"
    "of k_proj and v_proj come from config.json). Embeddings and norms keep\n"
    "their values in the new type; other tensors of a source are left out and\n"
    "listed. config.json (without its quantization_config, with\n"
    "tie_word_embeddings false) and the folder's other files that are not\n"
    "model files (tokenizer files, generation config) are copied. OUT_DIR is\n"
    "created when missing.\n"
    "\n"
    "  --dtype T       BF16 (default), F32 or F16 (any case)\n"
    "  --sharded SIZE  shards model-0000K-of-0000N.safetensors of at most SIZE\n"
    "                  bytes each (a number, or with kB, MB, GB, KiB, MiB, GiB)\n"
    "                  and model.safetensors.index.json\n"
    "  --threads N     threads to use (default: all the machine's cores): with\n"
    "                  2 or more the values are written on a second thread\n"
    "                  while the next are dequantized (more than 2 add\n"
    "                  nothing); the files are the same whatever N\n"
    "  --sync          durable: flush each file and the folder to the disk\n"
    "  --quiet         no progress\n"
    "  --json          print the summary as one JSON document (no progress)\n"
    "\n"
    "Every file appears only once complete; the shard index last.\n"
    "\n"
    "Exit status: 0 written; 1 the model is bad, OUT_DIR holds another model,\n"
    "or a file cannot be written; 2 bad usage.\n";

namespace {

// Matching runs on an upper-cased copy, so "bf16" and "Bf16" both give bf16, while the error
// message quotes the text as the user typed it.
gorvel::float_type parse_type(const std::string& text) {
  std::string upper = text;
  // The lambda takes an unsigned char because std::toupper is undefined for negative values, which
  // a plain char above 0x7F can be.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "BF16") return gorvel::float_type::bf16;
  if (upper == "F32") return gorvel::float_type::f32;
  if (upper == "F16") return gorvel::float_type::f16;
  throw usage_error("--dtype must be BF16, F32 or F16, not '" + text + "'");
}

// "500MB", "2GiB", "1000000": bytes.
std::uint64_t parse_size(const std::string& text) {
  // The text is split after its leading decimal digits: "500MB" gives 3 digits and the unit "MB".
  // With "1.5GB" the split comes after the 1, the unit is ".5gb", no table entry matches and the
  // usage error at the end is thrown.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string unit = text.substr(digits);
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct suffix {
    const char* name;
    std::uint64_t factor;
  };
  // Units without an "i" count in powers of 1000 and those with one in powers of 1024, so "2GB" is
  // 2000000000 bytes and "2GiB" is 2147483648. Names are stored in lower case because the unit has
  // been lower-cased by now.
  const suffix units[] = {{"", 1},
                          {"b", 1},
                          {"kb", 1000},
                          {"mb", 1000000},
                          {"gb", 1000000000},
                          {"kib", 1024},
                          {"mib", std::uint64_t{1} << 20},
                          {"gib", std::uint64_t{1} << 30}};
  for (const auto& u : units) {
    if (unit != u.name) continue;
    // The limit is chosen so that n times the factor is at most 2^62, which keeps the
    // multiplication below from wrapping in 64 bits. For "kib" it is 2^52. A size with a unit but
    // no digits hands parse_number an empty string.
    const std::uint64_t limit = (std::uint64_t{1} << 62) / u.factor;
    const std::uint64_t n = parse_number("--sharded", text.substr(0, digits), 1, limit);
    return n * u.factor;
  }
  throw usage_error("--sharded must be a size such as 2GB or 500MiB, not '" + text + "'");
}

// The return type does the conversion: the vector becomes a JSON array of strings, and an empty
// one becomes [] rather than null.
nlohmann::json names_json(const std::vector<std::string>& names) { return names; }

std::string names_text(const std::vector<std::string>& names) {
  std::string s;
  // The separator is picked before each append from whether anything has been written yet, so
  // {"a", "b"} gives "a, b" and an empty list gives an empty string.
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

}  // namespace

// Arguments are parsed and checked first, then the model folder is looked up, and only then does
// dequantize_model run. A bad --dtype or --sharded therefore ends as a usage error before the
// library is asked to write anything. The summary is built from the library's report, in JSON or
// as text, never both.
int run_dequantize(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--dtype", nullptr, true},
                                              {"--sharded", nullptr, true},
                                              {"--threads", nullptr, true},
                                              {"--sync", nullptr, false},
                                              {"--quiet", nullptr, false},
                                              {"--json", nullptr, false}});
  require_positional(args, {"MODEL_DIR", "OUT_DIR"});
  const std::string dir = model_dir_of(args.positional[0]);
  const std::string out = args.positional[1];
  const bool json = args.has("--json");
  // Options not given on the command line keep the library's defaults. The summary takes the type
  // name from this same struct, so it names the type used even without --dtype.
  gorvel::dequantize_options options;
  if (args.has("--dtype")) options.type = parse_type(args.options.at("--dtype"));
  if (args.has("--sharded")) options.shard_bytes = parse_size(args.options.at("--sharded"));
  options.durable = args.has("--sync");
  options.threads = static_cast<unsigned>(thread_count(args));
  find_model(dir, false);  // a file, a missing folder or an empty one named as such
  // --json silences the meter as --quiet does, but the object is still needed then, since the
  // summary reads the elapsed time from it.
  progress_meter meter("dequantize", true, args.has("--quiet") || json);
  // The callback holds the meter by reference, so the meter has to be declared before the library
  // call and live until that call ends.
  options.progress = [&](const gorvel::dequantize_progress& p) {
    // The totals are handed over on the report that counts the first tensor, before that tensor is
    // passed to the meter.
    if (p.tensors_done == 1) meter.set_totals(p.tensors_total, p.bytes_total);
    meter.tensor_done(p.name, p.tensors_done, p.bytes_done);
  };
  // A failure of the library reaches the tool's report of failures (its
  // line, and with --json its document) as it is.
  const gorvel::dequantize_report report = gorvel::dequantize_model(dir, out, options);
  meter.finish();
  const char* type = gorvel::float_type_name(options.type);
  // This branch returns before any of the text lines are reached, so the JSON document is not
  // mixed with them.
  if (json) {
    emit_json({{"model", report.model_file},
               {"converted", report.converted},
               {"output", out},
               {"dtype", type},
               {"threads", options.threads},
               {"tensors", report.tensors},
               {"dequantized", report.dequantized},
               {"data_bytes", report.data_bytes},
               {"seconds", meter.seconds()},
               {"files", names_json(report.files)},
               {"copied", names_json(report.copied)},
               {"left_out", names_json(report.left_out)}});
    return exit_ok;
  }
  if (!report.left_out.empty())
    std::printf("left out (not part of the converted model): %s\n",
                names_text(report.left_out).c_str());
  if (!report.copied.empty()) std::printf("copied: %s\n", names_text(report.copied).c_str());
  // The two lists above are printed only when they hold names, so a run with nothing left out or
  // copied prints this line alone.
  std::printf(
      "dequantize: %zu tensors (%zu dequantized), %s of %s, written to %s (%s) from %s in %s\n",
      report.tensors, report.dequantized, format_mb(report.data_bytes).c_str(), type, out.c_str(),
      names_text(report.files).c_str(), report.model_file.c_str(),
      format_seconds(meter.seconds()).c_str());
  return exit_ok;
}

}  // namespace gorvel_tool
