// Character classes as 256-entry tables, built at compile time from a predicate.
#pragma once

#include <array>

namespace http::chars {

using table = std::array<bool, 256>;

constexpr table make_table(bool (*f)(unsigned char)) {
  table t{};
  for (int c = 0; c < 256; ++c) t[c] = f(static_cast<unsigned char>(c));
  return t;
}

}  // namespace http::chars
