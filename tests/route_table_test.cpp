#include "server/http/route_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "greet.hpp"
#include "server/core/paths.hpp"
#include "server/core/response.hpp"
#include "support/alloc_counter.hpp"
#include "support/script_io.hpp"

namespace {

using http::request;
using http::response_writer;
using http::route_table;


// An origin-form or asterisk request; the query is taken from the raw target.
request req(std::string_view method, std::string_view target, std::string_view path, int major = 1,
            int minor = 1) {
  request r;
  r.method = method;
  r.target = target;
  r.path = path;
  r.major = major;
  r.minor = minor;
  // A '?' with nothing after it still counts as a query: "//x?" gives has_query true and an empty
  // query, while "//x" leaves has_query false. The redirect rows rely on that difference to keep
  // or omit the '?'.
  if (std::size_t q = target.find('?'); q != std::string_view::npos && target != "*") {
    r.has_query = true;
    r.query = target.substr(q + 1);
  }
  return r;
}

// The first answer to the request line of r (with a Host on HTTP/1.1) and `rest`, sent through
// the connection task over the scripted peer to the table.
std::string answer(route_table& t, const request& r, const std::string& rest = "\r\n") {
  testing_support::script s;
  // Only the method, target and version of r go on the wire. The handler below gets q, which the
  // connection parsed from this text, so the path and query that req() filled in have no effect
  // here. The default `rest` is the blank line that ends the headers; a caller that passes its own
  // must include that line.
  s.input = std::string(r.method) + " " + std::string(r.target) + " HTTP/" + std::to_string(r.major) + "." +
            std::to_string(r.minor) + "\r\n" + (r.major == 1 && r.minor == 1 ? "Host: x\r\n" : "") + rest;
  http::handler h = [&](response_writer& w, const request& q) { t.dispatch(w, q); };
  testing_support::run(s, h);
  std::vector<testing_support::answer> got;
  // One request is sent, so only answer 0 can be the answer to a HEAD. The reader has to be told,
  // because the bytes of an answer do not show which method asked for it.
  testing_support::read_answers(s.output, [&](std::size_t i) { return i == 0 && r.method == "HEAD"; }, got);
  // If no answer could be read, the raw output is returned, so a failed comparison prints what the
  // connection really sent.
  return got.empty() ? s.output : got[0].raw;
}

// --- canonical paths -------------------------------------------------------------------------

struct path_row {
  // These own their bytes with an explicit length, so the row with an embedded NUL keeps all of
  // them: 7 bytes in, 6 out. Building it from a plain literal would stop at the NUL and test "/a"
  // instead.
  std::string in, out;
  const char* why;
};

const std::vector<path_row>& path_rows() {
  static const std::vector<path_row> rows = {
      {"/a//b", "/a/b", "run of slashes"},
      {"/a/./b/", "/a/b/", "dot removed, trailing slash kept"},
      {"/a/b/../c", "/a/c", "dot-dot takes the element before it"},
      {"/../x", "/x", "dot-dot at the root"},
      {"/a/..", "/", "back to the root"},
      {"/.", "/", "dot at the root"},
      {"/docs/", "/docs/", "canonical subtree path"},
      {"/docs/.", "/docs", "a trailing dot is not a trailing slash"},
      {"", "/", "empty"},
      {"a", "/a", "unrooted"},
      {"a/", "/a/", "unrooted, trailing slash"},
      {".", "/", "unrooted dot"},
      {"..", "/", "unrooted dot-dot"},
      {"/", "/", "the root"},
      {"//", "/", "the root twice"},
      {"///a", "/a", "leading run"},
      {"/a/b//", "/a/b/", "trailing run becomes one slash"},
      {"/..", "/", "dot-dot alone"},
      {"/../..", "/", "dot-dots past the root"},
      {"/a/b/../../..", "/", "more dot-dots than elements"},
      {"/a/../../b", "/b", "past the root, then down"},
      {"/a/b/..", "/a", "trailing dot-dot"},
      {"/a/b/../", "/a/", "trailing dot-dot and slash"},
      {"/./", "/", "slash stays single at the root"},
      {"/a/./", "/a/", "dot before a trailing slash"},
      {"/.../", "/.../", "three dots are a name"},
      {"/..a", "/..a", "a name that begins with dots"},
      {"..a", "/..a", "the same, unrooted"},
      {"/a./.b", "/a./.b", "dots inside names"},
      {"/x/../y", "/y", "what CONNECT would not clean"},
      {"/a?b//c", "/a?b/c", "a decoded '?' is an ordinary byte"},
      {std::string("/a\0b//c", 7), std::string("/a\0b/c", 6), "NUL is an ordinary byte"},
      {"/docs", "/docs", "canonical"},
      {"/a/b/c/", "/a/b/c/", "canonical"},
  };
  return rows;
}

TEST(canonical_path, table) {
  for (const path_row& r : path_rows()) EXPECT_EQ(http::canonical_path(r.in), r.out) << r.why << ": " << r.in;
}

TEST(canonical_path, is_canonical_agrees) {
  // Each row is used twice. The input must be called canonical exactly when cleaning leaves it
  // unchanged, so "/docs/" is and "/docs/." is not, since it becomes "/docs". The expected output
  // must be canonical in every row.
  for (const path_row& r : path_rows()) {
    EXPECT_EQ(http::is_canonical(r.in), http::canonical_path(r.in) == r.in) << r.in;
    EXPECT_TRUE(http::is_canonical(r.out)) << "cleaning is idempotent: " << r.out;
  }
}

// Long paths are checked many bytes at a time: a fault must be seen wherever it sits, at a block's
// edge, in the overlapping last block, or at the very end.
TEST(canonical_path, is_canonical_sees_a_fault_at_every_offset) {
  for (std::string_view fault : {"//", "/./", "/../", "/.", "/.."}) {
    for (std::size_t len = 1; len <= 40; ++len) {
      // The bound lets the fault run one byte past len, so it also lands at the very end. With len
      // 3 and "/./" at 1, two bytes are replaced by three and the path becomes "//./", 4 bytes
      // long. At len 1 no fault fits and the loop body is skipped.
      for (std::size_t at = 1; at + fault.size() <= len + 1; ++at) {
        std::string path(len, 'a');
        path[0] = '/';
        path.replace(at, std::min(fault.size(), len - at), fault);
        path.resize(std::max(len, at + fault.size()));
        // The expected value is computed, not fixed at false, because an inserted piece is not
        // always a fault: "/." followed by 'a' only begins a name such as ".aaa", and that path
        // may well be canonical.
        EXPECT_EQ(http::is_canonical(path), http::canonical_path(path) == path) << path;
      }
      std::string clean = "/" + std::string(len, 'a');
      // Puts a dot or a slash at every fifth byte: dots at 4, 14, 24 and slashes at 9, 19, 29, as
      // in "/aaa.aaaa/aaaa.aaaa/". They never touch, so each dot sits inside a name and each slash
      // stands alone. This catches a block check that reports a fault merely because it saw these
      // bytes.
      for (std::size_t i = 4; i < clean.size(); i += 5) clean[i] = i % 2 ? '/' : '.';
      EXPECT_EQ(http::is_canonical(clean), http::canonical_path(clean) == clean) << clean;
    }
  }
}

// --- redirect targets ------------------------------------------------------------------------

TEST(redirect, target) {
  // `canonical` is handed to redirect_target as given, so a row can test escaping on a path that
  // needs no cleaning. `target` is what that call returns, and `location` is the same text after
  // escape_non_ascii.
  struct row {
    request r;
    std::string_view canonical, target, location;
    const char* why;
  };
  // The target passed to req() is empty, so these requests have no query. What makes them absolute
  // form is the scheme and authority set here, and redirect_target must then put both in front of
  // the path.
  auto absolute = [](std::string_view host, std::string_view path, std::string_view userinfo = {},
                     bool has_userinfo = false) {
    request r = req("GET", "", path);
    r.scheme = "http";
    r.authority_host = host;
    r.userinfo = userinfo;
    r.has_userinfo = has_userinfo;
    return r;
  };
  request raw_query = req("GET", "/a//b?q=caf\xc3\xa9", "/a//b");
  const row rows[] = {
      {req("GET", "/a/../b?x=1&y=2", "/a/../b"), "/b", "/b?x=1&y=2", "/b?x=1&y=2", "query as received"},
      {req("GET", "//x?", "//x"), "/x", "/x?", "/x?", "an empty query keeps its '?'"},
      {req("GET", "//x", "//x"), "/x", "/x", "/x", "no query, no '?'"},
      {req("GET", "/a%3Fb//c", "/a?b//c"), "/a?b/c", "/a%3Fb/c", "/a%3Fb/c", "a decoded '?' is escaped again"},
      {req("GET", "", "/a b"), "/a b", "/a%20b", "/a%20b", "space"},
      {req("GET", "", "/-._~$&+,:;=@"), "/-._~$&+,:;=@", "/-._~$&+,:;=@", "/-._~$&+,:;=@", "bytes that stand"},
      {req("GET", "", "/#%[]!'\"<>\\"), "/#%[]!'\"<>\\", "/%23%25%5B%5D%21%27%22%3C%3E%5C", "/%23%25%5B%5D%21%27%22%3C%3E%5C",
       "bytes that are escaped, upper-case"},
      {req("GET", "", "/caf\xc3\xa9"), "/caf\xc3\xa9", "/caf%C3%A9", "/caf%C3%A9", "raw path bytes are escaped, upper-case"},
      {raw_query, "/a/b", "/a/b?q=caf\xc3\xa9", "/a/b?q=caf%c3%a9", "raw query bytes: lower-case in Location only"},
      {absolute("example.com", ""), "/", "http://example.com/", "http://example.com/", "absolute form without a path"},
      {absolute("example.com:8080", "/a//b"), "/a/b", "http://example.com:8080/a/b", "http://example.com:8080/a/b",
       "absolute form keeps the port"},
      {absolute("h", "/./", "u:p", true), "/", "http://u:p@h/", "http://u:p@h/", "absolute form with userinfo"},
  };
  for (const row& r : rows) {
    // Two stages, checked apart because their results are used apart: the dispatch rows show the
    // first in the html link and the second in the Location header. Path bytes are already %XX
    // after the first stage, so in these rows the second changes only raw query bytes, for example
    // \xc3\xa9 to %c3%a9.
    std::string t = http::redirect_target(r.r, r.canonical);
    EXPECT_EQ(t, r.target) << r.why;
    EXPECT_EQ(http::escape_non_ascii(t), r.location) << r.why;
  }
}

TEST(redirect, html_escape) {
  struct row {
    std::string_view in, out;
  };
  const row rows[] = {
      {"/b?x=1&y=2", "/b?x=1&amp;y=2"},
      {"<>\"'&", "&lt;&gt;&#34;&#39;&amp;"},
      {"&amp;", "&amp;amp;"},  // escaping is not idempotent, and must not try to be
      {"/plain", "/plain"},
      {"", ""},
  };
  for (const row& r : rows) {
    std::string out = "x";  // appends
    http::html_escape(r.in, out);
    // Skips the 'x' that was there before the call. For the empty input, out is still just "x" and
    // the rest is an empty view.
    EXPECT_EQ(std::string_view(out).substr(1), r.out);
    EXPECT_EQ(out[0], 'x');
  }
}

// --- dispatch --------------------------------------------------------------------------------

class dispatch : public ::testing::Test {
 protected:
  // "/" matches every rooted path, so in tests that use this table a 404 means the request had no
  // path to look up, as with CONNECT to an authority.
  void SetUp() override { table.handle("/", greet); }
  route_table table;
};

TEST_F(dispatch, fixed_answers) {
  // Answers are compared byte for byte, including header order and the Date, so the scripted run
  // must give the same date each time. In redirects with a body, Content-Length is 35 plus the
  // length of the html-escaped link: "/x" gives 37, and "/b?x=1&amp;y=2", 14 bytes, gives 49.
  struct row {
    request r;
    std::string_view want;
    const char* why;
  };
  const row rows[] = {
      {req("GET", "/a/../b?x=1&y=2", "/a/../b"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b?x=1&y=2\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 49\r\n\r\n"
       "<a href=\"/b?x=1&amp;y=2\">Moved Permanently</a>.\n\n",
       "GET redirect: html body with the link escaped"},
      {req("POST", "//upload", "//upload"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /upload\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 0\r\n\r\n",
       "other methods: no type, no body"},
      {req("HEAD", "/./", "/./"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\n\r\n",
       "HEAD: the type, no body, no length"},
      {req("GET", "/a%3Fb//c", "/a?b//c"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a%3Fb/c\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 43\r\n\r\n"
       "<a href=\"/a%3Fb/c\">Moved Permanently</a>.\n\n",
       "an escaped '?' stays escaped"},
      {req("GET", "/a//b?q=\xe9", "/a//b"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a/b?q=%e9\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 43\r\n\r\n"
       "<a href=\"/a/b?q=\xe9\">Moved Permanently</a>.\n\n",
       "a raw query byte: %xx in Location, raw in the link"},
      {req("GET", "/%2e%2e/x", "/../x", 1, 0),
       "HTTP/1.0 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /x\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 37\r\n\r\n"
       "<a href=\"/x\">Moved Permanently</a>.\n\n",
       "the decoded path is what is cleaned"},
      {req("OPTIONS", "*", ""),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Mon, 21 Dec 2026 09:36:15 GMT\r\n\r\n",
       "server-wide options"},
      {req("GET", "*", ""),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 0\r\n\r\n",
       "asterisk with another method"},
      {req("GET", "*", "", 1, 0),
       "HTTP/1.0 400 Bad Request\r\nDate: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0: no Connection header of the handler's"},
      {req("PRI", "*", "", 2, 0),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 0\r\n\r\n",
       "the HTTP/2 preface"},
      {req("CONNECT", "example.com:443", ""),
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 19\r\n\r\n404 page not found\n",
       "CONNECT to an authority matches nothing"},
      {req("CONNECT", "/x/../y", "/x/../y"),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 12\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nhello/x/../y",
       "CONNECT with a path: looked up unchanged"},
      {req("GET", "/docs/", "/docs/"),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 11\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nhello/docs/",
       "canonical: the greeting"},
      {req("OPTIONS", "/x", "/x"),
       "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 7\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nhello/x",
       "OPTIONS on a path is an ordinary request"},
  };
  for (const row& r : rows) EXPECT_EQ(answer(table, r.r), r.want) << r.why;
}

TEST_F(dispatch, options_drops_a_declared_body_up_to_its_limit) {
  // The connection reads limit + 1 bytes to tell a body that fits from one that runs past it.
  struct row {
    std::string rest;
    bool keeps;
    const char* why;
  } rows[] = {
      {"Content-Length: 4096\r\n\r\n" + std::string(4096, 'x'), true, "a body at the limit is dropped"},
      {"Content-Length: 4097\r\n\r\n" + std::string(4097, 'x'), false, "one byte past it closes"},
      {"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, "a chunked body too"},
  };
  for (const row& r : rows) {
    testing_support::script s;
    // The pipelined GET is the probe. It is answered only if the connection stays open and the
    // OPTIONS body was consumed exactly; leftover body bytes would be read as the start of the
    // next request.
    s.input = "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + r.rest + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    http::handler h = [&](response_writer& w, const request& q) { table.dispatch(w, q); };
    testing_support::run(s, h);
    std::vector<testing_support::answer> got;
    ASSERT_EQ(testing_support::read_answers(s.output, got), "") << r.why;
    ASSERT_FALSE(got.empty()) << r.why;
    // The OPTIONS request itself gets 200 in every row. A body past the limit costs the
    // connection, not the answer.
    EXPECT_EQ(got[0].status, 200) << r.why;
    EXPECT_EQ(got.size(), r.keeps ? 2u : 1u) << r.why;
    EXPECT_EQ(s.pauses, r.keeps ? 0 : 1) << r.why << ": a body past the limit closes with the pause";
  }
}

TEST_F(dispatch, canonical_path_allocates_nothing) {
  if (!testing_support::allocations_counted) GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
  route_table t;
  t.handle("/", [](response_writer&, const request&) {});
  t.handle("/api/", [](response_writer&, const request&) {});
  request r = req("GET", "/docs/index.html", "/docs/index.html");
  auto w = std::make_unique<http::response>();
  w->begin(r);
  std::size_t before = testing_support::allocations();
  ASSERT_GT(before, 0u) << "the allocation counter is not linked in";
  t.dispatch(*w, r);
  EXPECT_EQ(testing_support::allocations() - before, 0u);
}

// --- lookup ----------------------------------------------------------------------------------

TEST(lookup, longest_pattern_wins) {
  route_table t;
  std::string hit;
  auto named = [&hit](std::string name) {
    return [&hit, name](response_writer&, const request&) { hit = name; };
  };
  // Registered out of length order on purpose.
  t.handle("/api/", named("/api/"));
  t.handle("/", named("/"));
  t.handle("/api/v1/", named("/api/v1/"));
  t.handle("/exact", named("/exact"));
  t.handle("/api/v1/x", named("/api/v1/x"));
  t.handle("example.com/", named("example.com/"));
  const std::string long_exact = "/" + std::string(70, 'l');  // past the lengths told apart one by one
  const std::string longer = long_exact + "m", shorter = long_exact.substr(0, 64);
  t.handle(long_exact, named("long"));

  struct row {
    std::string_view host, path, want;
    const char* why;
  };
  const row rows[] = {
      {"", "/api/v1/x", "/api/v1/x", "exact match"},
      {"", "/api/v1/y", "/api/v1/", "longest subtree"},
      {"", "/api/v1/", "/api/v1/", "a subtree's own path"},
      {"", "/api/x", "/api/", "shorter subtree"},
      {"", "/api", "/", "a subtree does not match its path without the slash"},
      {"", "/exact", "/exact", "a plain pattern matches itself"},
      {"", "/exact/more", "/", "and nothing below it"},
      {"example.com", "/x", "example.com/", "a host pattern"},
      {"example.com:8080", "/x", "example.com/", "the port does not count"},
      {"other.org", "/api/x", "/api/", "another host falls back to the paths"},
      {"", long_exact, "long", "a long plain pattern"},
      {"", longer, "/", "a longer path is not it"},
      {"", shorter, "/", "nor a shorter one past the lengths told apart"},
  };
  for (const row& r : rows) {
    request q = req("GET", r.path, r.path);
    q.host = r.host;
    q.has_host = !r.host.empty();
    hit.clear();
    auto w = std::make_unique<http::response>();
    w->begin(q);
    t.dispatch(*w, q);
    EXPECT_EQ(hit, r.want) << r.why;
  }
}

TEST(lookup, no_match_is_not_found) {
  route_table t;
  bool called = false;
  // No "/" pattern here, unlike in the other tables, so "/docs" has nothing to fall back to.
  t.handle("/api/", [&called](response_writer&, const request&) { called = true; });
  request r = req("GET", "/docs", "/docs");
  EXPECT_EQ(answer(t, r),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: Mon, 21 Dec 2026 09:36:15 GMT\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  EXPECT_FALSE(called);
}

TEST(lookup, registering_again_replaces) {
  route_table t;
  int which = 0;
  t.handle("/", [&which](response_writer&, const request&) { which = 1; });
  t.handle("/", [&which](response_writer&, const request&) { which = 2; });
  request r = req("GET", "/x", "/x");
  auto w = std::make_unique<http::response>();
  w->begin(r);
  t.dispatch(*w, r);
  EXPECT_EQ(which, 2);
}

// --- the lock --------------------------------------------------------------------------------

// A correct lock never lets the other side in, so the pause only has to be long enough for a
// broken one to show itself.
constexpr auto pause = std::chrono::milliseconds(20);

TEST(reader_lock, writer_waits_for_readers) {
  http::reader_lock lock;
  std::atomic<bool> wrote{false};
  // Taken before the thread starts, so the writer is certain to find a reader inside however the
  // threads are scheduled.
  lock.lock_shared();
  std::thread writer([&] {
    lock.lock();
    wrote = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(pause);
  // Expect rather than assert: a fatal failure would return here with the thread still joinable,
  // and destroying a joinable std::thread ends the whole process.
  EXPECT_FALSE(wrote.load()) << "the writer got in beside a reader";
  // Must come before join(), since the writer cannot finish while this shared lock is held and the
  // test would hang.
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

TEST(reader_lock, readers_wait_for_the_writer) {
  http::reader_lock lock;
  // A plain long, not an atomic: only the lock orders the write below before the reader's load.
  long shared = 0;  // what the writer guards
  std::atomic<bool> entered{false};
  lock.lock();
  std::thread reader([&] {
    lock.lock_shared();
    entered = true;
    EXPECT_EQ(shared, 1) << "the reader saw the table mid-write";
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(pause);
  EXPECT_FALSE(entered.load()) << "a reader got in beside the writer";
  // Written after the pause and just before unlocking, so a reader that slipped in during the
  // pause would have seen 0 and failed its own check as well.
  shared = 1;
  lock.unlock();
  reader.join();
  EXPECT_TRUE(entered.load());
}

// Many readers against a writer that rewrites what it guards, more readers than slots so that
// some share the last one, in two waves so that the second takes slots the first gave back. A
// reader that got in beside the writer sees the words differ, or change under its lock.
TEST(reader_lock, writer_excludes_many_readers) {
  http::reader_lock lock;
  constexpr int words = 8;
  long guarded[words] = {};  // the writer sets every word to the same value
  for (int wave = 0; wave < 2; ++wave) {
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    std::atomic<std::size_t> started{0};
    constexpr std::size_t n_readers = http::reader_lock::slots + 8;
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < n_readers; ++t)
      readers.emplace_back([&] {
        ++started;
        for (int k = 0; k < 1000000 && !done.load(std::memory_order_relaxed); ++k) {
          lock.lock_shared();
          long first = guarded[0];
          for (long v : guarded)
            if (v != first) ++torn;
          if (guarded[words - 1] != first || guarded[0] != first) ++torn;
          lock.unlock_shared();
        }
      });
    while (started.load() < n_readers) std::this_thread::yield();
    for (int n = 0; n < 100; ++n) {
      lock.lock();
      for (long& v : guarded) ++v;
      lock.unlock();
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0) << "readers saw the guarded words mid-write";
  }
}

}  // namespace
