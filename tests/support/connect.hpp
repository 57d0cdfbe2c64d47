// The one way tests open a TCP connection to a server under test: loopback only.
#pragma once

namespace testing_support {

struct connect_options {
  bool ipv6 = false;  // ::1 instead of 127.0.0.1
  int rcvbuf = 0;     // SO_RCVBUF, set before connecting so that the window follows it (0: default)
  bool nodelay = false;
  // IPv4 only: the source address (host order; 127.0.0.2 and up spread many connections over
  // more ephemeral ports), bound without a port so that connect chooses it (0: the kernel's).
  unsigned source = 0;
  bool nonblocking = false;  // returns at once, the connect in progress
};

// A connected (or, nonblocking, connecting), close-on-exec socket to the loopback address at
// port, or -1.
int connect_loopback(int port, const connect_options& o = {});

}  // namespace testing_support
