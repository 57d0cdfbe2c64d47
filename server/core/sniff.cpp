#include "server/core/sniff.hpp"

#include <cstddef>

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
  for (unsigned char c : head)
    if (binary_byte[c]) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace http
