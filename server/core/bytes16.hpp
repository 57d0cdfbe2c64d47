// Sixteen bytes at a time: a GCC/Clang vector, so that the scans of heads and paths compile to
// the machine's own vector instructions without naming them. A comparison marks each lane with
// 0xFF where it holds, 0 where not.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace http {

using bytes16 = unsigned char __attribute__((vector_size(16)));

inline bytes16 load16(const char* p) {
  bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The marks (of whatever element type the compiler gives a comparison) as two words, the first
// lanes' first.
template <class Marks>
std::array<std::uint64_t, 2> halves(Marks marks) {
  std::array<std::uint64_t, 2> h;
  static_assert(sizeof marks == sizeof h);
  std::memcpy(h.data(), &marks, sizeof h);
  return h;
}

template <class Marks>
bool any_marked(Marks marks) {
  auto [lo, hi] = halves(marks);
  return (lo | hi) != 0;
}

// The first marked lane in one of the words halves() gives (which must not be 0).
inline std::size_t first_marked(std::uint64_t word) {
  return static_cast<std::size_t>(std::endian::native == std::endian::little ? std::countr_zero(word)
                                                                             : std::countl_zero(word)) / 8;
}

}  // namespace http
