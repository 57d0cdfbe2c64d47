// A per-loop pool of large per-connection objects, lent out and given back. It keeps what a busy
// loop keeps lending, and lets go of what stayed unused, so that the memory of a burst goes back
// to the system afterwards.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace http {

// Bytes that pools have freed since malloc was last asked to give free pages back.
inline std::atomic<std::size_t> freed_since_trim{0};

// Asks malloc for the free pages in its heaps, if pools have freed anything since it last did:
// for a loop that has gone quiet after a burst.
inline void trim_freed() {
  if (freed_since_trim.exchange(0, std::memory_order_relaxed) > 0) malloc_trim(0);
}

// T::recycle() readies a returned object for its next borrower. Borrowers hold a plain pointer and
// give it back themselves: the pool's address would double what each holds, and an idle
// connection's frame holds one.
template <class T>
class pool {
 public:
  explicit pool(std::size_t keep) : keep_(keep) { free_.reserve(keep); }
  pool(const pool&) = delete;
  ~pool() {
    for (T* p : free_) delete p;
  }

  // How many free objects outlast a period unused from now on: the runtime sizes it from the
  // memory the process may use (runtime/memory.hpp).
  void keep(std::size_t n) { keep_ = n; }

  T* take() {
    if (free_.empty()) return new T;
    T* p = free_.back();
    free_.pop_back();
    unused_ = std::min(unused_, free_.size());
    return p;
  }

  // Free objects it holds, lent to nobody.
  std::size_t available() const { return free_.size(); }

  // Keeps at most `keep` free objects: for a loop that has gone quiet, whose connections are idle
  // and hold none (those a burst left here would otherwise stay until the next burst).
  void shrink(std::size_t keep) {
    while (free_.size() > keep) release_one();
    unused_ = free_.size();
    if (freed_elsewhere_ > 0) freed_since_trim.fetch_add(std::exchange(freed_elsewhere_, 0), std::memory_order_relaxed);
  }

  // Memory the borrowers freed that lies scattered like the pool's own objects would: counted
  // toward malloc's next trim when the loop goes quiet (shrink()).
  void freed_elsewhere(std::size_t n) { freed_elsewhere_ += n; }

  // Kept for the next borrower, however many are out: a loop whose connections wait on their
  // sends (io_uring) holds one per connection in flight, thousands under load, and freeing and
  // allocating each of those would be a good part of its work. What stayed unused for a whole period
  // goes, every period: after a burst that is all the burst left, even if the loop never goes
  // quiet.
  void give_back(T* p) {
    p->recycle();
    free_.push_back(p);
    if (++returns_ % check_every == 0) settle();
  }

 private:
  static constexpr std::size_t trim_after = 4u << 20;
  // A clock read per 16 returns: cheap, and soon after a burst even under a trickle of requests.
  static constexpr std::uint32_t check_every = 16;
  static constexpr std::chrono::seconds period{1};

  void settle() {
    auto now = std::chrono::steady_clock::now();
    if (now - since_ < period) return;
    since_ = now;
    std::size_t drop = unused_ > keep_ ? unused_ - keep_ : 0;
    for (; drop > 0 && !free_.empty(); --drop) release_one();
    unused_ = free_.size();
  }

  void release_one() {
    delete free_.back();
    free_.pop_back();
    // Freed objects lie scattered through malloc's heaps, which give back only what is free at
    // their top: ask for the free pages in between too, every few MiB (counted over every pool
    // of the process, since a burst is spread over the loops) and once more when a loop goes
    // quiet (trim_freed()).
    if (freed_since_trim.fetch_add(sizeof(T), std::memory_order_relaxed) + sizeof(T) >= trim_after) trim_freed();
  }

  std::vector<T*> free_;
  std::size_t keep_;
  std::size_t unused_ = 0;  // the fewest free objects since the period began: none of them was needed
  std::uint32_t returns_ = 0;
  std::size_t freed_elsewhere_ = 0;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace http
