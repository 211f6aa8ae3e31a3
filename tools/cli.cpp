/*
 * Routes the run's output through one process-wide state and gives the subcommands their shared
 * parsing, model lookup and formatting. begin_command() comes first: it replaces stdout with a
 * stream that ends in stdout_write() and gives std::cerr a buffer that passes its lines to say().
 * Failed writes are remembered in the state, and finish_output() turns them into the final status
 * once the subcommand has returned. With --json, emit_json() lets one document out, and an exit
 * handler supplies a failure document when the run ends before that. The helpers report bad input
 * by throwing tool_error or usage_error.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "gorvel/hub.hpp"
#include "stop_signals.hpp"

namespace gorvel_tool {

// --- Standard error, standard output and --json -----------------------------

namespace {

// The run's state: the tool is one process running one subcommand.
struct run_state {
  // Empty until begin_command() names a subcommand; "verify" also changes the exit statuses and
  // the form of a problem in JSON.
  std::string command;
  bool json = false;
  bool emitted = false;
  // While true, a closed pipe only sets stop_signal and the run goes on to its next stop check.
  bool clean_stop = false;
  bool ending = false;                     // ending by SIGPIPE: write nothing more
  bool finished = false;                   // the subcommand has returned its status
  int stdout_errno = 0;                    // the first failed write to standard output
  std::vector<std::string> library_lines;  // lines the library wrote to std::cerr
  // Null means that a library failure keeps status 1.
  int (*library_status)(const std::string&) = nullptr;
};

// Never destroyed: standard output and std::cerr use it until the very end
// of the process, after static objects are gone.
run_state& state() {
  static run_state* s = new run_state;
  return *s;
}

// Ends the process by the signal itself, so that a parent sees the same death as from an ordinary
// SIGPIPE. begin_command() ignored the signal, so its default action has to come back first.
[[noreturn]] void end_by_broken_pipe() {
  state().ending = true;
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  // A mask inherited from the parent may block SIGPIPE; the raised signal would then stay pending
  // instead of ending the process.
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  // Reached only if the signal did not end the process; a shell shows the same 141 either way.
  std::_Exit(exit_broken_pipe);
}

// Returns only during a clean stop. Callers must therefore expect to go on after it, with the
// failed write still failed.
void broken_pipe() {
  if (state().clean_stop) {
    stop_signal = SIGPIPE;
    return;
  }
  end_by_broken_pipe();
}

// Writes all of `n` bytes to `fd`; false with errno set when a write fails.
bool write_all(int fd, const char* p, std::size_t n) {
  // write() may take only part of the data, as on a pipe, so the loop moves on by what was taken
  // until nothing is left.
  while (n != 0) {
    const ssize_t done = ::write(fd, p, n);
    // A signal handler interrupted the call before anything was written, so the same bytes are
    // tried again.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// Standard output goes through this writer, which keeps the reason of the
// first failure that stdio would otherwise lose.
extern "C" ssize_t stdout_write(void*, const char* p, size_t n) {
  // Claims success so that stdio drops its buffered text quietly while the process is ending.
  if (state().ending) return static_cast<ssize_t>(n);
  if (write_all(STDOUT_FILENO, p, n)) return static_cast<ssize_t>(n);
  // Saved at once, because the calls below may change errno.
  const int e = errno;
  // Only the first reason is kept, since later failures often just follow from it.
  if (state().stdout_errno == 0) state().stdout_errno = e;
  if (e == EPIPE) broken_pipe();
  errno = e;
  return -1;
}

void emit_pending_failure_with(int status);

// Ends the run at once with `status` after the library's message.
[[noreturn]] void end_after_library_failure(int status) {
  // _Exit() runs no exit handlers and flushes no streams, so the failure document and the buffered
  // output have to go out by hand first.
  emit_pending_failure_with(status);
  std::fflush(stdout);
  std::_Exit(status);
}

// std::cerr, where the library writes its one line before ending the
// process: each line goes out through say().
class prefixed_lines : public std::streambuf {
 protected:
  // The buffer never sets up a put area, so each character written to std::cerr arrives here, and
  // a line is complete at its newline.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (ch == '\n' && line_.empty()) return c;  // an empty line says nothing
    if (ch == '\n') {
      // Kept as well as printed, because the failure document of a --json run is built from these
      // lines.
      state().library_lines.push_back(line_);
      say(line_);
      const int status =
          state().library_status != nullptr ? state().library_status(line_) : exit_bad_input;
      line_.clear();
      // With status 1 nothing needs doing, as the library ends the process with that status
      // itself. A different status has to take effect here, before control returns to the library.
      if (status != exit_bad_input) end_after_library_failure(status);
    } else {
      line_ += ch;
    }
    return c;
  }
  // A flush sends out text that has no newline yet as a line of its own. A newline that follows
  // finds line_ empty and prints nothing.
  int sync() override {
    if (!line_.empty()) {
      say(line_);
      state().library_lines.push_back(line_);
      line_.clear();
    }
    return 0;
  }

 private:
  std::string line_;
};

// Does nothing if a document is already out, the process is dying of SIGPIPE, or the subcommand
// has returned a status. Otherwise the library's lines are joined by newlines, so "a" and "b"
// become one problem "a\nb".
void emit_pending_failure_with(int status) {
  run_state& s = state();
  if (!s.json || s.emitted || s.ending || s.finished) return;
  std::string message;
  for (const auto& line : s.library_lines) message += (message.empty() ? "" : "\n") + line;
  if (message.empty()) message = "the run ended early (see standard error)";
  emit_json(failure_document(message, status));
}

// The library ends the process with status 1.
extern "C" void emit_pending_failure() { emit_pending_failure_with(exit_bad_input); }

}  // namespace

void begin_command(const std::string& name, bool json) {
  run_state& s = state();
  s.command = name;
  s.json = json;
  // With the signals ignored, write() fails instead, with EPIPE for a closed pipe and EFBIG beyond
  // the file size limit.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  static cookie_io_functions_t io = {nullptr, stdout_write, nullptr, nullptr};
  if (FILE* out = fopencookie(nullptr, "w", io)) {
    // Text already buffered in the old stream must go out before the new one takes over, or it
    // would appear late. If fopencookie() fails, the old stream stays in use.
    std::fflush(stdout);
    // A terminal gets each line as it ends; a file or pipe gets blocks of up to 64 KiB.
    setvbuf(out, nullptr, ::isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF, 1 << 16);
    stdout = out;
  }
  // Never destroyed: std::cerr is flushed after the static objects are gone
  // (by the standard library's own exit-time clean-up), and its buffer must
  // still be there then.
  static prefixed_lines* const lines = new prefixed_lines;
  std::cerr.rdbuf(lines);
  // begin_command() may run more than once in a process, but the exit handler is to be registered
  // once.
  static bool registered = false;
  if (!registered) std::atexit(emit_pending_failure);
  registered = true;
}

const std::string& command_name() { return state().command; }

// Works on the raw words, so the answer is known even when parse_args() later rejects them.
bool wants_json(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (w == "--") break;
    if (w == "--json") return true;
  }
  return false;
}

std::string stderr_prefix() {
  return state().command.empty() ? "gorvel: " : "gorvel " + state().command + ": ";
}

// A failure other than a closed pipe is dropped, as there is no further stream to report it on.
void write_stderr(const std::string& text) {
  if (state().ending) return;
  if (!write_all(STDERR_FILENO, text.data(), text.size()) && errno == EPIPE) broken_pipe();
}

// Standard output is flushed first so that both streams appear in the order they were written when
// they share a terminal. The lines are gathered into one text and handed over together.
void say(const std::string& message) {
  std::fflush(stdout);
  std::string text;
  std::size_t at = 0;
  // The body runs at least once, so an empty message still prints the bare prefix. A final newline
  // adds no empty line: "a\nb\n" gives two lines.
  do {
    const std::size_t end = message.find('\n', at);
    text += stderr_prefix() + message.substr(at, end == std::string::npos ? end : end - at) + "\n";
    at = end == std::string::npos ? end : end + 1;
  } while (at != std::string::npos && at < message.size());
  write_stderr(text);
}

void emit_json(nlohmann::json doc) {
  run_state& s = state();
  if (s.emitted) return;
  // Set before the write, so that a write that fails halfway is not followed by a second document
  // from the exit handler.
  s.emitted = true;
  doc["schema_version"] = json_schema_version;
  doc["command"] = s.command;
  if (!doc.contains("problems")) doc["problems"] = nlohmann::json::array();
  // Must come after "problems" has its default, because it reads that list.
  if (!doc.contains("ok")) doc["ok"] = doc["problems"].empty();
  // The replace handler matters: by default dump() throws on invalid UTF-8, which a path may
  // contain.
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool json_emitted() { return state().emitted; }

nlohmann::json failure_document(const std::string& message, int status) {
  nlohmann::json problem = message;
  if (state().command == "verify") problem = {{"tensor", nullptr}, {"message", message}};
  return {{"ok", false}, {"status", status}, {"problems", nlohmann::json::array({problem})}};
}

void emit_failure(const std::string& message, int status) {
  if (state().json && !state().emitted && !state().ending)
    emit_json(failure_document(message, status));
}

// Stays in force until the next call; a null pointer restores status 1.
void on_library_failure(int (*status_for)(const std::string& line)) {
  state().library_status = status_for;
}

bool is_read_failure(const std::string& message) {
  // rfind() with position 0 can match only at the start, so this tests for a prefix without
  // searching the whole message.
  return message.rfind("Failed to open file: ", 0) == 0 ||
         message.rfind("Failed to read file: ", 0) == 0;
}

void stop_cleanly_on_broken_pipe(bool on) { state().clean_stop = on; }

int finish_output(int status) {
  run_state& s = state();
  // Set first, so that an exit from here on prints no failure document for a run that has already
  // given its status.
  s.finished = true;
  // The flush pushes the last buffered text through stdout_write(), which may record an error or
  // end the process. ferror() also catches a failure from an earlier write.
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  // Covers a pipe that closed during a clean stop, on either stream, where ending the process was
  // put off until now.
  if (s.stdout_errno == EPIPE || stop_signal == SIGPIPE) end_by_broken_pipe();
  if (flushed && s.stdout_errno == 0) return status;
  say(std::string("cannot write standard output: ") +
      (s.stdout_errno != 0 ? std::strerror(s.stdout_errno) : "write failed"));
  // A check that succeeded but could not print ends with 1, a verify with 2, since 1 from verify
  // means a difference. A status that is already a failure is kept.
  const int failed = s.command == "verify" ? exit_cannot_run : exit_bad_input;
  return status == exit_ok ? failed : status;
}

// For verify, status 1 says that the files differ, so a failure to read them needs the other
// status.
int status_of(const gorvel::error& e) {
  return state().command == "verify" && e.kind() == gorvel::errc::io ? exit_cannot_run
                                                                     : exit_bad_input;
}

std::vector<std::string> messages_of(const std::vector<gorvel::problem>& problems) {
  std::vector<std::string> m;
  for (const auto& p : problems) m.push_back(p.message);
  return m;
}

// Works on the text alone, without touching the file system. For "a/b/" the last slash is skipped,
// the search finds the slash at 1 and the result is "a"; "/x" and "/" both give "/", and an empty
// path gives ".".
std::string parent_of(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void require_writable_folder(const std::string& output) {
  const std::string folder = parent_of(output);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0)
    throw tool_error(
        "cannot write " + output + ": its folder " + folder + ": " + std::strerror(errno),
        exit_bad_input);
  if (!S_ISDIR(st.st_mode))
    throw tool_error("cannot write " + output + ": " + folder + " is not a folder", exit_bad_input);
  // access() checks against the real user and also fails on a file system mounted read-only.
  if (::access(folder.c_str(), W_OK) != 0)
    throw tool_error(
        "cannot write " + output + ": its folder " + folder + ": " + std::strerror(errno),
        exit_bad_input);
}

// --- Model directories --------------------------------------------------------

std::string model_dir_of(const std::string& given) {
  const gorvel::resolved_model_dir r = gorvel::resolve_model_dir(given);
  if (r.from_cache)
    say("note: " + given + " is a hub cache folder; using its snapshot " + r.path + " (refs/main)");
  // "m/" names its files "m/model.gorv", not "m//model.gorv".
  std::string dir = r.path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Everything after the first return only chooses the message. The tests run from the most basic
// cause to the most specific: the path is missing, it is a file, it is something else, its model
// file cannot be examined, it holds no model.
gorvel::model_location find_model(const std::string& dir, bool source_only, int status) {
  gorvel::model_location where =
      source_only ? gorvel::locate_source(dir) : gorvel::locate_model(dir);
  if (where.file != gorvel::model_file::none) return where;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) throw tool_error("no such directory: " + dir, status);
    throw tool_error("cannot read " + dir + ": " + std::strerror(e), status);
  }
  if (S_ISREG(st.st_mode))
    throw tool_error("a file was given where a model directory is expected: " + dir +
                         " is a file; give the folder that holds it: " + parent_of(dir),
                     status);
  if (!S_ISDIR(st.st_mode))
    throw tool_error(dir + " is not a model directory: it is neither a folder nor a file", status);
  const std::string single = dir + "/model.safetensors";
  struct stat f {};
  // ENOENT just means that the file is absent, which the messages below cover. A different error,
  // such as a denied permission, would make "no model" misleading.
  if (::stat(single.c_str(), &f) != 0 && errno != ENOENT)
    throw tool_error("cannot read " + single + ": " + std::strerror(errno), status);
  if (source_only) {
    struct stat g {};
    // lstat() looks at the name itself, so a model.gorv link whose target is gone still counts.
    // The answer changes only the wording.
    const bool converted = ::lstat((dir + "/model.gorv").c_str(), &g) == 0;
    throw tool_error("no source model in " + dir +
                         ": it holds none of model.safetensors, model.safetensors.index.json" +
                         (converted ? " (only a converted model.gorv)" : ""),
                     status);
  }
  throw tool_error("no model in " + dir +
                       ": it holds none of model.gorv, model.safetensors, "
                       "model.safetensors.index.json",
                   status);
}

// Only `text` is put in upper case, so the entries of `choices` must be in upper case already to
// match.
std::string parse_dtype(const std::string& what, const std::string& text,
                        const std::vector<std::string>& choices) {
  std::string upper = text;
  // The cast to unsigned char is needed because toupper() is undefined for negative values, which
  // bytes above 127 can have as char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& c : choices)
    if (upper == c) return c;
  std::string list;
  // Joins the choices for the message: two give "A or B", three give "A, B or C".
  for (std::size_t i = 0; i < choices.size(); ++i)
    list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
  throw usage_error(what + " must be " + list + ", not '" + text + "'");
}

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
    // A lone "-" and an empty word are positional, as is everything after "--". Options and
    // positional arguments may come in any order.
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
    // Only long options are split, at the first "=": "--name=a=b" has the value "a=b", while
    // "-o=x" is looked up whole.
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
        // The next word is taken as it stands, even if it begins with "-", and the loop then skips
        // it.
        value = words[++i];
      }
    } else if (inline_value) {
      throw usage_error("option " + key + " takes no value");
    }
    // Stored under the main name even when the alias was used, so has() must be asked for that
    // name. A repeated option keeps its last value.
    parsed.options[def->name] = value;
  }
  return parsed;
}

void require_positional(const parsed_args& args, const std::vector<const char*>& names) {
  // The number of arguments given is also the index of the first missing name; below, the number
  // of names is the index of the first extra argument.
  if (args.positional.size() < names.size())
    throw usage_error(std::string("missing ") + names[args.positional.size()]);
  if (args.positional.size() > names.size())
    throw usage_error("unexpected argument '" + args.positional[names.size()] + "'");
}

std::uint64_t parse_number(const std::string& what, const std::string& text, std::uint64_t min,
                           std::uint64_t max) {
  bool digits = !text.empty();
  // strtoull() would accept leading spaces and a sign and would wrap "-1" to a huge value, so only
  // plain digits are let through.
  for (const char c : text) digits = digits && c >= '0' && c <= '9';
  // strtoull() sets errno on overflow but does not clear it on success, so an old ERANGE would
  // look like a failure.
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
  // The type is tested before opening, because opening a FIFO can block and opening a device can
  // have effects. stat() follows links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Opening is the real test of permission. O_NONBLOCK keeps the call from hanging if a FIFO has
  // taken the path's place since stat().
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
  // Avoids dividing by zero when the clock has not visibly advanced.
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
  // Written as a negation so that NaN fails it too. The upper limit is 99:59:59.
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  // Rounded before the choice of format, so 3599.6 becomes 3600 and shows as "1:00:00", not
  // "60:00". 3725 gives "1:02:05".
  const auto total = static_cast<long>(std::lround(seconds));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

}  // namespace gorvel_tool
