// A process-wide budget for the memory that connections hold beyond their fixed buffers: heads
// that outgrew the input buffer, and answers larger than the output buffer until the peer has
// taken them. Without it, patient peers that hold long heads or never read could take all of the
// machine's memory, since no connection is ever timed out.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace http {

// Blocks of this size and more are mapped by malloc, and so go back to the system when freed
// (the listener fixes malloc's threshold here, so that it does not rise after such a free).
inline constexpr std::size_t mapped_block = 128 * 1024;

// One who waits for room in the budget: queued in order and granted its bytes by whichever thread
// gives back enough. The grant raises `granted`, then the waiter's loop's `ready` flag; from then
// on the budget no longer touches the waiter, which its loop may free.
struct budget_waiter {
  std::size_t n = 0;
  std::atomic<bool>* ready = nullptr;
  budget_waiter* next = nullptr;
  std::atomic<bool> granted{false};
};

class memory_budget {
 public:
  explicit memory_budget(std::size_t limit) : limit_(limit) {}

  void set_limit(std::size_t limit) {
    limit_.store(limit);
    if (waiting_.load() != 0) grant();
  }
  // Takes n bytes if the budget has room for them and nobody waits for room: a head that comes
  // later does not go before those that wait, or one would wait for ever while others go by.
  bool try_take(std::size_t n) {
    if (waiting_.load() != 0) return false;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_.load(std::memory_order_relaxed)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Takes n bytes already spent: an answer is built whole before it can wait.
  void take(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  // With the waiters' count after it, in one order with wait()'s (both sequentially consistent):
  // either this sees the waiter, or the waiter sees the room.
  void give(std::size_t n) {
    used_.fetch_sub(n);
    if (waiting_.load() != 0) grant();
  }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Queues w for w.n bytes behind those already waiting; true if granted at once (then its loop's
  // flag is not raised).
  bool wait(budget_waiter& w) {
    std::lock_guard lock(mutex_);
    w.granted.store(false, std::memory_order_relaxed);
    w.next = nullptr;
    (last_ ? last_->next : first_) = &w;
    last_ = &w;
    waiting_.fetch_add(1);
    if (grant_locked(&w)) return true;
    return false;
  }
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  void grant() {
    std::lock_guard lock(mutex_);
    grant_locked(nullptr);
  }
  // Grants the first waiters their bytes while there is room, in order; true if `self` (the
  // caller of wait()) was among them. With nothing held the first gets its room whatever it asks:
  // a budget smaller than a long head's block would otherwise never read one.
  bool grant_locked(budget_waiter* self) {
    bool granted_self = false;
    while (first_) {
      budget_waiter* w = first_;
      std::size_t used = used_.load();
      if (used != 0 && used + w->n > limit_.load()) break;
      if (!used_.compare_exchange_weak(used, used + w->n)) continue;
      first_ = w->next;
      if (!first_) last_ = nullptr;
      waiting_.fetch_sub(1);
      std::atomic<bool>* ready = w->ready;
      w->granted.store(true, std::memory_order_release);
      if (w == self) granted_self = true;
      else if (ready) ready->store(true, std::memory_order_release);
    }
    return granted_self;
  }

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;
  budget_waiter* first_ = nullptr;  // the queue, in the order they came
  budget_waiter* last_ = nullptr;
};

}  // namespace http
