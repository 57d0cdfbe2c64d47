// Copying the small pieces of an answer: a head is a dozen pieces of a few dozen bytes each, and
// a call to memcpy or a std::string append per piece costs more than the copy.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "server/core/blocks.hpp"

namespace http::copy {

// Copies n bytes, from sizeof(Word) to twice that, by two moves that may overlap.
template <class Word>
[[gnu::always_inline]] inline void overlapping(char* p, const char* q, std::size_t n) {
  Word a, b;
  std::memcpy(&a, q, sizeof a);
  std::memcpy(&b, q + n - sizeof b, sizeof b);
  std::memcpy(p, &a, sizeof a);
  std::memcpy(p + n - sizeof b, &b, sizeof b);
}

// Copies s to p without a call and returns the end.
[[gnu::always_inline]] inline char* put(char* p, std::string_view s) {
  const char* q = s.data();
  const std::size_t n = s.size();
  struct wide {
    std::uint64_t lo, hi;
  };
  if (n >= 16) {
    if (n <= 32) overlapping<wide>(p, q, n);
    else std::memcpy(p, q, n);
  } else if (n >= 8) {
    overlapping<std::uint64_t>(p, q, n);
  } else if (n >= 4) {
    overlapping<std::uint32_t>(p, q, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = q[i];
  }
  return p + n;
}

// Writes v in decimal and returns the end, two digits at a time. The library's to_chars does the
// same, but is not always inlined, and then costs twice as much.
[[gnu::always_inline]] inline char* decimal(char* p, std::uint64_t v) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::size_t n = 1;
  for (std::uint64_t x = v; x >= 10; x /= 10) ++n;
  char* end = p + n;
  char* d = end;
  for (; v >= 100; v /= 100) std::memcpy(d -= 2, pairs + v % 100 * 2, 2);
  if (v >= 10) std::memcpy(p, pairs + v * 2, 2);
  else *p = static_cast<char>('0' + v);
  return end;
}

// Writes into storage that is known to be large enough, so no piece is checked.
class unchecked {
 public:
  explicit unchecked(char* p) : p_(p) {}
  [[gnu::always_inline]] unchecked& operator<<(std::string_view s) {
    p_ = put(p_, s);
    return *this;
  }
  void decimal(std::uint64_t v) { p_ = copy::decimal(p_, v); }
  char* end() const { return p_; }

 private:
  char* p_;
};

// Collects pieces on the stack and hands them to a buffer in few appends, for what has no bound
// worked out in advance.
class appender {
 public:
  explicit appender(buffer& out) : out_(out) {}
  ~appender() { flush(); }
  appender(const appender&) = delete;

  [[gnu::always_inline]] appender& operator<<(std::string_view s) {
    if (s.size() > sizeof buf_ - n_) {
      flush();
      if (s.size() > sizeof buf_) {
        out_.append(s);
        return *this;
      }
    }
    put(buf_ + n_, s);  // an empty piece may have no data at all: memcpy must not see it
    n_ += s.size();
    return *this;
  }
  // Digits go straight into the buffer, after room for the most of them.
  void decimal(std::uint64_t v) {
    if (sizeof buf_ - n_ < 20) flush();
    n_ = static_cast<std::size_t>(copy::decimal(buf_ + n_, v) - buf_);
  }
  void hex(std::uint64_t v) {  // lower-case, for chunk sizes
    if (sizeof buf_ - n_ < 16) flush();
    n_ = static_cast<std::size_t>(std::to_chars(buf_ + n_, buf_ + sizeof buf_, v, 16).ptr - buf_);
  }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  buffer& out_;
  std::size_t n_ = 0;
  char buf_[1024];
};

}  // namespace http::copy
