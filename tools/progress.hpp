#pragma once

// Progress of a long run over a model's tensors, on standard error: a bar
// redrawn in place when standard error is a terminal, otherwise one plain line
// per tensor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gorvel_tool {

// What a progress line shows.
struct progress_state {
  std::string label;  // "gorvel convert", "gorvel verify"
  std::size_t tensors_done = 0;
  std::size_t tensors_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double elapsed = 0;  // seconds
  std::string name;    // the tensor last finished
};

// The redrawn terminal line, at most `width` - 1 characters (so that it never
// wraps): the bar, tensor and byte counts, rate, elapsed time, ETA and the
// tensor's name. A narrow line drops the name first, then narrows and drops
// the bar, the rate and the label, keeping the counts and times.
std::string progress_line(const progress_state& s, std::size_t width);

// The line written per tensor when standard error is not a terminal: whole
// when `width` is 0, else at most `width` - 1 characters, the tensor's name
// shortened from the front first.
std::string progress_log_line(const progress_state& s, std::size_t width = 0);

// The width that COLUMNS gives (a positive number), or 0 when it gives none:
// the width of progress off a terminal, and on a terminal that does not say
// its own.
std::size_t fallback_width();

class progress_meter {
 public:
  // `label` starts every line ("convert", "verify"). Without
  // `lines_off_terminal`, nothing is printed unless standard error is a
  // terminal; `quiet` prints nothing at all.
  // Lines start with "gorvel " + label + ":".
  explicit progress_meter(std::string label, bool lines_off_terminal = true, bool quiet = false);

  void set_totals(std::size_t tensors_total, std::uint64_t bytes_total);

  // A tensor is finished; `tensors_done` and `bytes_done` include it.
  void tensor_done(const std::string& name, std::size_t tensors_done, std::uint64_t bytes_done);

  // Part of a tensor is done: moves the bar, prints no line.
  void advance(std::uint64_t bytes_done);

  // Takes the bar off the terminal line, so that other output can follow;
  // the next update draws it again.
  void clear();

  // Ends the bar's line.
  void finish();

  double seconds() const;

 private:
  void draw(bool force);

  progress_state state_;
  bool terminal_;
  std::size_t fallback_width_;
  bool lines_;
  bool quiet_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace gorvel_tool
