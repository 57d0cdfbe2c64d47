// Storage for long heads and large answers: blocks of one size, a few of which each thread keeps
// when they are freed. A burst of long heads or large answers would otherwise map, fault in, zero
// and unmap a megabyte for each (and every unmapping interrupts the CPUs of every loop), which
// was most of what such a burst cost and held up every other connection meanwhile.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "server/core/limits.hpp"

namespace http {

namespace blocks {

// A long head, or the answer to one (the path, once, and a head of a few hundred bytes).
inline constexpr std::size_t size = limits::head_read + 64 * 1024;
// Requests for this much and more, up to `size`, take a whole block; smaller ones are plain new.
inline constexpr std::size_t from = 64 * 1024;
// Blocks each thread keeps at most: a long head's, for the answer to it or the next head. The
// runtime keeps fewer under a tight memory limit (keep()), since kept blocks lie outside its
// budget.
inline constexpr std::size_t most_kept = 2;

inline bool takes_block(std::size_t n) { return n >= from && n <= size; }

char* take();
void give(char* p);
// Frees the blocks the calling thread keeps (a loop that has gone quiet after a burst).
void release_kept();
// How many each thread keeps from now on, at most most_kept.
void keep(std::size_t n);

// What storage of n bytes from the allocator below really holds.
inline std::size_t storage(std::size_t n) { return takes_block(n) ? size : n; }

template <class T>
struct allocator {
  static_assert(sizeof(T) == 1);
  using value_type = T;
  allocator() = default;
  template <class U>
  allocator(const allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    return takes_block(n) ? reinterpret_cast<T*>(take()) : std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (takes_block(n)) give(reinterpret_cast<char*>(p));
    else std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const allocator&, const allocator&) { return true; }
};

// A long head's storage, of `size` bytes.
struct deleter {
  void operator()(char* p) const noexcept { give(p); }
};
using block = std::unique_ptr<char[], deleter>;
inline block take_block() { return block(take()); }

}  // namespace blocks

// Bytes gathered for the wire: answers, and a large body passed on before its head.
using buffer = std::basic_string<char, std::char_traits<char>, blocks::allocator<char>>;

}  // namespace http
