// Descriptor counts of the test process, for tests that check that nothing is left open.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace testing_support {

inline int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1;  // the directory stream itself
}

// The count once it has held still for a moment (the server closes its ends a little later).
inline int settled_fds(std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  int last = open_fds();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int now = open_fds();
    if (now == last) return now;
    last = now;
  }
  return last;
}

}  // namespace testing_support
