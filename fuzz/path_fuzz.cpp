// Path cleaning and the escapings of a redirect over arbitrary bytes: cleaning agrees with a plain
// stack model of the rules and is idempotent, is_canonical says exactly whether cleaning changes a
// rooted path, and each escaping decodes back to what it escaped.
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "server/core/paths.hpp"

namespace {

// The rules written the obvious way: elements on a stack, "." dropped, ".." pops.
std::string model_clean(std::string_view p) {
  // An empty path cleans to the root, and this early return also keeps p.back() below from being
  // called on an empty string.
  if (p.empty()) return "/";
  std::vector<std::string_view> stack;
  std::size_t i = 0;
  // The bound is <= so that the empty element after a final slash is visited too; i = e + 1 then
  // passes p.size() and ends the loop. "/a/../b/" yields "", "a", "..", "b", "", which leaves only
  // "b" on the stack and gives "/b/".
  while (i <= p.size()) {
    std::size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = p.size();
    std::string_view elem = p.substr(i, e - i);
    if (elem == "..") {
      // A ".." with nothing left to pop is dropped, so "/../a" becomes "/a".
      if (!stack.empty()) stack.pop_back();
    } else if (!elem.empty() && elem != ".") {
      stack.push_back(elem);
    }
    i = e + 1;
  }
  std::string out;
  for (std::string_view s : stack) out.append("/").append(s);
  // This must come before the trailing slash is put back, or "/" would come out as "//".
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

// Returns -1 for a byte that is no hex digit; unescape checks for that before it combines the two
// values.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX; upper says which hex digits the escaping must have used.
std::string unescape(std::string_view s, bool upper) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string: "%4" at the end fails here, before s[i + 2] is read.
    fuzz::check(i + 2 < s.size(), "a cut escape");
    int h = hex(s[i + 1]), l = hex(s[i + 2]);
    fuzz::check(h >= 0 && l >= 0, "a bad escape");
    for (char c : {s[i + 1], s[i + 2]})
      fuzz::check(upper ? !(c >= 'a' && c <= 'f') : !(c >= 'A' && c <= 'F'), "escape digits in the wrong case");
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return out;
}

// The bytes escape_path may leave as they are. '%' is not among them because the caller treats it
// as the start of an escape.
bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string html_unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    fuzz::check(s[i] != '<' && s[i] != '>' && s[i] != '"' && s[i] != '\'', "a raw HTML special");
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    bool found = false;
    for (auto [e, c] : entities) {
      if (s.substr(i, e.size()) == e) {
        out.push_back(c);
        i += e.size();
        found = true;
        break;
      }
    }
    // An '&' that starts none of the entities has to stop the run here, since i has not moved and
    // the loop would otherwise never end.
    fuzz::check(found, "a raw &");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string p(reinterpret_cast<const char*>(bytes), size);

  std::string c = http::canonical_path(p);
  fuzz::check(c == model_clean(p), "cleaning disagrees with the model");
  fuzz::check(http::canonical_path(c) == c, "cleaning is not idempotent");
  fuzz::check(http::is_canonical(c), "a cleaned path is not canonical");
  // Only rooted input is compared, because cleaning always adds the leading slash: "a/b" becomes
  // "/a/b".
  if (!p.empty() && p[0] == '/') fuzz::check(http::is_canonical(p) == (c == p), "is_canonical disagrees with cleaning");

  // The raw input goes through as well as the cleaned path, so the escapings also meet unrooted
  // and empty strings.
  for (const std::string& s : {c, p}) {
    std::string e;
    http::escape_path(s, e);
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (e[i] == '%') {
        fuzz::check(i + 2 < e.size(), "a cut escape");
        i += 2;
      } else {
        fuzz::check(kept(static_cast<unsigned char>(e[i])), "a byte that should be escaped stands");
      }
    }
    fuzz::check(unescape(e, true) == s, "escaping does not decode back");

    std::string h;
    http::html_escape(s, h);
    fuzz::check(html_unescape(h) == s, "HTML escaping does not decode back");

    std::string n = http::escape_non_ascii(s);
    for (unsigned char b : n) fuzz::check(b < 0x80, "a raw high byte in a Location");
    std::size_t high = 0;
    for (unsigned char b : s) high += b >= 0x80;
    // Each high byte turns into three characters, two more than before: the bytes C3 A9 grow from
    // 2 to 6. With no high byte left, an exact length means that nothing else was expanded.
    fuzz::check(n.size() == s.size() + 2 * high, "a Location escapes more than the raw high bytes");
  }
  return 0;
}
