// A per-loop pool of large per-connection objects, lent out and given back. Bounded, so that the
// memory of a burst goes back to the system afterwards.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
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

  T* take() {
    if (free_.empty()) return new T;
    T* p = free_.back();
    free_.pop_back();
    return p;
  }

  // Keeps at most `keep` free objects: for a loop that has gone quiet, whose connections are idle
  // and hold none (those a burst left here would otherwise stay until the next burst).
  void shrink(std::size_t keep) {
    while (free_.size() > keep) {
      delete free_.back();
      free_.pop_back();
      freed_since_trim.fetch_add(sizeof(T), std::memory_order_relaxed);
    }
  }

  void give_back(T* p) {
    p->recycle();
    if (free_.size() < keep_) {
      free_.push_back(p);
      return;
    }
    delete p;
    // After a burst, freed objects lie scattered through malloc's heaps, which give back only
    // what is free at their top: ask for the free pages in between too, every few MiB during
    // the burst (counted over every pool of the process, since a burst is spread over the
    // loops) and once more when a loop goes quiet (trim_freed()).
    if (freed_since_trim.fetch_add(sizeof(T), std::memory_order_relaxed) + sizeof(T) >= trim_after) {
      trim_freed();
    }
  }

 private:
  static constexpr std::size_t trim_after = 4u << 20;

  std::vector<T*> free_;
  std::size_t keep_;
};

}  // namespace http
