#include "server/core/head.hpp"
#include "server/core/limits.hpp"
#include "server/core/rfc7230.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;
using http::head_error;

// Renders the parts of a request a row may check. Bytes outside printable ASCII show as \xNN so
// that a failing row prints readably.
std::string show(std::string_view s) {
  std::string o;
  // Going through unsigned char matters where char is signed: byte 0xC3 would otherwise be widened
  // as a negative number and print with a run of leading F digits instead of as \xC3.
  for (unsigned char c : s) {
    // The backslash is escaped too, so a literal backslash in the input cannot be mistaken for the
    // start of an escape written here.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      o += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      o += b;
    }
  }
  return o;
}

// Turns the record into text by name, so a row can check just the parts it is about. Text parts go
// through show, which is why the table writes an expected path with the bytes C3 A9 as escaped
// text and not as raw bytes. Flags become "0" or "1".
std::map<std::string, std::string> describe(const http::request& r) {
  // Indexed by the numeric value of the body kind, so these names must stand in the order of the
  // enum. A new kind numbered past chunked needs an entry here too, or the lookup reads beyond the
  // array.
  const char* kinds[] = {"none", "length", "chunked"};
  return {
      {"method", show(r.method)},
      {"target", show(r.target)},
      {"version", std::to_string(r.major) + "." + std::to_string(r.minor)},
      {"path", show(r.path)},
      {"query", show(r.query)},
      {"has_query", r.has_query ? "1" : "0"},
      {"scheme", show(r.scheme)},
      {"userinfo", show(r.userinfo)},
      {"has_userinfo", r.has_userinfo ? "1" : "0"},
      {"authority", show(r.authority_host)},
      {"host", show(r.host)},
      {"has_host", r.has_host ? "1" : "0"},
      {"body", kinds[static_cast<int>(r.body)]},
      {"length", std::to_string(r.content_length)},
      {"close", r.conn_close ? "1" : "0"},
      {"keep_alive", r.conn_keep_alive ? "1" : "0"},
      {"continue", r.expect_continue ? "1" : "0"},
      {"expect_other", r.expect_other ? "1" : "0"},
  };
}

// One case, shared by the parser, scanner, reader and request-line tests. Some of them append a
// second request to head and expect the end at exactly head.size(), so bytes after the blank line
// would break a row there. Each head also needs at least one LF, because the tests take the end of
// the first line from it.
struct row {
  const char* what;
  std::string head;  // exactly one head, blank line included
  head_error err;
  std::vector<std::pair<std::string, std::string>> want;  // checked only when err is none
};

// These two strings must be defined above rows: objects at namespace scope in one file are
// initialised in the order they are defined, and the table concatenates both.
const std::string h11 = "GET / HTTP/1.1\r\n";
const std::string host = "Host: h\r\n";

const std::vector<row> rows = {
    // Accepted heads.
    {"plain GET", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", head_error::none,
     {{"method", "GET"}, {"path", "/"}, {"version", "1.1"}, {"host", "example.com"}, {"has_host", "1"},
      {"body", "none"}, {"has_query", "0"}, {"close", "0"}, {"keep_alive", "0"}}},
    {"HTTP/1.0 needs no Host", "GET /docs HTTP/1.0\r\n\r\n", head_error::none,
     {{"version", "1.0"}, {"path", "/docs"}, {"has_host", "0"}}},
    {"later 1.x minor needs Host too, and has it", "GET / HTTP/1.9\r\n" + host + "\r\n", head_error::none,
     {{"version", "1.9"}}},
    {"query split off raw", "GET /docs/index.html?lang=en&x=%zz HTTP/1.1\r\n" + host + "\r\n",
     head_error::none, {{"path", "/docs/index.html"}, {"query", "lang=en&x=%zz"}, {"has_query", "1"}}},
    {"empty query still counts", "GET /a? HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"path", "/a"}, {"query", ""}, {"has_query", "1"}}},
    {"escape decoded, plus kept", "GET /a%20b+c HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"path", "/a b+c"}, {"target", "/a%20b+c"}}},
    {"escapes in either case", "GET /caf%C3%a9 HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"path", "/caf\\xC3\\xA9"}}},
    {"escaped NUL", "GET /%00 HTTP/1.1\r\n" + host + "\r\n", head_error::none, {{"path", "/\\x00"}}},
    {"escaped ? stays in the path", "GET /a%3Fb//c HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"path", "/a?b//c"}, {"has_query", "0"}}},
    {"# is an ordinary path byte", "GET /a#b HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"path", "/a#b"}}},
    {"raw bytes >= 0x80 in target", "GET /caf\xC3\xA9 HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"path", "/caf\\xC3\\xA9"}}},
    {"asterisk form", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"method", "OPTIONS"}, {"target", "*"}, {"path", ""}}},
    {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", head_error::none,
     {{"method", "PRI"}, {"version", "2.0"}, {"path", ""}, {"has_host", "0"}}},
    {"CONNECT authority form, no Host needed", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
     head_error::none, {{"authority", "example.com:443"}, {"path", ""}, {"has_query", "0"}}},
    {"CONNECT authority form takes the target whole", "CONNECT a?b HTTP/1.1\r\n\r\n", head_error::none,
     {{"authority", "a?b"}, {"path", ""}, {"has_query", "0"}}},
    {"CONNECT with a path", "CONNECT /x/../y HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"path", "/x/../y"}, {"authority", ""}}},
    {"absolute form with userinfo and port", "GET http://u:pw@example.com:8080/a%2Fb?q HTTP/1.1\r\n" + host + "\r\n",
     head_error::none,
     {{"scheme", "http"}, {"userinfo", "u:pw"}, {"has_userinfo", "1"}, {"authority", "example.com:8080"},
      {"path", "/a/b"}, {"query", "q"}, {"host", "h"}}},
    {"absolute form without path", "GET http://example.com HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"authority", "example.com"}, {"path", ""}, {"has_query", "0"}, {"has_userinfo", "0"}}},
    {"absolute form, query but no path", "GET https://example.com?x HTTP/1.1\r\n" + host + "\r\n",
     head_error::none, {{"scheme", "https"}, {"authority", "example.com"}, {"path", ""}, {"query", "x"}}},
    {"userinfo ends at the last @", "GET http://a@b@c/ HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"userinfo", "a@b"}, {"authority", "c"}, {"path", "/"}}},
    {"scheme with + - .", "GET svn+ssh.x-y://h/p HTTP/1.1\r\n" + host + "\r\n", head_error::none,
     {{"scheme", "svn+ssh.x-y"}, {"path", "/p"}}},
    {"bare LF everywhere", "GET / HTTP/1.1\nHost: h\nX: y\n\n", head_error::none, {{"host", "h"}}},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: h\n\r\n", head_error::none, {{"host", "h"}}},
    {"OWS trimmed from values", "GET / HTTP/1.1\r\nHost: \t h \t\r\n\r\n", head_error::none, {{"host", "h"}}},
    {"OWS after a single space", "GET / HTTP/1.1\r\nHost: h \t\r\n\r\n", head_error::none, {{"host", "h"}}},
    {"OWS of two spaces, none after", "GET / HTTP/1.1\r\nHost:  h\r\n\r\n", head_error::none, {{"host", "h"}}},
    {"no OWS at all", "GET / HTTP/1.1\r\nHost:h\r\n\r\n", head_error::none, {{"host", "h"}}},
    {"a value of spaces only", "GET / HTTP/1.1\r\nHost: \t \r\n\r\n", head_error::none, {{"host", ""}, {"has_host", "1"}}},
    {"empty Host is fine", "GET / HTTP/1.1\r\nHost:\r\n\r\n", head_error::none, {{"host", ""}, {"has_host", "1"}}},
    {"Host with IP literal and port", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", head_error::none,
     {{"host", "[::1]:8080"}}},
    {"field names are case-insensitive", "GET / HTTP/1.1\r\nhOsT: h\r\ncontent-LENGTH: 5\r\n\r\n",
     head_error::none, {{"host", "h"}, {"body", "length"}, {"length", "5"}}},
    {"Content-Length zero is no body", h11 + host + "Content-Length: 0\r\n\r\n", head_error::none,
     {{"body", "none"}, {"length", "0"}}},
    {"equal Content-Lengths, leading zeros", h11 + host + "Content-Length: 5\r\nContent-Length: 005\r\n\r\n",
     head_error::none, {{"body", "length"}, {"length", "5"}}},
    {"largest Content-Length", h11 + host + "Content-Length: 9223372036854775807\r\n\r\n", head_error::none,
     {{"length", "9223372036854775807"}}},
    {"chunked, any case", h11 + host + "Transfer-Encoding: ChUnKeD \r\n\r\n", head_error::none,
     {{"body", "chunked"}, {"length", "0"}}},
    {"Connection tokens from all fields",
     h11 + host + "Connection: keep-alive , Upgrade\r\nConnection: foo,CLOSE\r\n\r\n", head_error::none,
     {{"close", "1"}, {"keep_alive", "1"}}},
    {"Connection tokens match whole", h11 + host + "Connection: closed, xkeep-alive\r\n\r\n", head_error::none,
     {{"close", "0"}, {"keep_alive", "0"}}},
    {"Expect 100-continue, any case", h11 + host + "Expect: 100-Continue\r\n\r\n", head_error::none,
     {{"continue", "1"}, {"expect_other", "0"}}},
    {"another expectation", h11 + host + "Expect: something-else\r\n\r\n", head_error::none,
     {{"continue", "0"}, {"expect_other", "1"}}},
    {"empty Expect is no expectation", h11 + host + "Expect: \r\n\r\n", head_error::none,
     {{"continue", "0"}, {"expect_other", "0"}}},
    {"tab and obs-text in a value", h11 + host + "X: a\tb \x80\xFF\r\n\r\n", head_error::none, {}},
    {"extension method", "M-SEARCH * HTTP/1.1\r\n" + host + "\r\n", head_error::none, {{"method", "M-SEARCH"}}},
    {"empty lines before the request line are skipped", "\r\n\n\r\nGET /e HTTP/1.0\r\n\r\n", head_error::none,
     {{"path", "/e"}, {"method", "GET"}}},

    // Reasons of their own.
    {"HTTP/2.0 outside the preface", "GET / HTTP/2.0\r\n\r\n", head_error::unsupported_version, {}},
    {"HTTP/0.9", "GET / HTTP/0.9\r\n" + host + "\r\n", head_error::unsupported_version, {}},
    {"PRI but not the preface target", "PRI / HTTP/2.0\r\n\r\n", head_error::unsupported_version, {}},
    {"preface method and target, other version", "PRI * HTTP/2.1\r\n\r\n", head_error::unsupported_version, {}},
    {"version judged before the target", "GET /%zz HTTP/3.0\r\n\r\n", head_error::unsupported_version, {}},
    {"version judged before field syntax", "GET / HTTP/3.0\r\nno colon\r\n\r\n", head_error::unsupported_version,
     {}},
    {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", head_error::missing_host, {}},
    {"missing Host before bad names", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", head_error::missing_host, {}},
    {"two Hosts, names compared without case", h11 + "host: a\r\nHOST: a\r\n\r\n", head_error::too_many_hosts, {}},
    {"too many Hosts before malformed", h11 + "Host: a b\r\nHost: c\r\n\r\n", head_error::too_many_hosts, {}},
    {"space inside Host", h11 + "Host: a b\r\n\r\n", head_error::malformed_host, {}},
    {"@ in Host", h11 + "Host: u@h\r\n\r\n", head_error::malformed_host, {}},
    {"/ in Host", h11 + "Host: h/x\r\n\r\n", head_error::malformed_host, {}},
    {"malformed Host before bad names", h11 + "Host: h/x\r\nX Y: z\r\n\r\n", head_error::malformed_host, {}},
    {"space before the colon", "GET / HTTP/1.0\r\nHost : x\r\n\r\n", head_error::invalid_header_name, {}},
    {"space in a name", h11 + host + "X Y: z\r\n\r\n", head_error::invalid_header_name, {}},
    {"empty name", h11 + host + ": z\r\n\r\n", head_error::invalid_header_name, {}},
    {"obs-text in a name", h11 + host + "X\x80: z\r\n\r\n", head_error::invalid_header_name, {}},
    {"bad name before bad value", h11 + host + "X Y: \x01\r\n\r\n", head_error::invalid_header_name, {}},
    {"control byte in a value", h11 + host + "X: a\x01z\r\n\r\n", head_error::invalid_header_value, {}},
    {"DEL in a value", h11 + host + "X: a\x7Fz\r\n\r\n", head_error::invalid_header_value, {}},
    {"NUL in a value", h11 + host + "X: a\0z\r\n\r\n"s, head_error::invalid_header_value, {}},
    {"lone CR in a value", h11 + host + "X: a\rz\r\n\r\n", head_error::invalid_header_value, {}},
    {"CR CR LF leaves a CR in the value", h11 + host + "X: a\r\r\n\r\n", head_error::invalid_header_value, {}},
    {"bad value before framing", h11 + host + "X: \x01\r\nContent-Length: x\r\n\r\n",
     head_error::invalid_header_value, {}},

    // Bare 400: the request line.
    {"a lone CR is no empty line", "\rGET / HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"two spaces after the method", "GET  / HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"two spaces before the version", "GET /  HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"trailing space", "GET / HTTP/1.1 \r\n" + host + "\r\n", head_error::bad_request, {}},
    {"leading space", " GET / HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"tab as separator", "GET\t/ HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"no version", "GET /\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"method only", "GET\r\n\r\n", head_error::bad_request, {}},
    {"non-token method", "G(T / HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"lower-case version", "GET / http/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"two-digit minor", "GET / HTTP/1.10\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"no dot in version", "GET / HTTP/11\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"version without minor", "GET / HTTP/1.\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"bad escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"short escape", "GET /a%4 HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"lone % at the end", "GET /a% HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"bad escape in an absolute path", "GET http://h/%g0 HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request,
     {}},
    {"control byte in target", "GET /a\x01 HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"NUL in target", "GET /a\0b HTTP/1.1\r\n"s + host + "\r\n", head_error::bad_request, {}},
    {"DEL in target", "GET /a\x7F HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"tab in target", "GET /a\tb HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"lone CR ends no line", "GET / HTTP/1.1\rHost: h\r\n\r\n", head_error::bad_request, {}},
    {"authority form outside CONNECT", "GET example.com:443 HTTP/1.1\r\n" + host + "\r\n",
     head_error::bad_request, {}},
    {"scheme without //", "GET http:/x HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"scheme starting with a digit", "GET 1http://x/ HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},
    {"empty scheme", "GET ://x/ HTTP/1.1\r\n" + host + "\r\n", head_error::bad_request, {}},

    // Bare 400: field syntax comes before the checks with reasons.
    {"obs-fold", h11 + host + "X: a\r\n  b\r\n\r\n", head_error::bad_request, {}},
    {"whitespace before the first field", h11 + " Host: h\r\n\r\n", head_error::bad_request, {}},
    {"line without colon", h11 + host + "Foo\r\n\r\n", head_error::bad_request, {}},
    {"no colon beats missing Host", h11 + "Host h\r\n\r\n", head_error::bad_request, {}},
    {"no colon after a bad name byte", h11 + host + "X Y\r\n\r\n", head_error::bad_request, {}},

    // Bare 400: framing.
    {"both Content-Length and chunked", h11 + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     head_error::bad_request, {}},
    {"two different Content-Lengths", h11 + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
     head_error::bad_request, {}},
    {"a bad Content-Length after a good one", h11 + host + "Content-Length: 5\r\nContent-Length: x\r\n\r\n",
     head_error::bad_request, {}},
    {"coding list", h11 + host + "Transfer-Encoding: chunked, identity\r\n\r\n", head_error::bad_request, {}},
    {"chunked inside a longer word", h11 + host + "Transfer-Encoding: xchunked\r\n\r\n", head_error::bad_request,
     {}},
    {"identity coding", h11 + host + "Transfer-Encoding: identity\r\n\r\n", head_error::bad_request, {}},
    {"empty coding", h11 + host + "Transfer-Encoding:\r\n\r\n", head_error::bad_request, {}},
    {"two coding fields", h11 + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     head_error::bad_request, {}},
    {"signed length", h11 + host + "Content-Length: +5\r\n\r\n", head_error::bad_request, {}},
    {"negative length", h11 + host + "Content-Length: -5\r\n\r\n", head_error::bad_request, {}},
    {"hex length", h11 + host + "Content-Length: 0x10\r\n\r\n", head_error::bad_request, {}},
    {"length list", h11 + host + "Content-Length: 5, 5\r\n\r\n", head_error::bad_request, {}},
    {"space inside length", h11 + host + "Content-Length: 5 5\r\n\r\n", head_error::bad_request, {}},
    {"empty length", h11 + host + "Content-Length: \r\n\r\n", head_error::bad_request, {}},
    {"length past 2^63-1", h11 + host + "Content-Length: 9223372036854775808\r\n\r\n", head_error::bad_request,
     {}},
    {"twenty digits", h11 + host + "Content-Length: 00000000000000000001\r\n\r\n", head_error::bad_request, {}},
    {"length overflowing 64 bits", h11 + host + "Content-Length: 99999999999999999999\r\n\r\n",
     head_error::bad_request, {}},
};

// A failed ASSERT leaves just this helper, not the test that called it, so the caller's loop goes
// on and one run reports all the failing rows. The verdict's public text is added because an enum
// value alone says little in a failure message.
void expect_row(const row& c, head_error e, const http::request& r) {
  ASSERT_EQ(e, c.err) << public_text(e);
  // The parts of a refused request are not compared, so a row with an error leaves want empty.
  if (e != head_error::none) return;
  auto got = describe(r);
  for (const auto& [key, value] : c.want) {
    // Without this check a misspelt key could pass unnoticed: operator[] would insert an empty
    // string, which equals a wanted value of "".
    ASSERT_TRUE(got.count(key)) << "no such key " << key;
    EXPECT_EQ(got[key], value) << key;
  }
}

// What a look found: the status, the error, and how many bytes the reader took.
struct look {
  http::head_status status;
  head_error error;
  std::size_t taken;
};

// One look at bytes that came in one receive.
look read_once(std::string_view data, http::request& r, std::string& buf) {
  http::head_reader h;
  std::string_view rest = data;
  http::head_status st = h.read(rest, data.size(), r, buf);
  return {st, h.error(), data.size() - rest.size()};
}

// The status a verdict on a whole head comes with.
http::head_status status_of(head_error e) {
  return e == head_error::none ? http::head_status::complete : http::head_status::failed;
}

// A peer's bytes handed to the reader as a connection hands them: on each look, what has come and
// has not been taken, copied afresh (a connection moves them, and keeps them elsewhere while it
// waits), and how many came since the last look.
struct peer {
  explicit peer(std::string_view s) : stream(s) {}
  std::string_view stream;
  std::size_t came = 0, taken = 0;
  std::string held;  // the bytes of the last look; the record's views point into them
  http::head_reader reader;
  http::request r;
  std::string buf;

  look more(std::size_t n) {
    came += n;
    held.assign(stream.substr(taken, came - taken));
    std::string_view rest = held;
    http::head_status st = reader.read(rest, n, r, buf);
    taken += held.size() - rest.size();
    return {st, reader.error(), taken};
  }
};

// Where the request line of a row's head ends (its LF), after any empty lines before it.
std::size_t request_line_end(std::string_view head) {
  std::size_t i = 0;
  while (head.substr(i).starts_with("\n") || head.substr(i).starts_with("\r\n")) i += head[i] == '\n' ? 1 : 2;
  return head.find('\n', i);
}

TEST(head_reader, table) {
  std::string buf;
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    http::request r;
    look l = read_once(c.head, r, buf);
    expect_row(c, l.error, r);
    EXPECT_EQ(l.status, status_of(c.err));
    if (l.status == http::head_status::complete) {
      EXPECT_EQ(l.taken, c.head.size());
    }
  }
}

// A record reused across requests must not keep anything from the previous one.
TEST(head_reader, resets_the_record) {
  std::string buf;
  http::request r;
  ASSERT_EQ(read_once("POST http://u@h/a?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                      "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
                      r, buf).status,
            http::head_status::complete);
  ASSERT_EQ(read_once("GET /b HTTP/1.0\r\n\r\n", r, buf).status, http::head_status::complete);
  auto got = describe(r);
  for (const char* key : {"has_query", "has_userinfo", "has_host", "close", "continue"}) EXPECT_EQ(got[key], "0") << key;
  EXPECT_EQ(got["body"], "none");
  EXPECT_EQ(got["scheme"], "");
}

// However receives cut a head, the reader ends it where it ends in one look, takes nothing past
// it, and gives the same verdict. Before the end it says "incomplete", except for a broken request
// line, which gets the whole head's answer as soon as the line is complete (and not before).
TEST(head_reader, every_cut_and_byte_by_byte) {
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    const std::string data = c.head + "POST / HTTP/1.1\r\n\r\n";  // the next request, pipelined
    const std::size_t first = request_line_end(c.head);

    peer whole(data);
    look w = whole.more(data.size());
    ASSERT_EQ(w.status, status_of(c.err));
    ASSERT_EQ(w.error, c.err);
    if (w.status == http::head_status::complete) {
      ASSERT_EQ(w.taken, c.head.size());
    }
    expect_row(c, w.error, whole.r);

    // The early answer, if the request line alone is enough for one.
    peer line(data);
    const look early = line.more(first + 1);
    ASSERT_NE(early.status, http::head_status::complete);
    if (early.status == http::head_status::failed) {
      ASSERT_EQ(early.error, c.err) << "the early answer is another";
    }

    for (std::size_t cut = 0; cut <= c.head.size(); ++cut) {
      peer p(data);
      look l = p.more(cut);
      if (cut < c.head.size()) {
        ASSERT_EQ(l.status, cut > first ? early.status : http::head_status::incomplete) << "cut at " << cut;
        if (l.status == http::head_status::incomplete) l = p.more(data.size() - cut);
      }
      ASSERT_EQ(l.status, w.status) << "cut at " << cut;
      ASSERT_EQ(l.error, w.error) << "cut at " << cut;
      if (l.status == http::head_status::complete) {
        ASSERT_EQ(l.taken, c.head.size()) << "cut at " << cut;
      }
      expect_row(c, l.error, p.r);
    }

    peer p(data);
    look l{};
    std::size_t n = 0;
    while (n < data.size()) {
      l = p.more(1);
      if (++n == c.head.size() || l.status != http::head_status::incomplete) break;
    }
    if (early.status == http::head_status::failed) {
      ASSERT_EQ(n, first + 1) << "the early answer came late";
      ASSERT_EQ(l.error, c.err);
    } else {
      ASSERT_EQ(n, c.head.size());
      ASSERT_EQ(l.status, w.status);
      ASSERT_EQ(l.error, w.error);
      expect_row(c, l.error, p.r);
    }
  }
}

// Empty lines before a request line are taken as they come; a CR waits for the byte after it, and
// starts the request line unless an LF follows.
TEST(head_reader, empty_lines_before_a_request_line) {
  struct {
    std::vector<std::string> pieces;
    http::head_status status;
    std::size_t taken;
  } cases[] = {
      {{"\r\n"}, http::head_status::incomplete, 2},
      {{"\n\r\n\n"}, http::head_status::incomplete, 4},
      {{"\r\n\r"}, http::head_status::incomplete, 2},
      {{"\r"}, http::head_status::incomplete, 0},
      {{"\r", "\n"}, http::head_status::incomplete, 2},
      {{"\r", "\nGET / HTTP/1.0\r\n\r\n"}, http::head_status::complete, 20},
      {{"\r\n\r", "\n", "GET / HTTP/1.0\n", "\n"}, http::head_status::complete, 20},
      {{"\r", "G"}, http::head_status::incomplete, 0},
      {{"\r", "GET / HTTP/1.0\r\n"}, http::head_status::failed, 0},
  };
  for (const auto& c : cases) {
    std::string all;
    for (const std::string& piece : c.pieces) all += piece;
    SCOPED_TRACE(show(all));
    peer p(all);
    look l{};
    for (const std::string& piece : c.pieces) l = p.more(piece.size());
    EXPECT_EQ(l.status, c.status);
    EXPECT_EQ(l.taken, c.taken);
    if (l.status == http::head_status::failed) {
      EXPECT_EQ(l.error, head_error::bad_request);
    }
  }
}

// Field values are checked many bytes at a time: a fault at any offset of a long value is still
// found, a tab anywhere is still a value byte, and every length ends where its line ends.
TEST(head_reader, value_bytes_at_every_offset) {
  std::string buf;
  http::request r;
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      std::string value(len, 'v');
      if (at < len) value[at] = '\t';
      for (const char* end : {"\r\n", "\n"}) {
        std::string head = h11 + host + "X-V: " + value + end + "\r\n";
        ASSERT_EQ(read_once(head, r, buf).error, head_error::none) << show(head);
        std::string_view want = value;
        while (!want.empty() && want.back() == '\t') want.remove_suffix(1);
        while (!want.empty() && want.front() == '\t') want.remove_prefix(1);
        ASSERT_EQ(r.field("x-v"), want) << show(head);
      }
      if (at == len) continue;
      for (char bad : {'\x01', '\x7f', '\r', '\x1f', '\0'}) {
        value[at] = bad;
        std::string head = h11 + host + "X-V: " + value + "\r\n\r\n";
        ASSERT_EQ(read_once(head, r, buf).error, head_error::invalid_header_value) << show(head);
      }
    }
  }
}

// Targets are read many bytes at a time: "?" and "%" at any offset split and decode the path, a
// byte that may not be in a target is refused at any offset, and raw bytes above 0x7F pass.
TEST(head_reader, target_bytes_at_every_offset) {
  std::string buf;
  http::request r;
  std::string head;  // the record's views point into it
  auto parse = [&](const std::string& target) {
    head = "GET " + target + " HTTP/1.1\r\n" + host + "\r\n";
    return read_once(head, r, buf).error;
  };
  for (std::size_t len = 1; len <= 40; ++len) {
    const std::string plain = "/" + std::string(len - 1, 'p');
    for (std::size_t at = 1; at < len; ++at) {
      std::string t = plain;
      t[at] = '?';
      ASSERT_EQ(parse(t), head_error::none) << t;
      EXPECT_EQ(r.path, t.substr(0, at)) << t;
      EXPECT_EQ(r.query, t.substr(at + 1)) << t;

      t = plain.substr(0, at) + "%41" + plain.substr(at) + "?%zz";
      ASSERT_EQ(parse(t), head_error::none) << t;
      EXPECT_EQ(r.path, plain.substr(0, at) + "A" + plain.substr(at)) << t;
      EXPECT_EQ(r.query, "%zz") << t;

      t = plain;
      t[at] = '\x80';
      ASSERT_EQ(parse(t), head_error::none) << show(t);
      EXPECT_EQ(r.path, t);
      for (char bad : {'\x01', '\x7f', '\t', '\r'}) {
        t[at] = bad;
        EXPECT_EQ(parse(t), head_error::bad_request) << show(t);
      }
    }
  }
}

// Field names are scanned many bytes at a time too: every byte value at every offset of a long
// name gets the verdict the grammar gives it.
TEST(head_reader, name_bytes_at_every_offset) {
  std::string buf;
  http::request r;
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string name(20, 'n');
      name[at] = static_cast<char>(c);
      std::string head = h11 + host + name + ": v\r\n\r\n";
      head_error want = head_error::invalid_header_name;
      if (http::rfc7230::tchar[static_cast<unsigned char>(c)] || (c == ':' && at > 0)) want = head_error::none;
      else if (c == '\n') want = at == 0 ? head_error::none : head_error::bad_request;  // a blank line, or no colon
      else if ((c == ' ' || c == '\t') && at == 0) want = head_error::bad_request;       // obs-fold
      ASSERT_EQ(read_once(head, r, buf).error, want) << "byte " << c << " at " << at;
    }
  }
}

TEST(head_reader, incomplete_heads) {
  std::string buf;
  http::request r;
  for (std::string_view part : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: h\r\n",
                                "GET / HTTP/1.1\r\nHost: h\r\n\r", "GET / HTTP/1.1\r\n\r\r\n",
                                "GET / HTTP/1.1\r\nHost h\r\n", "GET / HTTP/1.1\r\n folded\r\nHost: h\r\n"}) {
    look l = read_once(part, r, buf);
    EXPECT_EQ(l.status, http::head_status::incomplete) << show(part);
    EXPECT_EQ(l.taken, 0u) << show(part);
  }
}

// One byte at a time through a 1 MiB head: each look reads only the new byte, so this stays
// linear. A reader that looked again from the start would not finish.
TEST(head_reader, long_head_trickling_in) {
  std::string data = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (data.size() < (1u << 20) - 2) data += "X-Pad: " + std::string(90, 'p') + "\r\n";
  data += "\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    http::head_reader h;
    http::request r;
    std::string buf;
    std::string_view rest;
    http::head_status st = http::head_status::incomplete;
    for (std::size_t n = 0; n < data.size() && st == http::head_status::incomplete;) {
      std::size_t k = std::min(step, data.size() - n);
      n += k;
      rest = std::string_view(data).substr(0, n);
      st = h.read(rest, k, r, buf);
    }
    EXPECT_EQ(st, http::head_status::complete);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(r.field("x-pad"), std::string(90, 'p'));
  }
}

// The read limit counts what was received for the head (not what a previous receive left), and
// only a head that has not ended by then is refused; a broken request line keeps its own answer.
TEST(head_reader, read_limit) {
  using http::limits::head_read;
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\n";
  struct {
    const char* what;
    std::string first;
    std::size_t first_counts;
    std::string second;
    std::size_t second_counts;
    http::head_status status;
    head_error error;
  } cases[] = {
      {"reached before the end", start, head_read - 1, "X", 1, http::head_status::failed, head_error::too_large},
      {"ended with the last byte allowed", start, head_read - 2, "\r\n", 2, http::head_status::complete,
       head_error::none},
      {"bytes that came before are not counted", start, 0, "X", head_read - 1, http::head_status::incomplete,
       head_error::none},
      {"a broken request line completed by the last byte allowed", "GET / HTTP/9.9", head_read - 2, "\r\n", 2,
       http::head_status::failed, head_error::unsupported_version},
      {"a sound request line completed by the last byte allowed", "GET / HTTP/1.1", head_read - 2, "\r\n", 2,
       http::head_status::failed, head_error::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::head_reader h;
    http::request r;
    std::string buf;
    std::string data = c.first;
    std::string_view rest = data;
    ASSERT_EQ(h.read(rest, c.first_counts, r, buf), http::head_status::incomplete);
    EXPECT_EQ(h.room(), head_read - c.first_counts);
    data += c.second;
    rest = data;
    EXPECT_EQ(h.read(rest, c.second_counts, r, buf), c.status);
    EXPECT_EQ(h.error(), c.error);
  }
}

// Views point into the head unless decoding had to copy the path.
TEST(head_reader, path_is_a_view_unless_decoded) {
  auto inside = [](std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
  };
  std::string buf;
  http::request r;
  std::string plain = "GET /a/b?x HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(read_once(plain, r, buf).error, head_error::none);
  EXPECT_TRUE(inside(r.path, plain));
  EXPECT_TRUE(inside(r.method, plain) && inside(r.target, plain) && inside(r.host, plain) && inside(r.query, plain));

  std::string escaped = "GET /a%2Fb?x HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(read_once(escaped, r, buf).error, head_error::none);
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_TRUE(inside(r.path, buf));
  EXPECT_TRUE(inside(r.query, escaped));
}

TEST(request, fields_and_lookup) {
  std::string buf;
  http::request r;
  std::string head = "GET / HTTP/1.1\nHost: h\r\nX-A:  1 \r\nx-a: 2\nEmpty:\r\n\r\n";
  ASSERT_EQ(read_once(head, r, buf).error, head_error::none);
  EXPECT_EQ(r.fields, "Host: h\r\nX-A:  1 \r\nx-a: 2\nEmpty:\r\n");

  std::vector<std::pair<std::string, std::string>> seen;
  r.for_each_field([&](std::string_view n, std::string_view v) { seen.emplace_back(n, v); });
  std::vector<std::pair<std::string, std::string>> want = {{"Host", "h"}, {"X-A", "1"}, {"x-a", "2"}, {"Empty", ""}};
  EXPECT_EQ(seen, want);

  EXPECT_EQ(r.field("x-A"), "1");  // the first of several
  EXPECT_EQ(r.field("HOST"), "h");
  EXPECT_EQ(r.field("X-B"), "");
  EXPECT_EQ(r.field("X-"), "");

  ASSERT_EQ(read_once("GET / HTTP/1.0\r\n\r\n", r, buf).error, head_error::none);
  EXPECT_EQ(r.fields, "");
}

TEST(public_text, answers) {
  // This text alone carries no reason. It covers faults in the request line, in field syntax and
  // in framing, while the other 400 answers name what was wrong.
  EXPECT_EQ(public_text(head_error::bad_request), "400 Bad Request");
  EXPECT_EQ(public_text(head_error::unsupported_version), "400 Bad Request: unsupported protocol version");
  EXPECT_EQ(public_text(head_error::missing_host), "400 Bad Request: missing required Host header");
  EXPECT_EQ(public_text(head_error::too_many_hosts), "400 Bad Request: too many Host headers");
  EXPECT_EQ(public_text(head_error::malformed_host), "400 Bad Request: malformed Host header");
  EXPECT_EQ(public_text(head_error::invalid_header_name), "400 Bad Request: invalid header name");
  EXPECT_EQ(public_text(head_error::invalid_header_value), "400 Bad Request: invalid header value");
  EXPECT_EQ(public_text(head_error::too_large), "431 Request Header Fields Too Large");
}

}  // namespace
