// gorvel convert: the library's conversion, with progress, a summary, and a
// clean stop on SIGINT, SIGTERM and SIGHUP.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "container.hpp"
#include "gorvel/gorvel.hpp"
#include "progress.hpp"

namespace gorvel_tool {

const char convert_usage[] =
    "usage: gorvel convert MODEL_DIR [-o OUTPUT] [--quiet] [--json]\n"
    "\n"
    "Converts the 4-bit source model MODEL_DIR/model.safetensors into a GORV model\n"
    "file.\n"
    "\n"
    "  -o, --output OUTPUT   where to write it (default MODEL_DIR/model.gorv)\n"
    "  --quiet               no progress; only failures are printed\n"
    "  --json                print the summary as one JSON document (no progress)\n"
    "\n"
    "The file appears only once it is complete; a failed or interrupted conversion\n"
    "leaves OUTPUT as it was. A directory whose model.gorv already holds a\n"
    "converted model is refused. Progress goes to standard error, the summary to\n"
    "standard output.\n"
    "\n"
    "Exit status: 0 converted; 1 the source is bad or cannot be written out;\n"
    "2 bad usage; 128+N stopped by signal N (SIGINT, SIGTERM or SIGHUP), the\n"
    "output left as it was.\n";

namespace {

volatile sig_atomic_t stop_signal = 0;

extern "C" void note_stop_signal(int sig) { stop_signal = sig; }

// Thrown from the progress callback once a stop signal has arrived: the
// library unwinds and discards its staged output.
struct interrupted {
  int sig;
};

// SIGINT, SIGTERM and SIGHUP set a flag that the conversion checks after each
// tensor; SIGXFSZ is ignored, so that a write past the file size limit fails
// and is reported as a write error.
void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}

// Ends the process the way the signal would have, now that nothing is left
// behind: the shell sees 128 + the signal's number.
[[noreturn]] void die_of(int sig, const std::string& output) {
  std::fflush(stdout);
  std::fprintf(stderr, "gorvel convert: stopped by signal %d (%s); %s left as it was\n", sig,
               strsignal(sig), output.c_str());
  std::fflush(stderr);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace

int run_convert(const std::vector<std::string>& words) {
  const parsed_args args = parse_args(
      words, {{"--output", "-o", true}, {"--quiet", nullptr, false}, {"--json", nullptr, false}});
  require_positional(args, {"MODEL_DIR"});
  const std::string dir = args.positional[0];
  const std::string output =
      args.has("--output") ? args.options.at("--output") : dir + "/model.gorv";
  if (output.empty()) throw usage_error("empty OUTPUT");
  const bool json = args.has("--json");

  const std::string source = model_file(dir);
  require_readable(source);
  install_signal_handlers();
  GORV model(dir);
  if (model.is_a_quantized_model)
    throw tool_error(dir + " already holds a converted model (" + source + "); nothing to convert",
                     exit_bad_input);

  progress_meter meter("convert", true, args.has("--quiet") || json);
  std::size_t tensors = 0;
  try {
    model.convert_model(output, [&](const conversion_progress& p) {
      meter.set_totals(p.tensors_total, p.bytes_total);
      meter.tensor_done(p.name, p.tensors_done, p.bytes_done);
      tensors = p.tensors_done;
      if (stop_signal != 0) throw interrupted{stop_signal};
    });
  } catch (const interrupted& stop) {
    meter.finish();
    die_of(stop.sig, output);
  }
  // A signal after the last tensor's callback finds the output complete and
  // in place: the conversion stands.
  meter.finish();
  const double seconds = meter.seconds();

  std::error_code error;
  const auto bytes = static_cast<std::uint64_t>(std::filesystem::file_size(output, error));
  if (error)
    throw tool_error("cannot read the size of " + output + ": " + error.message(), exit_bad_input);
  if (json) {
    const nlohmann::json doc = {{"schema_version", json_schema_version},
                                {"command", "convert"},
                                {"source", source},
                                {"output", output},
                                {"tensors", tensors},
                                {"bytes", bytes},
                                {"seconds", seconds}};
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
