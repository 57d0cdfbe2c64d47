#include "server/core/sniff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "server/core/limits.hpp"
#include "server/core/rfc7230.hpp"

namespace http {
namespace {

// Binary control bytes: 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F. Tab, LF, FF, CR and ESC are text.
constexpr rfc7230::table binary_byte = rfc7230::make_table([](unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
});

}  // namespace

std::string_view sniff(std::string_view body) {
  std::string_view head = body.substr(0, limits::sniff_window);
  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (head.size() >= 36 && head[34] == 'L' && head[35] == 'P') return "application/vnd.ms-fontobject";
  // Eight bytes at a time: only bytes below 0x20 can be binary, and most words hold none. The
  // last word overlaps the one before it, so no byte is left for a loop of its own.
  auto low_bytes = [&](std::size_t at) {
    std::uint64_t x;
    std::memcpy(&x, head.data() + at, 8);
    return (x - 0x2020202020202020u) & ~x & 0x8080808080808080u;  // not 0: a byte below 0x20
  };
  auto binary_in = [&](std::size_t from, std::size_t to) {
    for (std::size_t j = from; j < to; ++j)
      if (binary_byte[static_cast<unsigned char>(head[j])]) return true;
    return false;
  };
  if (head.size() < 8) {
    if (binary_in(0, head.size())) return "application/octet-stream";
  } else if (head.size() <= 16) {
    // Most greetings: two words, overlapping, and one test for both.
    if ((low_bytes(0) | low_bytes(head.size() - 8)) != 0 && binary_in(0, head.size()))
      return "application/octet-stream";
  } else {
    // Most bodies have no byte below 0x20 at all: one pass without a test per word tells.
    std::uint64_t low = low_bytes(head.size() - 8);
    for (std::size_t i = 0; i + 8 < head.size(); i += 8) low |= low_bytes(i);
    if (low == 0) return "text/plain; charset=utf-8";
    for (std::size_t i = 0;; i += 8) {
      std::size_t at = std::min(i, head.size() - 8);
      if (low_bytes(at) != 0 && binary_in(at, at + 8)) return "application/octet-stream";
      if (at == head.size() - 8) break;
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
