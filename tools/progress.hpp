#pragma once

// Progress of a long run over a model's tensors, on standard error: a bar
// redrawn in place when standard error is a terminal, otherwise one plain line
// per tensor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gorvel_tool {

class progress_meter {
 public:
  // `label` starts every line ("convert", "verify"). Without
  // `lines_off_terminal`, nothing is printed unless standard error is a
  // terminal.
  explicit progress_meter(std::string label, bool lines_off_terminal = true);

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

  std::string label_;
  bool terminal_;
  bool lines_;
  bool drawn_ = false;
  std::size_t tensors_done_ = 0;
  std::size_t tensors_total_ = 0;
  std::uint64_t bytes_done_ = 0;
  std::uint64_t bytes_total_ = 0;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace gorvel_tool
