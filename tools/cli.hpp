#pragma once

// What the subcommands of the gorvel tool share: exit statuses, argument
// parsing, errors that carry their exit status, what goes to standard error
// and standard output (one JSON document with --json), model directories, and
// number formatting.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"

namespace gorvel_tool {

// The tool's exit statuses, the same for every subcommand. The library's own
// process-ending failures also exit with status 1.
constexpr int exit_ok = 0;          // success; verify: the files match
constexpr int exit_bad_input = 1;   // the input is bad; verify found a difference
constexpr int exit_cannot_run = 2;  // bad usage; verify could not read a file it needs

// Status 128 + 13: standard output or error was a closed pipe (as by SIGPIPE).
constexpr int exit_broken_pipe = 141;

// A failure reported as one line on standard error, ending the subcommand
// with `status`.
class tool_error : public std::runtime_error {
 public:
  tool_error(const std::string& message, int status)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Bad usage of a subcommand: reported with a pointer to its help, exit
// status 2.
class usage_error : public tool_error {
 public:
  explicit usage_error(const std::string& message) : tool_error(message, exit_cannot_run) {}
};

struct option_def {
  const char* name;   // "--output"
  const char* alias;  // "-o", or null
  bool takes_value;
};

struct parsed_args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // by option name; flags map to ""

  bool has(const std::string& name) const { return options.count(name) != 0; }
};

// Splits `words` into positional arguments and the options in `known`
// ("--name value", "--name=value", or the alias followed by its value).
// Throws usage_error for an unknown option or a missing value.
parsed_args parse_args(const std::vector<std::string>& words, const std::vector<option_def>& known);

// Checks that there are exactly the positional arguments named in `names`;
// throws usage_error otherwise.
void require_positional(const parsed_args& args, const std::vector<const char*>& names);

// Whether `words` asks for help ("-h" or "--help").
bool wants_help(const std::vector<std::string>& words);

// A decimal integer from `min` to `max`; throws usage_error naming `what`.
std::uint64_t parse_number(const std::string& what, const std::string& text, std::uint64_t min,
                           std::uint64_t max);

// Whether `path` can be opened for reading as a regular file (or a link to
// one); special files are never opened.
bool readable_file(const std::string& path);

// Throws tool_error("cannot read " + path + hint, status) unless
// readable_file(path).
void require_readable(const std::string& path, const std::string& hint = "",
                      int status = exit_bad_input);

// A shape as messages show it: [4096, 512].
std::string shape_text(const std::vector<std::size_t>& shape);

// The size of the file an operation just wrote; throws tool_error (bad
// input) when it cannot be read.
std::uint64_t written_size(const std::string& path);

// "12.3 MB" (decimal megabytes), "456 MB/s", "1.23 s", "1:05" (minutes and
// seconds; hours when needed).
std::string format_mb(std::uint64_t bytes);
std::string format_rate(std::uint64_t bytes, double seconds);
std::string format_seconds(double seconds);
std::string format_clock(double seconds);

// --- Standard error, standard output and --json -----------------------------

// Prepares the process to run subcommand `name` (empty for the tool itself):
// every line on standard error starts with "gorvel NAME: " (lines the library
// writes through std::cerr included); SIGPIPE and SIGXFSZ are ignored so that
// a failed write is seen and reported; a write to a closed pipe ends the run
// with status 141 (exit_broken_pipe), at once or, while a stop is clean (see
// stop_cleanly_on_broken_pipe), at the next stop check. `json` says that the
// run prints one JSON document: a run that fails before printing its own
// (a tool_error, bad usage, the library ending the process) prints
// failure_document() instead.
void begin_command(const std::string& name, bool json);

// The subcommand's name, as begin_command got it.
const std::string& command_name();

// Whether `words` asks for one JSON document ("--json" before any "--").
bool wants_json(const std::vector<std::string>& words);

// Writes every line of `message` on standard error after "gorvel NAME: ".
void say(const std::string& message);

// Writes `text` on standard error as it is (progress lines and redraws, which
// carry the prefix themselves).
void write_stderr(const std::string& text);

// The prefix of lines on standard error: "gorvel NAME: ", or "gorvel: ".
std::string stderr_prefix();

// Prints `doc` as the run's one JSON document on standard output, indented by
// 2, after adding "schema_version", "command", "problems" (an empty list when
// missing) and "ok" (whether "problems" is empty, when missing). Text that is
// not valid UTF-8 (paths, messages quoting a file's bytes) is printed with
// each invalid byte replaced by U+FFFD, so the document always parses. A
// second call prints nothing.
void emit_json(nlohmann::json doc);

// Whether emit_json has printed the run's document.
bool json_emitted();

// The document of a run that fails before its own report: "ok" false,
// "status", and "problems" holding `message` (for verify as an object with
// "tensor" null and "message", as its report lists problems).
nlohmann::json failure_document(const std::string& message, int status);

// With --json, prints failure_document(message, status) as the run's
// document unless one is out already; without, nothing.
void emit_failure(const std::string& message, int status);

// While a clean stop is possible (a conversion or quantization between its
// progress callbacks), a closed pipe on standard output or error sets
// stop_signal to SIGPIPE instead of ending the process at once, so that
// throw_if_stopped() stops the work and leaves its output as it was.
void stop_cleanly_on_broken_pipe(bool on);

// Flushes standard output at the end of a run. A write to a closed pipe ends
// the process with status 141; another failed write is reported on standard
// error with the system's reason and turns `status` into the command's
// output-failure status (1; verify 2) unless it is already a failure.
int finish_output(int status);

// Sets the status with which the run ends when the library ends the process
// with a message line (status 1 otherwise): `status_for(line)`. A status
// other than 1 ends the run at once, after the message (and the --json
// failure document).
void on_library_failure(int (*status_for)(const std::string& line));

// Whether a library message says that a file could not be opened or read
// ("Failed to open file: ", "Failed to read file: ").
bool is_read_failure(const std::string& message);

// The status a library failure gives: 1, or 2 for verify's failures to read.
int status_of(const gorvel::error& e);

// The messages of `problems`, in order.
std::vector<std::string> messages_of(const std::vector<gorvel::problem>& problems);

// The folder that holds `path` ("." for a bare name), trailing slashes aside.
std::string parent_of(const std::string& path);

// Throws tool_error (status 1) with the system's reason unless the folder
// that is to hold `output` exists and can be written.
void require_writable_folder(const std::string& output);

// --- Model directories --------------------------------------------------------

// The model directory that `given` stands for: a hub cache folder
// (models--ORG--NAME) resolved through refs/main to its snapshot, with a note
// on standard error saying which; otherwise `given` itself. Trailing slashes
// are dropped, so that the files in it are named "DIR/NAME". Throws
// gorvel::error when a cache folder cannot be resolved.
std::string model_dir_of(const std::string& given);

// The model of `dir` (with `source_only`, its source model, a model.gorv
// beside it passed over), or tool_error with `status` saying why there is
// none: "no such directory: DIR", "a file was given where a model directory
// is expected: DIR is a file ...", "no model in DIR: it holds none of
// model.gorv, model.safetensors, model.safetensors.index.json", ... Paths are
// echoed as given.
gorvel::model_location find_model(const std::string& dir, bool source_only,
                                  int status = exit_bad_input);

// A dtype name from an option, matched without regard to case ("bf16" is
// BF16); throws usage_error naming `what` and the choices otherwise.
std::string parse_dtype(const std::string& what, const std::string& text,
                        const std::vector<std::string>& choices);

// The subcommands: each gets the words after its name and returns the exit
// status.
int run_check(const std::vector<std::string>& args);
int run_convert(const std::vector<std::string>& args);
int run_dequantize(const std::vector<std::string>& args);
int run_import(const std::vector<std::string>& args);
int run_inspect(const std::vector<std::string>& args);
int run_quantize(const std::vector<std::string>& args);
int run_synth(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);

extern const char check_usage[];
extern const char convert_usage[];
extern const char dequantize_usage[];
extern const char import_usage[];
extern const char inspect_usage[];
extern const char quantize_usage[];
extern const char synth_usage[];
extern const char verify_usage[];

// The version of the JSON documents that --json prints.
constexpr int json_schema_version = 1;

}  // namespace gorvel_tool
