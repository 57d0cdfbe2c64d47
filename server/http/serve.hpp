// Serving: the settings, the listening socket and the loops that answer on it.
#pragma once

#include <string>
#include <string_view>

#include "server/http/route_table.hpp"

namespace http {

struct settings {
  std::string address = ":80";  // host:port; an empty host is every local address, dual stack
  handler h;                    // empty: the process-wide route table
  unsigned loops = 0;           // event loops; 0: one per CPU of the affinity mask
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
