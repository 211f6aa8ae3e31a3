#pragma once

// What the subcommands of the gorvel tool share: argument parsing, usage
// errors and number formatting.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace gorvel_tool {

// Bad usage of a subcommand: reported as one line with a pointer to its help,
// exit status 1.
class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

// Whether `words` asks for help ("-h" or "--help").
bool wants_help(const std::vector<std::string>& words);

// A decimal integer from `min` to `max`; throws usage_error naming `what`.
std::uint64_t parse_number(const std::string& what, const std::string& text, std::uint64_t min,
                           std::uint64_t max);

// Throws std::runtime_error("cannot read " + path + hint) unless `path` can be
// opened for reading.
void require_readable(const std::string& path, const std::string& hint = "");

// "12.3 MB" (decimal megabytes), "456 MB/s", "1.23 s".
std::string format_mb(std::uint64_t bytes);
std::string format_rate(std::uint64_t bytes, double seconds);
std::string format_seconds(double seconds);

// The subcommands: each gets the words after its name and returns the exit
// status.
int run_convert(const std::vector<std::string>& args);
int run_inspect(const std::vector<std::string>& args);
int run_synth(const std::vector<std::string>& args);
int run_verify(const std::vector<std::string>& args);

extern const char convert_usage[];
extern const char inspect_usage[];
extern const char synth_usage[];
extern const char verify_usage[];

}  // namespace gorvel_tool
