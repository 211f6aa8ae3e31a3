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
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  stop_cleanly_on_broken_pipe(true);
}

void die_of(int sig, const std::string& command, const std::string& output) {
  (void)command;
  stop_cleanly_on_broken_pipe(false);
  say("stopped by signal " + std::to_string(sig) + " (" + strsignal(sig) + "); " + output +
      " left as it was");
  std::fflush(stdout);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace gorvel_tool
