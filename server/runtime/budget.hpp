// A process-wide budget for the memory that connections hold beyond their fixed buffers: heads
// that outgrew the input buffer, and answers larger than the output buffer until the peer has
// taken them. Without it, patient peers that hold long heads or never read could take all of the
// machine's memory, since no connection is ever timed out.
#pragma once

#include <atomic>
#include <cstddef>

namespace http {

// Blocks of this size and more are mapped by malloc, and so go back to the system when freed
// (the listener fixes malloc's threshold here, so that it does not rise after such a free).
inline constexpr std::size_t mapped_block = 128 * 1024;

class memory_budget {
 public:
  explicit memory_budget(std::size_t limit) : limit_(limit) {}

  void set_limit(std::size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // Takes n bytes if the budget has room for them.
  bool try_take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_.load(std::memory_order_relaxed)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Takes n bytes already spent: an answer is built whole before it can wait.
  void take(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace http
