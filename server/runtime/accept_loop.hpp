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
