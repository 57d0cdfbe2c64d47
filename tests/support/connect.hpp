// The one way tests open a TCP connection to a server under test: loopback only.
#pragma once

namespace testing_support {

struct connect_options {
  bool ipv6 = false;  // ::1 instead of 127.0.0.1
  int rcvbuf = 0;     // SO_RCVBUF, set before connecting so that the window follows it (0: default)
  bool nodelay = false;
};

// A connected, blocking, close-on-exec socket to the loopback address at port, or -1.
int connect_loopback(int port, const connect_options& o = {});

}  // namespace testing_support
