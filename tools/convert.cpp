// gorvel convert: the library's conversion, with progress and a summary.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "cli.hpp"
#include "gorvel/gorvel.hpp"
#include "progress.hpp"

namespace gorvel_tool {

const char convert_usage[] =
    "usage: gorvel convert MODEL_DIR [-o OUTPUT]\n"
    "\n"
    "Converts the 4-bit source model MODEL_DIR/model.safetensors into a GORV model file.\n"
    "\n"
    "  -o, --output OUTPUT   where to write it (default MODEL_DIR/model.gorv)\n"
    "\n"
    "The file appears only once it is complete; a failed conversion leaves OUTPUT as it was.\n"
    "A directory whose model.gorv already holds a converted model is refused. Progress goes\n"
    "to standard error, the summary to standard output.\n";

namespace {

// The model handle, telling which file of the directory it opened.
class model_handle : public GORV {
 public:
  using GORV::GORV;
  const std::string& path() const { return model_path; }
};

}  // namespace

int run_convert(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(words, {{"--output", "-o", true}});
  if (args.positional.empty()) throw usage_error("missing MODEL_DIR");
  if (args.positional.size() > 1)
    throw usage_error("unexpected argument '" + args.positional[1] + "'");
  const std::string dir = args.positional[0];
  const std::string output =
      args.has("--output") ? args.options.at("--output") : dir + "/model.gorv";
  if (output.empty()) throw usage_error("empty OUTPUT");

  {
    // The handle opens model.gorv when it can be read, else model.safetensors.
    std::ifstream converted(dir + "/model.gorv", std::ios::in | std::ios::binary);
    if (!converted.good()) require_readable(dir + "/model.safetensors");
  }
  model_handle model(dir);
  const std::string source = model.path();
  if (model.is_a_quantized_model)
    throw std::runtime_error(dir + " already holds a converted model (" + source +
                             "); nothing to convert");

  progress_meter meter("convert");
  std::size_t tensors = 0;
  model.convert_model(output, [&](const conversion_progress& p) {
    meter.set_totals(p.tensors_total, p.bytes_total);
    meter.tensor_done(p.name, p.tensors_done, p.bytes_done);
    tensors = p.tensors_done;
  });
  meter.finish();
  const double seconds = meter.seconds();

  std::error_code error;
  const auto bytes = static_cast<std::uint64_t>(std::filesystem::file_size(output, error));
  if (error) throw std::runtime_error("cannot read the size of " + output + ": " + error.message());
  std::printf("convert: wrote %s from %s: %zu tensors, %llu bytes (%s) in %s (%s)\n",
              output.c_str(), source.c_str(), tensors, static_cast<unsigned long long>(bytes),
              format_mb(bytes).c_str(), format_seconds(seconds).c_str(),
              format_rate(bytes, seconds).c_str());
  return 0;
}

}  // namespace gorvel_tool
