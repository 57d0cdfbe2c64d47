// Whole answers of the service over a real socket: the greeting, the fixed answers of the route
// table, and the framing and persistence of each. Every head is checked line by line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/client.hpp"
#include "support/server.hpp"

using testing_support::client;
using testing_support::greeting_port;

namespace {

// Checks the shape only, three-letter names and digit counts: "Abc, 99 Xyz 0000 99:99:99 GMT"
// would match too.
const std::regex imf_date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");

// One row of the table: a request sent byte for byte and the answer it must get. The strings are
// std::string, so a row can hold a NUL byte and is still compared over its full length.
struct answer_case {
  const char* note;
  std::string request;
  std::string status_line;
  // Header lines in order; "Date" stands for a Date line with any IMF-fixdate.
  std::vector<std::string> head;
  std::string body;
  bool stays_open;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failing case
// is named by its note and not by a dump of the struct's bytes.
void PrintTo(const answer_case& c, std::ostream* os) { *os << c.note; }

// Flattens the headers to "Name: value" lines in order, so that one vector comparison catches a
// wrong value, a wrong order and an extra field. Date is cut to its name because its value changes
// from run to run.
std::vector<std::string> head_lines(const testing_support::answer& r) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : r.headers) {
    if (name == "Date") {
      EXPECT_TRUE(std::regex_match(value, imf_date)) << value;
      lines.push_back("Date");
    } else {
      lines.push_back(name + ": " + value);
    }
  }
  return lines;
}

const std::string text = "Content-Type: text/plain; charset=utf-8";
const std::string html = "Content-Type: text/html; charset=utf-8";

std::vector<answer_case> cases() {
  // One slash and 2042 letters make 2043 bytes; with the 5 of "hello" the body is 2048 bytes,
  // which is still sent with a length. Rows that append "q" reach 2049 and cross that boundary.
  std::string path2043 = "/" + std::string(2042, 'p');
  // Derives the header from the expected body, so the two cannot disagree: link_docs below is 40
  // bytes long and gives "Content-Length: 40".
  auto length = [](const std::string& body) { return "Content-Length: " + std::to_string(body.size()); };
  // The ampersand is escaped in the HTML body, while the Location header of the same answer
  // carries the query's & as it is.
  std::string link_b = "<a href=\"/b?x=1&amp;y=2\">Moved Permanently</a>.\n\n";
  std::string link_docs = "<a href=\"/docs\">Moved Permanently</a>.\n\n";
  // The NUL row passes its length, 7, since a string made from the bare literal would end at the
  // NUL. In the font rows "hello/" and 28 letters fill offsets 0 to 33, so "LP" lands on 34 and
  // 35. HEAD rows expect an empty body even where Content-Length gives the size of the GET body.
  // The 2049-byte HTTP/1.0 row asks for keep-alive yet must close: with neither length nor chunks,
  // only the close ends the body.
  return {
      {"greeting for the root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       {"Date", "Content-Length: 6", text}, "hello/", true},
      {"greeting, the typical request", "GET /docs HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       {"Date", "Content-Length: 10", text}, "hello/docs", true},
      {"the query is never part of the body",
       "GET /docs/index.html?lang=en HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       {"Date", "Content-Length: 21", text}, "hello/docs/index.html", true},
      {"escapes are decoded, plus stays", "GET /a%20b+c HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 11", text}, "hello/a b+c", true},
      {"UTF-8 bytes pass through", "GET /caf%C3%a9 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       {"Date", "Content-Length: 11", text}, "hello/caf\xC3\xA9", true},
      {"a NUL byte makes the body binary", "GET /%00 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 7", "Content-Type: application/octet-stream"},
       std::string("hello/\0", 7), true},
      {"the embedded-font signature", "GET /" + std::string(28, 'a') + "LP HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK",
       {"Date", "Content-Length: 36", "Content-Type: application/vnd.ms-fontobject"},
       "hello/" + std::string(28, 'a') + "LP", true},
      {"one byte off the signature", "GET /" + std::string(28, 'a') + "LQ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 36", text},
       "hello/" + std::string(28, 'a') + "LQ", true},
      {"any method gets the greeting", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       {"Date", "Content-Length: 9", text}, "hello/pot", true},
      {"HEAD: the GET head, no body", "HEAD /docs HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       {"Date", "Content-Length: 10", text}, "", true},
      {"CONNECT with a path is not cleaned", "CONNECT /x/../y HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 12", text}, "hello/x/../y", true},
      {"absolute form greets its path", "GET http://example.com/docs HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 10", text}, "hello/docs", true},
      {"2048 bytes still have a length", "GET " + path2043 + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 2048", text}, "hello" + path2043, true},
      {"2049 bytes are chunked for HTTP/1.1", "GET " + path2043 + "q HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", text, "Transfer-Encoding: chunked"}, "hello" + path2043 + "q",
       true},
      {"2049 bytes to HTTP/1.0 run to the close",
       "GET " + path2043 + "q HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
       {"Date", text}, "hello" + path2043 + "q", false},
      {"HEAD of a long greeting has no length",
       "HEAD " + path2043 + "q HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", {"Date", text}, "",
       true},

      // Redirects.
      {"dot-dot with a query", "GET /a/../b?x=1&y=2 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {html, "Location: /b?x=1&y=2", "Date", length(link_b)},
       link_b, true},
      {"a trailing slash is canonical", "GET /docs/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       {"Date", "Content-Length: 11", text}, "hello/docs/", true},
      {"a trailing dot is not", "GET /docs/. HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {html, "Location: /docs", "Date", length(link_docs)},
       link_docs, true},
      {"POST: no type, no body", "POST //upload HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {"Location: /upload", "Date", "Content-Length: 0"}, "",
       true},
      {"HEAD: a type, no length", "HEAD /./ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {html, "Location: /", "Date"}, "", true},
      {"an empty query keeps its ?", "PUT /a//b? HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {"Location: /a/b?", "Date", "Content-Length: 0"}, "", true},
      {"an escaped ? stays escaped", "DELETE /a%3Fb//c HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {"Location: /a%3Fb/c", "Date", "Content-Length: 0"}, "",
       true},
      {"decoded dots count", "OPTIONS /%2e%2e/x HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {"Location: /x", "Date", "Content-Length: 0"}, "", true},
      {"raw high bytes of the query", "POST /a/./b?\xC3\xA9 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {"Location: /a/b?%c3%a9", "Date", "Content-Length: 0"}, "",
       true},
      {"absolute form without a path", "POST http://u@h:8080 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", {"Location: http://u@h:8080/", "Date", "Content-Length: 0"},
       "", true},

      // Fixed answers.
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       {"Content-Length: 0", "Date"}, "", true},
      {"GET * closes", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       {"Connection: close", "Date", "Content-Length: 0"}, "", false},
      {"GET * over HTTP/1.0 has no Connection", "GET * HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", {"Date", "Content-Length: 0"}, "", false},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 Bad Request",
       {"Connection: close", "Date", "Content-Length: 0"}, "", false},
      {"CONNECT to a host", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "HTTP/1.1 404 Not Found",
       {text, "X-Content-Type-Options: nosniff", "Date", "Content-Length: 19"},
       "404 page not found\n", true},

      // Persistence.
      {"asking to close", "GET /docs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 10", text, "Connection: close"}, "hello/docs",
       false},
      {"HTTP/1.0 closes by default", "GET /docs HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
       {"Date", "Content-Length: 10", text}, "hello/docs", false},
      {"HTTP/1.0 keep-alive", "GET /docs HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.0 200 OK", {"Date", "Content-Length: 10", text, "Connection: keep-alive"},
       "hello/docs", true},
      {"HTTP/1.0 HEAD keep-alive", "HEAD /docs HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK", {"Date", "Content-Length: 10", text, "Connection: keep-alive"}, "", true},
      {"close among other tokens", "GET /docs HTTP/1.1\r\nHost: x\r\nConnection: foo, CLOSE\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 10", text, "Connection: close"}, "hello/docs",
       false},
      {"a later 1.x minor is answered as 1.1", "GET /docs HTTP/1.7\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK", {"Date", "Content-Length: 10", text}, "hello/docs", true},
      {"Expect other than 100-continue", "GET /docs HTTP/1.1\r\nHost: x\r\nExpect: coffee\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed", {"Connection: close", "Date", "Content-Length: 0"}, "",
       false},
  };
}

class answers : public ::testing::TestWithParam<answer_case> {};

// Sends one request on a fresh connection, compares the parsed answer part by part, then probes
// whether the connection persists.
TEST_P(answers, exact_head_body_and_persistence) {
  const answer_case& c = GetParam();
  client cl(greeting_port());
  cl.send(c.request);
  // A HEAD answer may say Content-Length: 10 with no bytes after it, so the reader has to know the
  // method. rfind from position 0 matches only at the start.
  bool head = c.request.rfind("HEAD ", 0) == 0;
  auto r = cl.read(head);
  ASSERT_TRUE(r) << c.note;
  EXPECT_EQ(r->status_line, c.status_line) << c.note;
  EXPECT_EQ(head_lines(*r), c.head) << c.note;
  EXPECT_EQ(r->body, c.body) << c.note;
  // This also checks the framing of the first answer: bytes left over from it would be read as the
  // start of the second.
  if (c.stays_open) {
    // A second request on the same connection is answered.
    cl.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    auto again = cl.read();
    ASSERT_TRUE(again) << c.note << ": the connection did not stay open";
    EXPECT_EQ(again->body, "hello/again") << c.note;
  } else {
    // Collects what arrives before the end, so a second answer or stray body bytes, say after a
    // HEAD, show up here.
    std::string rest;
    EXPECT_TRUE(cl.closed(&rest)) << c.note << ": the connection stayed open";
    EXPECT_EQ(rest, "") << c.note << ": bytes after the answer";
  }
}

// Cases are numbered by their place in the table, so inserting a row renumbers the ones after it;
// the note identifies a case across such changes.
INSTANTIATE_TEST_SUITE_P(service, answers, ::testing::ValuesIn(cases()));

// The path is 2044 bytes, which with "hello" makes a body of 2049, or 0x801. As a plain TEST this
// belongs to the suite "answers", apart from the parameterised "service/answers".
TEST(answers, chunked_greeting_is_one_chunk_of_0x801) {
  client cl(greeting_port());
  cl.send("GET /" + std::string(2043, 'c') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunk_sizes, (std::vector<std::size_t>{0x801, 0}));
  // The blank line that ends the head is followed directly by the size in hex and then the data,
  // so no smaller chunk comes first.
  EXPECT_NE(r->raw.find("\r\n\r\n801\r\nhello/"), std::string::npos);
  // The last 7 bytes are the CRLF after the data (2), the zero size with its CRLF (3) and the
  // empty line (2), so there are no trailer fields.
  EXPECT_EQ(r->raw.substr(r->raw.size() - 7), "\r\n0\r\n\r\n");
}

}  // namespace
