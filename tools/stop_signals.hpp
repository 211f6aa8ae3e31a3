#pragma once

// A clean stop on SIGINT, SIGTERM and SIGHUP for the subcommands that write a
// model (convert, quantize): the signal sets a flag, the library's progress
// callback throws `interrupted` once it sees it, the library unwinds and
// discards its staged output, and the tool then ends the process by the same
// signal.

#include <signal.h>

#include <string>

namespace gorvel_tool {

// The stop signal that has arrived, or 0.
extern volatile sig_atomic_t stop_signal;

// Thrown from a progress callback once a stop signal has arrived.
struct interrupted {
  int sig;
};

// Installs the handlers of SIGINT, SIGTERM and SIGHUP (but for those ignored
// from the start, as under nohup) and unblocks them, ignores SIGXFSZ so
// that a write past the file size limit fails and is reported as a write
// error, and makes a closed pipe on standard output or error a stop by
// SIGPIPE (see stop_cleanly_on_broken_pipe in cli.hpp).
void install_stop_signal_handlers();

// Throws interrupted{stop_signal} when a stop signal has arrived.
inline void throw_if_stopped() {
  if (stop_signal != 0) throw interrupted{stop_signal};
}

// Says on standard error that the command stopped by `sig` leaving `output`
// as it was (with --json, in the run's document too, "status" 128 + its
// number), then ends the process by that signal (128 + its number for the
// shell). `command` is kept for callers; the line's prefix names the
// command.
[[noreturn]] void die_of(int sig, const std::string& command, const std::string& output);

}  // namespace gorvel_tool
