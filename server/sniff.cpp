#include "server/sniff.hpp"

#include <array>
#include <cstddef>

namespace http {
namespace {

// Binary control bytes: 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F. Tab, LF, FF, CR and ESC are text.
constexpr std::array<bool, 256> binary_byte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x00; c <= 0x08; ++c) t[c] = true;
  t[0x0B] = true;
  for (int c = 0x0E; c <= 0x1A; ++c) t[c] = true;
  for (int c = 0x1C; c <= 0x1F; ++c) t[c] = true;
  return t;
}();

constexpr std::size_t sniff_len = 512;

}  // namespace

std::string_view sniff(std::string_view body) {
  std::string_view head = body.substr(0, sniff_len);
  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (head.size() >= 36 && head[34] == 'L' && head[35] == 'P') return "application/vnd.ms-fontobject";
  for (unsigned char c : head)
    if (binary_byte[c]) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace http
