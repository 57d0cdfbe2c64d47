// The head reader over arbitrary bytes. Every look gets an exact-size heap copy of what has come
// (so ASan sees a read past it) at a new address (the bytes move between looks, as a connection's
// do). Whatever the bytes:
//  - the verdict is the same however receives cut them: at every cut, byte by byte;
//  - before the end, a look says "incomplete", or gives a broken request line the answer the whole
//    head gets;
//  - a complete head ends in LF, is read the same from exactly its bytes (nothing past it is
//    read), and its record's views point into it or into the decoded path;
//  - the read limit refuses only a head that has not ended.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common.hpp"
#include "server/core/head.hpp"
#include "server/core/limits.hpp"

namespace {

using http::head_status;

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

struct verdict {
  head_status status = head_status::incomplete;
  http::head_error error = http::head_error::none;
  std::size_t taken = 0;  // bytes the reader took, over all looks
  bool operator==(const verdict&) const = default;
};

// A stream handed to one reader in pieces, each look on a fresh copy of what has come and has not
// been taken.
struct peer {
  explicit peer(std::string_view s) : stream(s) {}
  std::string_view stream;
  std::size_t came = 0;
  std::unique_ptr<char[]> held;  // the last look's bytes; the record points into them
  std::string_view view;
  http::head_reader reader;
  http::request r;
  std::string path_buf;
  verdict v;

  // n more bytes come, counted as `counts` received bytes.
  const verdict& more(std::size_t n, std::size_t counts) {
    came += n;
    const std::size_t size = came - v.taken;
    held.reset(new char[size ? size : 1]);
    if (size) std::memcpy(held.get(), stream.data() + v.taken, size);
    view = std::string_view(held.get(), size);
    std::string_view rest = view;
    v.status = reader.read(rest, counts, r, path_buf);
    v.error = reader.error();
    v.taken += size - rest.size();
    return v;
  }
  const verdict& more(std::size_t n) { return more(n, n); }
};

// Where the request line ends (its LF) after any empty lines before it; npos if it has not.
std::size_t request_line_end(std::string_view s) {
  std::size_t i = 0;
  while (s.substr(i).starts_with("\n") || s.substr(i).starts_with("\r\n")) i += s[i] == '\n' ? 1 : 2;
  return s.find('\n', i);
}

void check_record(const peer& p) {
  const http::request& r = p.r;
  for (std::string_view v : {r.method, r.target, r.query, r.scheme, r.userinfo, r.authority_host, r.host, r.fields})
    fuzz::check(inside(v, p.view), "a view points outside the head");
  fuzz::check(inside(r.path, p.view) || inside(r.path, p.path_buf), "the path points outside head and buffer");
  fuzz::check(is_token(r.method), "the method is not a token");
  fuzz::check(r.body != http::body_kind::length || r.content_length > 0, "a declared length of 0 is a body");
  fuzz::check(r.body != http::body_kind::chunked || r.content_length == 0, "chunked with a length");
  r.for_each_field([](std::string_view name, std::string_view) {
    fuzz::check(is_token(name), "an accepted field name is not a token");
  });
  (void)r.field("content-length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  peer whole(data);
  const verdict w = whole.more(size);
  fuzz::check(w.error != http::head_error::too_large, "a short head reached the read limit");
  fuzz::check((w.status == head_status::failed) == (w.error != http::head_error::none),
              "a failure without its error, or an error without the failure");
  fuzz::check(w.taken <= size, "the reader took more than came");
  if (w.status == head_status::complete) {
    fuzz::check(data[w.taken - 1] == '\n', "the head does not end in LF");
    check_record(whole);

    // From exactly its bytes, and into a record that holds the last request's views.
    peer exact(data.substr(0, w.taken));
    exact.r = whole.r;
    fuzz::check(exact.more(w.taken) == w, "the bytes after the head change its verdict");
    check_record(exact);
  }

  // However receives cut it. A look before the end says "incomplete", or gives a broken request
  // line the whole head's answer.
  const std::size_t line_end = request_line_end(data);
  auto cuts = fuzz::cuts(data, 256);
  if (line_end != std::string_view::npos) cuts.push_back(line_end + 1);
  for (std::size_t cut : cuts) {
    peer p(data);
    verdict first = p.more(cut);
    if (first.status == head_status::incomplete) {
      p.more(size - cut);
    } else {
      fuzz::check(first.error == w.error, "an early answer is not the whole head's");
      if (first.status == head_status::complete) fuzz::check(first == w, "a cut changes the head");
    }
    fuzz::check(p.v.status == w.status && p.v.error == w.error, "a cut changes the verdict");
    if (w.status == head_status::complete) fuzz::check(p.v.taken == w.taken, "a cut changes where the head ends");
  }
  if (size <= 2048) {
    peer p(data);
    for (std::size_t n = 0; n < size && p.v.status == head_status::incomplete; ++n) p.more(1);
    fuzz::check(p.v.status == w.status && p.v.error == w.error, "byte by byte changes the verdict");
    if (w.status == head_status::complete) fuzz::check(p.v.taken == w.taken, "byte by byte changes where the head ends");
  }

  // The read limit, reached by what came: only a head that has not ended is refused.
  peer limited(data);
  const verdict l = limited.more(size, http::limits::head_read);
  if (w.status == head_status::incomplete) {
    fuzz::check(l.status == head_status::failed && l.error == http::head_error::too_large, "the limit is not kept");
  } else {
    fuzz::check(l == w, "the limit changes a head that has ended");
  }
  return 0;
}
