#include "stop_signals.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
}

void die_of(int sig, const std::string& command, const std::string& output) {
  std::fflush(stdout);
  std::fprintf(stderr, "gorvel %s: stopped by signal %d (%s); %s left as it was\n", command.c_str(),
               sig, strsignal(sig), output.c_str());
  std::fflush(stderr);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace gorvel_tool
