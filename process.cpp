#include "process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

void raise_open_files_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

namespace {
void exit_on_signal(int sig) {
  _exit(128 + sig);
}
}  // namespace

void end_on_stop_signals_as_init() {
  if (getpid() != 1) return;
  struct sigaction sa {};
  sa.sa_handler = exit_on_signal;
  sigfillset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void prepare_process() {
  raise_open_files_limit();
  end_on_stop_signals_as_init();
}
