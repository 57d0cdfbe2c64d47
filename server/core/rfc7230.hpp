// The grammar's character classes and the small helpers every part of the protocol shares: one
// home for each, so that the parser, the body decoder and the writer agree byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http::rfc7230 {

using table = std::array<bool, 256>;

constexpr table make_table(bool (*f)(unsigned char)) {
  table t{};
  for (int c = 0; c < 256; ++c) t[c] = f(static_cast<unsigned char>(c));
  return t;
}

inline unsigned char u(char c) { return static_cast<unsigned char>(c); }

constexpr bool alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~"
//       / DIGIT / ALPHA                                                    (RFC 7230 3.2.6)
inline constexpr table tchar = make_table([](unsigned char c) {
  return alpha(c) || digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
});

// HEXDIG = DIGIT / "A"-"F" / "a"-"f"                                        (RFC 5234 B.1)
inline constexpr table hexdig = make_table([](unsigned char c) {
  return digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
});

constexpr unsigned hexval(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20u) - 'a' + 10; }

// field-vchar / SP / HTAB, with obs-text allowed                          (RFC 7230 3.2)
// Also the bytes of chunk extensions and trailer values; CR and LF are handled before it.
inline constexpr table value_byte = make_table([](unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
});

inline constexpr std::array<unsigned char, 256> lower_table = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

inline char lower(char c) { return static_cast<char>(lower_table[u(c)]); }

// Field names and tokens compare case-insensitively (RFC 7230 3.2, 4).
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_table[u(a[i])] != lower_table[u(b[i])]) return false;
  return true;
}

// OWS = *( SP / HTAB )                                                     (RFC 7230 3.2.3)
inline std::string_view trim_ows(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Calls f(token) for each element of a comma-separated list, OWS trimmed, empty elements skipped.
//   #element => [ ( "," / element ) *( OWS "," [ OWS element ] ) ]          (RFC 7230 7)
template <class F>
void for_each_token(std::string_view list, F&& f) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view t = trim_ows(list.substr(0, comma));
    if (!t.empty()) f(t);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Whether a list carries token t.
inline bool has_token(std::string_view list, std::string_view t) {
  bool found = false;
  for_each_token(list, [&](std::string_view item) { found = found || iequals(item, t); });
  return found;
}

// Header names in canonical form: the first letter and every letter after a "-" upper-case,
// all others lower-case ("content-type" -> "Content-Type").
inline void canonical_name(std::string_view name, std::string& out) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
    upper = c == '-';
  }
}

// The largest chunk size or Content-Length taken: 2^63 - 1, so that sums never overflow.
inline constexpr std::uint64_t max_length = 0x7FFFFFFFFFFFFFFF;

}  // namespace http::rfc7230
