#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "cli.hpp"

namespace gorvel_tool {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr int bar_width = 30;

}  // namespace

progress_meter::progress_meter(std::string label, bool lines_off_terminal)
    : label_(std::move(label)),
      terminal_(::isatty(STDERR_FILENO) == 1),
      lines_(lines_off_terminal),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - redraw_interval) {}

void progress_meter::set_totals(std::size_t tensors_total, std::uint64_t bytes_total) {
  tensors_total_ = tensors_total;
  bytes_total_ = bytes_total;
}

double progress_meter::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void progress_meter::tensor_done(const std::string& name, std::size_t tensors_done,
                                 std::uint64_t bytes_done) {
  tensors_done_ = tensors_done;
  bytes_done_ = bytes_done;
  name_ = name;
  if (terminal_) {
    draw(tensors_done_ == tensors_total_);
    return;
  }
  if (!lines_) return;
  std::fprintf(stderr, "%s: [%zu/%zu] %s  %s of %s  %s\n", label_.c_str(), tensors_done_,
               tensors_total_, name_.c_str(), format_mb(bytes_done_).c_str(),
               format_mb(bytes_total_).c_str(), format_rate(bytes_done_, seconds()).c_str());
}

void progress_meter::advance(std::uint64_t bytes_done) {
  bytes_done_ = bytes_done;
  if (terminal_) draw(false);
}

void progress_meter::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_draw_ < redraw_interval) return;
  last_draw_ = now;
  const double fraction =
      bytes_total_ == 0 ? 1.0
                        : static_cast<double>(bytes_done_) / static_cast<double>(bytes_total_);
  const int filled = static_cast<int>(fraction * bar_width + 0.5);
  char bar[bar_width + 1];
  for (int i = 0; i < bar_width; ++i) bar[i] = i < filled ? '#' : '.';
  bar[bar_width] = '\0';
  char head[256];
  std::snprintf(head, sizeof head, "%s [%s] %zu/%zu tensors  %s of %s  %s  ", label_.c_str(), bar,
                tensors_done_, tensors_total_, format_mb(bytes_done_).c_str(),
                format_mb(bytes_total_).c_str(), format_rate(bytes_done_, seconds()).c_str());
  std::string line = head + name_;
  // A line that wraps could not be redrawn in place.
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
      line.size() >= size.ws_col)
    line.resize(size.ws_col - 1u);
  // \033[K clears what a longer previous line left behind.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void progress_meter::clear() {
  if (!terminal_ || !drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
  last_draw_ = std::chrono::steady_clock::now() - redraw_interval;
}

void progress_meter::finish() {
  if (!terminal_ || !drawn_) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace gorvel_tool
