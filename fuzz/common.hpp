// Shared by the fuzz targets: a failed property stops the run with a message, and splits of an
// input that are the same from run to run for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A small deterministic generator (splitmix64), seeded from the input so that a crash replays.
struct rng {
  std::uint64_t s;
  explicit rng(std::string_view data) : s(0x9E3779B97F4A7C15u ^ data.size()) {
    for (unsigned char c : data) s = (s ^ c) * 0x100000001B3u;
  }
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

// Cut points for checking split-invariance: every one for short inputs, a sample for long ones.
inline std::vector<std::size_t> cuts(std::string_view data, std::size_t every_below) {
  std::vector<std::size_t> out;
  if (data.size() <= every_below) {
    for (std::size_t i = 0; i <= data.size(); ++i) out.push_back(i);
    return out;
  }
  rng r(data);
  out.push_back(0);
  out.push_back(data.size());
  for (int i = 0; i < 32; ++i) out.push_back(r.below(data.size() + 1));
  return out;
}

}  // namespace fuzz
