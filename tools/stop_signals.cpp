#include "stop_signals.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.hpp"

namespace gorvel_tool {

volatile sig_atomic_t stop_signal = 0;

namespace {

extern "C" void note_stop_signal(int sig) { stop_signal = sig; }

}  // namespace

void install_stop_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored from the start stays ignored (nohup, a background
    // job's SIGINT).
    struct sigaction before {};
    if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
    sigaddset(&handled, sig);
  }
  // Blocked by the parent (a thread of it that blocks signals), they would
  // never stop the run: unblocked, one already pending arrives now.
  sigprocmask(SIG_UNBLOCK, &handled, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  stop_cleanly_on_broken_pipe(true);
}

void die_of(int sig, const std::string& command, const std::string& output) {
  (void)command;
  // A closed pipe on one stream keeps the other's line or document: the
  // process ends by `sig` below either way.
  const std::string message = "stopped by signal " + std::to_string(sig) + " (" + strsignal(sig) +
                              "); " + output + " left as it was";
  say(message);
  emit_failure(message, 128 + sig);
  std::fflush(stdout);
  stop_cleanly_on_broken_pipe(false);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace gorvel_tool
