// The accept loop, over a seam, as a task of the event loop on the thread that serves.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "server/core/limits.hpp"
#include "server/runtime/io.hpp"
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

// Whether connections come steadily: more than steady_rate a second, judged over windows of at
// least `window`. At an ordinary pace the first loop accepts and gives each loop its turn alike,
// since connections that stay are best spread evenly: the loops with the most set the latency.
// While they come steadily (a connection per request) every loop accepts for itself instead (see
// listener.cpp), so that each takes as many as it has time for, and none waits for another to
// hand it its sockets.
class pace {
 public:
  static constexpr std::size_t steady_rate = 10000;
  static constexpr std::chrono::milliseconds window{100};

  // Connections accepted.
  void count(std::size_t n = 1) { taken_ += n; }

  // Judges the window that began at the last judgement, once it is at least `window` long, from
  // the connections counted in it.
  void tick(std::chrono::steady_clock::time_point now) {
    if (now - start_ < window) return;
    double span = std::chrono::duration<double>(now - start_).count();
    steady_ = static_cast<double>(taken_) > steady_rate * span;
    start_ = now;
    taken_ = 0;
  }

  bool steady() const { return steady_; }

 private:
  std::size_t taken_ = 0;  // in this window
  bool steady_ = false;
  std::chrono::steady_clock::time_point start_{};
};

// The accept back-off, one sequence for the process however many loops accept: 5 ms doubling to
// 1 s, reset by a connection accepted, one log line per step. A loop that fails while another's
// step is in force waits out the rest of it silently: the same shortage, already logged.
class accept_backoff {
 public:
  struct step {
    std::chrono::milliseconds delay;
    bool log;  // a new step of the sequence, not the rest of another loop's
  };
  // The failed accept of the loop `who`.
  step failed(const void* who) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (active_.load(std::memory_order_relaxed) && who != owner_ && now < until_) return {rest(now), false};
    delay_ = delay_ == delay_.zero() ? limits::accept_first_delay : std::min(delay_ * 2, limits::accept_max_delay);
    until_ = now + delay_;
    owner_ = who;
    active_.store(true, std::memory_order_relaxed);
    return {delay_, true};
  }
  void succeeded() {
    if (!active_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    delay_ = delay_.zero();
    owner_ = nullptr;
    active_.store(false, std::memory_order_relaxed);
  }
  // What is left of a step that another loop's failure began: zero when none is in force.
  std::chrono::milliseconds left(const void* who) {
    if (!active_.load(std::memory_order_relaxed)) return {};
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (!active_.load(std::memory_order_relaxed) || who == owner_ || now >= until_) return {};
    return rest(now);
  }

 private:
  std::chrono::milliseconds rest(std::chrono::steady_clock::time_point now) const {
    return std::chrono::ceil<std::chrono::milliseconds>(until_ - now);
  }
  std::mutex mutex_;
  std::atomic<bool> active_{false};
  std::chrono::milliseconds delay_{0};
  std::chrono::steady_clock::time_point until_{};
  const void* owner_ = nullptr;
};

// What the accept loop needs of its backend: both loops' hand-off, and the test's fake.
template <class Ops>
concept accept_ops = requires(Ops& ops, int& err, int fd, std::chrono::milliseconds d, std::string text) {
  // A descriptor, or -1 with the error number in err.
  { ops.accept(err) } -> std::same_as<int>;
  // Starts serving fd.
  ops.take(fd);
  // Resumes once the listening socket is readable.
  { ops.wait() } -> awaitable_of<void>;
  // Comes before any wait or sleep: hand-offs are flushed there.
  ops.idle();
  { ops.sleep(d) } -> awaitable_of<void>;
  ops.log(std::string_view(text));
  // Receives the failure that ends accepting.
  ops.end(std::move(text));
  // The process's back-off, shared by every loop that accepts.
  { ops.backoff() } -> std::same_as<accept_backoff&>;
};

template <accept_ops Ops>
task accept_loop(Ops& ops, std::string_view name) {
  accept_backoff& backoff = ops.backoff();
  for (;;) {
    if (auto left = backoff.left(&ops); left > left.zero()) {
      ops.idle();
      co_await ops.sleep(left);
      continue;
    }
    int err = 0;
    int fd = ops.accept(err);
    if (fd >= 0) {
      backoff.succeeded();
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
    accept_backoff::step step = backoff.failed(&ops);
    if (step.log) ops.log("http: Accept error: " + text + "; retrying in " + format_delay(step.delay));
    co_await ops.sleep(step.delay);
  }
}

}  // namespace http
