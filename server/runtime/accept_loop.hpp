// The accept loop, over a seam, as a task of the event loop on the thread that serves.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Which loop serves the next accepted connection, of n loops of which the first also runs the
// accept loop. At an ordinary pace each takes its turn alike, since connections that stay are
// best spread evenly: the loops with the most set the latency. While connections come steadily
// (a connection per request), accepting and handing off take a good part of the first loop's
// time, a part that depends on the loop count and the load: each loop's share then follows the
// CPU time its thread left unused, moved each window towards the loops with time left, until none
// has more left than the others (with a fixed share, the loop that took too much was busy while
// another idled).
class spread {
 public:
  // More new connections a second than this is steady accepting.
  static constexpr std::size_t steady_rate = 10000;
  static constexpr std::chrono::milliseconds window{100};

  explicit spread(std::size_t loops)
      : share_(loops, 1.0 / static_cast<double>(loops)), credit_(loops, 0.0), used_(loops, 0.0) {}

  std::size_t pick() {
    ++taken_;
    std::size_t n = share_.size();
    if (!steady_) {
      std::size_t turn = next_;
      next_ = (next_ + 1) % n;
      return turn;
    }
    // Smooth weighted round robin: each loop's turns come spread out, in proportion to its share.
    std::size_t best = 0;
    for (std::size_t i = 0; i < n; ++i) {
      credit_[i] += share_[i];
      if (credit_[i] > credit_[best]) best = i;
    }
    credit_[best] -= 1.0;
    return best;
  }

  // Judges the window that began at the last judgement, once it is at least `window` long.
  // cpu(i) is the CPU time, in seconds, that loop i's thread has used so far; it is read once a
  // window.
  template <class Cpu>
  void tick(std::chrono::steady_clock::time_point now, Cpu&& cpu) {
    double span = std::chrono::duration<double>(now - start_).count();
    if (now - start_ < window) return;
    bool was = steady_;
    steady_ = static_cast<double>(taken_) > steady_rate * span;
    if (steady_ && !was) std::fill(credit_.begin(), credit_.end(), 0.0);
    start_ = now;
    taken_ = 0;
    std::size_t n = share_.size();
    if (n == 1 || !steady_) {
      read_ = false;
      return;
    }
    idle_.assign(n, 0.0);
    double busy = 0, mean = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double used = cpu(i);
      double f = (used - used_[i]) / span;
      used_[i] = used;
      busy += f;
      idle_[i] = std::clamp(1.0 - f, 0.0, 1.0);
      mean += idle_[i] / static_cast<double>(n);
    }
    // The first steady window only takes the readings the next one is measured from.
    bool measured = was && read_;
    read_ = true;
    if (!measured || busy <= 0) return;
    // A loop's busy time moves by about its share's change times the whole busy time: half of the
    // step that would even the idle times out, so that the shares settle rather than swing.
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      share_[i] = std::max(0.0, share_[i] + (idle_[i] - mean) / (2 * busy));
      sum += share_[i];
    }
    for (double& s : share_) s = sum > 0 ? s / sum : 1.0 / static_cast<double>(n);
  }

  bool steady() const { return steady_; }
  double share(std::size_t i) const { return share_[i]; }

 private:
  std::vector<double> share_;   // of the connections, while steady; sums to 1
  std::vector<double> credit_;  // the weighted round robin's
  std::vector<double> used_;    // each loop's CPU seconds at the last judgement
  std::vector<double> idle_;    // each loop's unused fraction of the window just judged
  bool read_ = false;           // used_ holds the last window's readings
  std::size_t next_ = 0;
  std::size_t taken_ = 0;  // in this window
  bool steady_ = false;
  std::chrono::steady_clock::time_point start_{};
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
};

template <accept_ops Ops>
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
