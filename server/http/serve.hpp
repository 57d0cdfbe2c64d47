// Serving: the settings, the listening socket and the loops that answer on it.
#pragma once

#include <string>
#include <string_view>

#include "server/http/route_table.hpp"

namespace http {

// How connections are served. automatic: io_uring where the kernel allows a ring, epoll otherwise.
enum class io_backend { automatic, epoll, io_uring };

struct settings {
  std::string address = ":80";  // host:port; an empty host is every local address, dual stack
  handler h;                    // empty: the process-wide route table
  unsigned loops = 0;           // event loops; 0: one per usable CPU (runtime/cpus.hpp)
  // The memory the process may use, which sizes everything below and what the runtime keeps
  // (runtime/memory.hpp); 0: the tightest of its cgroup's limit and the machine's memory.
  std::size_t memory = 0;
  // Bytes that connections may hold, in the whole process, beyond their fixed buffers: heads
  // that outgrew the input buffer and answers the peer has not taken yet. A connection whose head
  // would go past it is not read further until memory frees; its peer sees TCP backpressure.
  // 0: a quarter of `memory`, at most 256 MiB (250 heads at the 1 MiB limit at once).
  std::size_t held_memory = 0;
  // automatic: io_uring where the kernel gives every loop a ring, which here serves keep-alive
  // connections with less CPU each and a new connection as fast as epoll (docs/architecture.md);
  // epoll, silently, where it refuses (container runtimes' seccomp profiles, a sysctl). The
  // others are for tests and benchmarks; a forced io_uring that the kernel refuses makes run()
  // return the error.
  io_backend backend = io_backend::automatic;
};

// Opens the listening socket and serves on the calling thread. Returns only with an error, as
// the text of the line to log ("listen tcp :80: bind: address already in use").
std::string serve(const settings& s);

// The same in two steps, for tests and benchmarks that need the bound port first.
class listener {
 public:
  // Opens the socket; on failure returns false and sets `error`.
  bool open(const settings& s, std::string& error);
  int port() const { return port_; }
  // Starts the loops and runs the accept loop, within the first of them, on the calling thread;
  // returns only with an error.
  std::string run();

 private:
  settings settings_;
  int fd_ = -1;
  int port_ = 0;
  std::string name_;  // the listening address as accept errors name it: "[::]:80"
};

// Writes one log line whole: the local time as YYYY/MM/DD hh:mm:ss, a space, the message and a
// line feed.
void log_line(std::string_view message);

}  // namespace http
