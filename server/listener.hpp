// The listening socket, the accept loop, and the one log line the service writes.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/loop.hpp"
#include "server/response_writer.hpp"
#include "server/route_table.hpp"

namespace http {

struct settings {
  std::string address = ":80";  // host:port; an empty host is every local address, dual stack
  handler h;                    // empty: the process-wide route table
  unsigned loops = 0;           // event loops; 0: one per usable CPU (runtime/cpus.hpp)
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

// Writes one log line whole: local "2006/01/02 15:04:05 ", the message, a line feed.
void log_line(std::string_view message);

// "too many open files": the error number's message as a lower-case phrase.
std::string error_phrase(int err);

// How the accept loop treats an error number.
enum class accept_verdict { wait, retry, back_off, fatal };
accept_verdict classify_accept_error(int err);

// "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds d);

// The accept loop, over a seam, as a task of the event loop on the thread that serves:
// ops.accept(err) returns a descriptor, or -1 with the error number in err; ops.take(fd) starts
// serving it; co_await ops.wait() until the socket is readable; ops.idle() comes before any wait
// or sleep (hand-offs are flushed there); co_await ops.sleep(d); ops.log(message); and
// ops.end(text) receives the failure that ends accepting.
template <class Ops>
task accept_loop(Ops& ops, std::string_view name) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    int err = 0;
    int fd = ops.accept(err);
    if (fd >= 0) {
      delay = delay.zero();
      ops.take(fd);
      continue;
    }
    accept_verdict v = classify_accept_error(err);
    if (v == accept_verdict::retry) continue;
    ops.idle();
    if (v == accept_verdict::wait) {
      co_await ops.wait();
      continue;
    }
    std::string text = "accept tcp ";
    text.append(name).append(": accept4: ").append(error_phrase(err));
    if (v == accept_verdict::fatal) {
      ops.end(std::move(text));
      co_return;
    }
    delay = delay == delay.zero() ? std::chrono::milliseconds{5} : delay * 2;
    delay = std::min(delay, std::chrono::milliseconds{1000});
    ops.log("http: Accept error: " + text + "; retrying in " + format_delay(delay));
    co_await ops.sleep(delay);
  }
}

}  // namespace http
