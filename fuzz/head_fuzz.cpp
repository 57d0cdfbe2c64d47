// The head scanner and parser over arbitrary bytes: the scanner finds the same end however the
// bytes arrive, the parser never reads outside the head it is given (an exact-size heap copy, so
// ASan sees any overrun), its views point into that head or the decoded path, and the early check
// of the request line agrees with the full parse.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common.hpp"
#include "server/core/head.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void scan_everywhere(std::string_view data, std::size_t len, std::size_t first) {
  for (std::size_t cut : fuzz::cuts(data, 256)) {
    http::head_scanner s;
    std::size_t got = s.scan(data.substr(0, cut));
    if (got == 0) got = s.scan(data);
    fuzz::check(got == len, "a split changes where the head ends");
    fuzz::check(s.first_line_end == first, "a split changes where the request line ends");
  }
  if (data.size() > 4096) return;
  http::head_scanner s;
  std::size_t got = 0;
  for (std::size_t n = 1; n <= data.size() && got == 0; ++n) got = s.scan(data.substr(0, n));
  fuzz::check(got == len, "byte by byte changes where the head ends");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);

  http::head_scanner whole;
  const std::size_t len = whole.scan(data);
  fuzz::check(whole.scan(data) == len, "a second scan changes the answer");
  if (len != 0) {
    fuzz::check(len <= data.size() && data[len - 1] == '\n', "the head does not end in LF");
    fuzz::check(whole.first_line_end < len, "the request line ends past the head");
  }
  scan_everywhere(data, len, whole.first_line_end);

  // The parser gets exactly the head, or everything when there is no complete head.
  std::size_t head_size = len ? len : size;
  std::unique_ptr<char[]> copy(new char[head_size ? head_size : 1]);
  if (head_size) std::memcpy(copy.get(), bytes, head_size);
  std::string_view head(copy.get(), head_size);

  http::request r;
  std::string path_buf;
  http::head_error e = http::parse_head(head, r, path_buf);
  if (len == 0) fuzz::check(e != http::head_error::none, "an incomplete head was accepted");
  fuzz::check(e != http::head_error::too_large, "the parser decided the head limit");

  if (e == http::head_error::none) {
    for (std::string_view v : {r.method, r.target, r.query, r.scheme, r.userinfo, r.authority_host, r.host, r.fields})
      fuzz::check(inside(v, head), "a view points outside the head");
    fuzz::check(inside(r.path, head) || inside(r.path, path_buf), "the path points outside head and buffer");
    fuzz::check(is_token(r.method), "the method is not a token");
    fuzz::check(r.body != http::body_kind::length || r.content_length > 0, "a declared length of 0 is a body");
    fuzz::check(r.body != http::body_kind::chunked || r.content_length == 0, "chunked with a length");
    r.for_each_field([](std::string_view name, std::string_view) {
      fuzz::check(is_token(name), "an accepted field name is not a token");
    });
    (void)r.field("content-length");
  }

  // The connection answers a broken request line before the head is complete; that answer must
  // be the one the whole head gets.
  if (len != 0) {
    http::request early;
    std::string early_buf;
    http::head_error e1 = http::parse_request_line(whole.request_line(head), early, early_buf);
    if (e1 != http::head_error::none) fuzz::check(e1 == e, "the early check and the full parse disagree");
    if (e == http::head_error::none) {
      fuzz::check(e1 == http::head_error::none, "the early check refuses an accepted head");
      fuzz::check(early.method == r.method && early.target == r.target && early.path == r.path &&
                      early.query == r.query,
                  "the early check reads the line differently");
    }
  }

  // The one-pass reader over everything that came ends the head where the scanner does, with the
  // parser's verdict, or says it is incomplete with the early check's answer.
  {
    http::request one;
    std::string one_buf;
    http::head_error e1 = http::head_error::too_large;
    fuzz::check(http::read_head(data, one, one_buf, e1) == len, "the one-pass reader ends the head elsewhere");
    http::head_error want = e;
    if (len == 0) {
      http::request early;
      want = whole.first_line_end == std::string_view::npos
                 ? http::head_error::none
                 : http::parse_request_line(whole.request_line(data), early, one_buf);
    }
    fuzz::check(e1 == want, "the one-pass reader judges the head otherwise");
  }

  // A record reused for the next head keeps nothing of this one.
  http::request again = r;
  fuzz::check(http::parse_head(head, again, path_buf) == e, "parsing twice gives another answer");
  return 0;
}
