/*
 * Turns the counts of a long run into progress text on standard error. The free functions format a
 * progress_state and keep nothing; progress_meter owns one such state, updates it from its
 * callers' counts and picks the redrawn bar or the plain line by whether standard error is a
 * terminal. Totals have to be set before the last tensor is reported, because that is how the
 * final redraw is recognised. The caller clears the bar before other output and finishes it at the
 * end.
 */
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "cli.hpp"

namespace gorvel_tool {

namespace {

// Limits the bar to about ten redraws a second, however often updates come.
constexpr auto redraw_interval = std::chrono::milliseconds(100);

// A total of zero counts as complete, which avoids dividing by zero and shows a full bar.
double fraction_of(const progress_state& s) {
  return s.bytes_total == 0
             ? 1.0
             : static_cast<double>(s.bytes_done) / static_cast<double>(s.bytes_total);
}

// Seconds still to go at the rate so far, or negative when unknown.
double eta_of(const progress_state& s) {
  // Assumes the rest runs at the average rate so far: 25 s spent on a quarter of the bytes gives
  // 25 * 0.75 / 0.25 = 75 s to go. At zero there is no rate to go by.
  const double f = fraction_of(s);
  if (f <= 0) return -1;
  return s.elapsed * (1 - f) / f;
}

std::string bar(const progress_state& s, int width) {
  // Adding 0.5 rounds to the nearest cell: 46% of a 10-cell bar is 4.6, plus 0.5 is 5.1, so 5
  // cells are filled.
  const int filled = static_cast<int>(fraction_of(s) * width + 0.5);
  std::string b = "[";
  for (int i = 0; i < width; ++i) b += i < filled ? '#' : '.';
  return b + "]";
}

std::string mb_pair(const progress_state& s) {
  // Large enough for any input: two of the largest 64-bit counts take 36 characters.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f/%.1f MB", static_cast<double>(s.bytes_done) / 1e6,
                static_cast<double>(s.bytes_total) / 1e6);
  return text;
}

std::string counts(const progress_state& s) {
  return std::to_string(s.tensors_done) + "/" + std::to_string(s.tensors_total);
}

std::string times(const progress_state& s, bool long_form) {
  // Once every tensor is done the ETA is zero by definition, whatever the byte counts say.
  const std::string eta = s.tensors_done == s.tensors_total ? "0:00" : format_clock(eta_of(s));
  return long_form ? format_clock(s.elapsed) + " elapsed, ETA " + eta
                   : format_clock(s.elapsed) + " ETA " + eta;
}

}  // namespace

std::string progress_line(const progress_state& s, std::size_t width) {
  // A width of 0 or 1 leaves no room, and the result is then an empty line.
  const std::size_t room = width > 1 ? width - 1 : 0;
  const std::string rate = format_rate(s.bytes_done, s.elapsed);
  // From the fullest form to the barest, the name aside.
  struct form {
    bool label;
    int bar;
    bool long_counts;
    bool rate;
    bool long_times;
  };
  // The order matters to both loops below: the first form that fits is taken, and the search for
  // one with a name stops at the first form without a bar or long times.
  static const form forms[] = {
      {true, 30, true, true, true},   {true, 20, true, true, true},
      {true, 10, true, true, true},   {true, 10, true, true, false},
      {true, 0, true, true, false},   {true, 0, false, true, false},
      {true, 0, false, false, false}, {false, 0, false, false, false},
  };
  auto compose = [&](const form& f) {
    std::string line;
    auto add = [&](const std::string& part) {
      if (!line.empty()) line += "  ";
      line += part;
    };
    if (f.label) add(s.label + ":");
    if (f.bar != 0) add(bar(s, f.bar));
    add(counts(s) + (f.long_counts ? " tensors" : ""));
    add(mb_pair(s));
    if (f.rate) add(rate);
    add(times(s, f.long_times));
    return line;
  };
  // The widest forms with a bar keep the name, whole or its end, when it
  // fits; narrower ones drop it.
  if (!s.name.empty())
    for (const form& f : forms) {
      if (f.bar == 0 || !f.long_times) break;
      std::string line = compose(f);
      if (line.size() > room) continue;
      // What is left must also hold the two spaces before the name. With 20 left and a name of 40
      // characters, the second case applies: 2 spaces, 3 dots and the last 15 characters. Below
      // 17, fewer than 12 characters of the name would show, so a narrower bar is tried.
      const std::size_t left = room - line.size();
      if (left >= s.name.size() + 2) return line + "  " + s.name;
      if (left >= 2 + 3 + 12) return line + "  ..." + s.name.substr(s.name.size() - (left - 5));
    }
  std::string line;
  for (const form& f : forms) {
    line = compose(f);
    if (line.size() <= room) return line;
  }
  // Even the barest form was too long, so its end is cut off.
  if (line.size() > room) line.resize(room);
  return line;
}

std::string progress_log_line(const progress_state& s, std::size_t width) {
  const std::string head = s.label + ": [" + counts(s) + "] ";
  const std::string tail =
      "  " + mb_pair(s) + "  " + format_rate(s.bytes_done, s.elapsed) + "  " + times(s, true);
  std::string name = s.name;
  // Within `width` (0: none), the name shortened from the front first.
  if (width != 0 && head.size() + name.size() + tail.size() > width - 1) {
    const std::size_t fixed = head.size() + tail.size();
    // The comparison guards an unsigned subtraction that would wrap when the fixed parts alone
    // fill the line.
    const std::size_t room = width - 1 > fixed ? width - 1 - fixed : 0;
    // A room of 20 for a name of 30 gives three dots and its last 17 characters; under 15 the name
    // is dropped altogether.
    name = room >= 3 + 12 && room < name.size() ? "..." + name.substr(name.size() - (room - 3))
           : room >= name.size()                ? name
                                                : "";
    std::string line = head + name + tail;
    if (line.size() > width - 1) line.resize(width - 1);
    return line;
  }
  return head + name + tail;
}

std::size_t fallback_width() {
  const char* columns = std::getenv("COLUMNS");
  if (columns == nullptr || *columns == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(columns, &end, 10);
  // strtoul accepts a minus sign and wraps the value, hence the test for '-'. `*end` refuses
  // trailing text such as "80x", and errno, cleared above, reveals overflow.
  if (errno != 0 || *end != '\0' || n == 0 || n > 100000 || *columns == '-') return 0;
  return static_cast<std::size_t>(n);
}

// last_draw_ starts one interval in the past so that the first update is drawn at once. It is
// computed from start_, which therefore has to stay declared before it in the class.
progress_meter::progress_meter(std::string label, bool lines_off_terminal, bool quiet)
    : terminal_(::isatty(STDERR_FILENO) == 1),
      fallback_width_(fallback_width()),
      lines_(lines_off_terminal),
      quiet_(quiet),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - redraw_interval) {
  state_.label = "gorvel " + label;
}

void progress_meter::set_totals(std::size_t tensors_total, std::uint64_t bytes_total) {
  state_.tensors_total = tensors_total;
  state_.bytes_total = bytes_total;
}

double progress_meter::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void progress_meter::tensor_done(const std::string& name, std::size_t tensors_done,
                                 std::uint64_t bytes_done) {
  state_.tensors_done = tensors_done;
  state_.bytes_done = bytes_done;
  // The state is kept up to date even when nothing is printed.
  state_.name = name;
  if (quiet_) return;
  if (terminal_) {
    // The last tensor forces a redraw; otherwise the interval could suppress it and leave the bar
    // short of complete.
    draw(tensors_done == state_.tensors_total);
    return;
  }
  if (!lines_) return;
  state_.elapsed = seconds();
  write_stderr(progress_log_line(state_, fallback_width_) + "\n");
}

// Changes only the byte count, so the line keeps the tensor count and name last reported by
// tensor_done.
void progress_meter::advance(std::uint64_t bytes_done) {
  state_.bytes_done = bytes_done;
  if (terminal_ && !quiet_) draw(false);
}

void progress_meter::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < redraw_interval) return;
  last_draw_ = now;
  state_.elapsed = seconds();
  struct winsize size {};
  // Asked again at each redraw, so the bar follows a resized window. COLUMNS comes next, then 80.
  const std::size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                                ? size.ws_col
                            : fallback_width_ != 0 ? fallback_width_
                                                   : 80;
  // \033[K clears what a longer previous line left behind.
  write_stderr("\r" + progress_line(state_, width) + "\033[K");
  drawn_ = true;
}

void progress_meter::clear() {
  if (!terminal_ || !drawn_) return;
  write_stderr("\r\033[K");
  drawn_ = false;
  // Moves the last draw back by an interval, so the next update restores the bar without waiting.
  last_draw_ = std::chrono::steady_clock::now() - redraw_interval;
}

// Does nothing when no bar is on the line, so a run that drew nothing gets no stray newline and a
// second call is harmless.
void progress_meter::finish() {
  if (!terminal_ || !drawn_) return;
  write_stderr("\n");
  drawn_ = false;
}

}  // namespace gorvel_tool
