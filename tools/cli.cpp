#include "cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gorvel_tool {

bool wants_help(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (w == "--") break;
    if (w == "-h" || w == "--help") return true;
  }
  return false;
}

parsed_args parse_args(const std::vector<std::string>& words,
                       const std::vector<option_def>& known) {
  parsed_args parsed;
  bool options_done = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (options_done || w.size() < 2 || w[0] != '-') {
      parsed.positional.push_back(w);
      continue;
    }
    if (w == "--") {
      options_done = true;
      continue;
    }
    std::string key = w;
    std::string value;
    bool inline_value = false;
    const auto eq = w.find('=');
    if (w.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      key = w.substr(0, eq);
      value = w.substr(eq + 1);
      inline_value = true;
    }
    const option_def* def = nullptr;
    for (const auto& o : known)
      if (key == o.name || (o.alias != nullptr && key == o.alias)) def = &o;
    if (def == nullptr) throw usage_error("unknown option '" + key + "'");
    if (def->takes_value) {
      if (!inline_value) {
        if (i + 1 >= words.size()) throw usage_error("option " + key + " needs a value");
        value = words[++i];
      }
    } else if (inline_value) {
      throw usage_error("option " + key + " takes no value");
    }
    parsed.options[def->name] = value;
  }
  return parsed;
}

void require_positional(const parsed_args& args, const std::vector<const char*>& names) {
  if (args.positional.size() < names.size())
    throw usage_error(std::string("missing ") + names[args.positional.size()]);
  if (args.positional.size() > names.size())
    throw usage_error("unexpected argument '" + args.positional[names.size()] + "'");
}

std::uint64_t parse_number(const std::string& what, const std::string& text, std::uint64_t min,
                           std::uint64_t max) {
  bool digits = !text.empty();
  for (const char c : text) digits = digits && c >= '0' && c <= '9';
  errno = 0;
  const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE)
    throw usage_error(what + " must be a whole number, not '" + text + "'");
  if (value < min || value > max)
    throw usage_error(what + " must be from " + std::to_string(min) + " to " + std::to_string(max) +
                      ", not " + text);
  return value;
}

bool readable_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void require_readable(const std::string& path, const std::string& hint, int status) {
  if (!readable_file(path)) throw tool_error("cannot read " + path + hint, status);
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::uint64_t written_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw tool_error("cannot read the size of " + path + ": " + std::strerror(errno),
                     exit_bad_input);
  return static_cast<std::uint64_t>(st.st_size);
}

std::string format_mb(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string format_rate(std::uint64_t bytes, double seconds) {
  char text[32];
  if (seconds <= 0) return "- MB/s";
  std::snprintf(text, sizeof text, "%.0f MB/s", static_cast<double>(bytes) / 1e6 / seconds);
  return text;
}

std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

std::string format_clock(double seconds) {
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  const auto total = static_cast<long>(std::lround(seconds));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace gorvel_tool
