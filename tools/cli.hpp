#pragma once

// What the subcommands of the gorvel tool share: exit statuses, argument
// parsing, errors that carry their exit status, and number formatting.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace gorvel_tool {

// The tool's exit statuses, the same for every subcommand. The library's own
// process-ending failures also exit with status 1.
constexpr int exit_ok = 0;          // success; verify: the files match
constexpr int exit_bad_input = 1;   // the input is bad; verify found a difference
constexpr int exit_cannot_run = 2;  // bad usage; verify could not read a file it needs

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

// The subcommands: each gets the words after its name and returns the exit
// status.
int run_check(const std::vector<std::string>& args);
int run_convert(const std::vector<std::string>& args);
int run_dequantize(const std::vector<std::string>& args);
int run_inspect(const std::vector<std::string>& args);
int run_quantize(const std::vector<std::string>& args);
int run_synth(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);

extern const char check_usage[];
extern const char convert_usage[];
extern const char dequantize_usage[];
extern const char inspect_usage[];
extern const char quantize_usage[];
extern const char synth_usage[];
extern const char verify_usage[];

// The version of the JSON documents that --json prints.
constexpr int json_schema_version = 1;

}  // namespace gorvel_tool
