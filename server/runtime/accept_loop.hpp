// The accept loop, over a seam, as a task of the event loop on the thread that serves.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "server/core/limits.hpp"
#include "server/runtime/task.hpp"

namespace http {

// "too many open files": the error number's message as a lower-case phrase.
std::string error_phrase(int err);

// How the accept loop treats an error number.
enum class accept_verdict {
  wait,      // nothing queued: wait until the socket is readable
  retry,     // a queued connection failed before it was taken: take the next one at once
  back_off,  // a shortage that passes (descriptors, memory): log, sleep, try again
  fatal,     // the listener itself is broken: accepting ends
};
accept_verdict classify_accept_error(int err);

// "5ms", "640ms", "1s".
std::string format_delay(std::chrono::milliseconds d);

// Which loop serves the next accepted connection: round robin over n loops, of which the first
// also runs the accept loop. While connections come steadily (a connection per request),
// accepting and handing off take a fifth of that loop's time, and with an equal turn it was the
// one loop without time left: it then takes one turn for each other loop's three. Otherwise every
// loop takes its turn alike, since connections that stay are best spread evenly: the loops with
// the most set the latency.
class spread {
 public:
  // More new connections a second than this is steady accepting.
  static constexpr std::size_t steady_rate = 10000;
  static constexpr std::chrono::milliseconds window{100};
  static constexpr std::size_t others_turns = 3;

  explicit spread(std::size_t loops) : loops_(loops) {}

  std::size_t pick() {
    ++taken_;
    std::size_t others = loops_ - 1;
    std::size_t span = steady_ ? others_turns * others + 1 : loops_;
    std::size_t turn = next_ % span;
    next_ = (turn + 1) % span;
    if (!steady_) return turn;
    return turn == others_turns * others ? 0 : turn % others + 1;
  }

  // Judges the window that began at the last judgement, once it is at least `window` long.
  void tick(std::chrono::steady_clock::time_point now) {
    if (now - start_ < window) return;
    steady_ = static_cast<double>(taken_) > steady_rate * std::chrono::duration<double>(now - start_).count();
    start_ = now;
    taken_ = 0;
  }

  bool steady() const { return steady_; }

 private:
  std::size_t loops_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;  // in this window
  bool steady_ = false;
  std::chrono::steady_clock::time_point start_{};
};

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
    delay = delay == delay.zero() ? limits::accept_first_delay : std::min(delay * 2, limits::accept_max_delay);
    ops.log("http: Accept error: " + text + "; retrying in " + format_delay(delay));
    co_await ops.sleep(delay);
  }
}

}  // namespace http
