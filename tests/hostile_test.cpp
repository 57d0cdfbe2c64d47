// Hostile requests: ambiguous framing, smuggling attempts, forbidden bytes, overflowing numbers.
// Each row is one request followed on the same stream by an ordinary one; the exact bytes that
// come back show both the answer and whether the connection stayed open for the second request.
// The whole connection task runs over a scripted peer, fed whole, cut at every offset, one byte at
// a time and with one-byte writes, and every way must give the same bytes. The table then runs
// once more over a real socket against the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "greet.hpp"
#include "server/http/route_table.hpp"
#include "support/client.hpp"
#include "support/expected.hpp"
#include "support/script_io.hpp"
#include "support/server.hpp"

using namespace std::string_literals;
using testing_support::script;

namespace {

using testing_support::raw;
const std::string& date = testing_support::script_date_line;
const std::string bare = raw("400 Bad Request");
const std::string bad_name = raw("400 Bad Request: invalid header name");
const std::string bad_value = raw("400 Bad Request: invalid header value");

std::string greeting(const std::string& path, bool close = false) {
  std::string body = "hello" + path;
  return "HTTP/1.1 200 OK\r\n" + date + "Content-Length: " + std::to_string(body.size()) +
         "\r\n" + testing_support::text_plain + (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

struct hostile {
  const char* note;
  std::string request;  // followed by `next` on the same stream
  std::string answer;   // the exact bytes for the request
  bool closes;          // if not, the greeting for /next follows
  bool lingers = false; // closes with the closing procedure (shutdown, pause)

  std::string input() const { return request + next; }
  std::string output() const { return answer + (closes ? "" : greeting("/next")); }
};

void PrintTo(const hostile& h, std::ostream* os) { *os << h.note; }

std::string post(const std::string& path, const std::string& fields, const std::string& body = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n" + body;
}
const std::string chunked = "Transfer-Encoding: chunked\r\n";
const std::string hello_chunks = "5\r\nhello\r\n0\r\n\r\n";
const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
// A request with a body of its own, as a client behind a proxy would hide it.
const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n\r\n0\r\n\r\n";
const std::string inner_length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";

std::string chunk(const std::string& data) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

const std::vector<hostile> table = {
    // Two framings at once: the length and the coding disagree about where the body ends.
    {"Content-Length and chunked", post("/x", "Content-Length: 5\r\n" + chunked, hello_chunks), bare, true},
    {"chunked and Content-Length", post("/x", chunked + "Content-Length: 5\r\n", hello_chunks), bare, true},
    {"Content-Length 0 and chunked", post("/x", "Content-Length: 0\r\n" + chunked, hello_chunks), bare, true},
    {"two different lengths", post("/x", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), bare, true},
    {"two equal lengths are one", post("/x", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello"),
     greeting("/x"), false},
    {"equal lengths written differently", post("/x", "Content-Length: 5\r\ncontent-length: 005\r\n", "hello"),
     greeting("/x"), false},
    {"a list of lengths", post("/x", "Content-Length: 5, 5\r\n", "hello"), bare, true},

    // Codings other than a lone chunked.
    {"chunked, identity", post("/x", "Transfer-Encoding: chunked, identity\r\n", hello_chunks), bare, true},
    {"gzip, chunked", post("/x", "Transfer-Encoding: gzip, chunked\r\n", hello_chunks), bare, true},
    {"xchunked", post("/x", "Transfer-Encoding: xchunked\r\n", hello_chunks), bare, true},
    {"identity", post("/x", "Transfer-Encoding: identity\r\n", "hello"), bare, true},
    {"chunked twice", post("/x", chunked + chunked, hello_chunks), bare, true},

    // A name that is not a token; a space before the colon must not let the field count.
    {"space before the colon", post("/x", "X-A : b\r\n"), bad_name, true},
    {"tab before the colon", post("/x", "X-A\t: b\r\n"), bad_name, true},
    {"space before a Content-Length colon", post("/x", "Content-Length : 5\r\n", "hello"), bad_name, true},
    {"space before a coding colon, with a length",
     post("/x", "Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", "hello"), bad_name, true},
    {"NUL in a name", post("/x", "X\0A: b\r\n"s), bad_name, true},

    // Continuation lines.
    {"obs-fold", post("/x", "X: a\r\n b\r\n"), bare, true},
    {"obs-fold with a tab", post("/x", "X: a\r\n\tb\r\n"), bare, true},
    {"a folded coding", post("/x", "Transfer-Encoding:\r\n chunked\r\n", hello_chunks), bare, true},

    // Bytes the target cannot hold.
    {"NUL in the target", "GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n"s, bare, true},
    {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", bare, true},
    {"ESC in the target", "GET /a\x1b[0m HTTP/1.1\r\nHost: a\r\n\r\n", bare, true},
    {"DEL in the target", "GET /a\x7F HTTP/1.1\r\nHost: a\r\n\r\n", bare, true},
    {"a lone CR in the target", "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n", bare, true},
    {"a space in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", bare, true},
    {"a lone CR as the line end", "GET /a HTTP/1.1\rHost: a\r\n\r\n", bare, true},

    // Bytes a field value cannot hold.
    {"NUL in a value", post("/x", "X: a\0b\r\n"s), bad_value, true},
    {"ESC in a value", post("/x", "X: \x1b[0m\r\n"), bad_value, true},
    {"DEL in a value", post("/x", "X: a\x7F\r\n"), bad_value, true},
    {"a lone CR in a value", post("/x", "X: a\rb\r\n"), bad_value, true},
    {"CR CR LF", post("/x", "X: a\r\r\n"), bad_value, true},
    {"a control byte in a Content-Length", post("/x", "Content-Length: 5\x01\r\n", "hello"), bad_value, true},

    // Lengths that are not plain decimal numbers.
    {"a signed length", post("/x", "Content-Length: +5\r\n", "hello"), bare, true},
    {"a negative length", post("/x", "Content-Length: -5\r\n", "hello"), bare, true},
    {"a hex length", post("/x", "Content-Length: 0x5\r\n", "hello"), bare, true},
    {"a length with a fraction", post("/x", "Content-Length: 5.0\r\n", "hello"), bare, true},
    {"a length with an exponent", post("/x", "Content-Length: 5e0\r\n", "hello"), bare, true},
    {"a length past 2^63-1", post("/x", "Content-Length: 9223372036854775808\r\n"), bare, true},
    {"a length overflowing 64 bits", post("/x", "Content-Length: 18446744073709551621\r\n", "hello"), bare, true},
    {"whitespace around a length is no part of it", post("/x", "Content-Length: \t 5 \t\r\n", "hello"),
     greeting("/x"), false},

    // Chunk sizes that do not fit: the greeting is already decided, the body cannot be read.
    {"a chunk size of 2^64", post("/o", chunked, "10000000000000000\r\n" + inner), greeting("/o", true), true},
    {"a chunk size of 2^64+5", post("/o", chunked, "10000000000000005\r\nhello\r\n0\r\n\r\n"), greeting("/o", true),
     true},
    {"a chunk size of 2^63", post("/o", chunked, "8000000000000000\r\n" + inner), greeting("/o", true), true},
    {"eighteen hex digits", post("/o", chunked, "ffffffffffffffffff\r\n"), greeting("/o", true), true},
    {"a signed chunk size", post("/o", chunked, "-5\r\nhello\r\n0\r\n\r\n"), greeting("/o", true), true},
    {"a chunk longer than its size", post("/o", chunked, "3\r\nhello\r\n0\r\n\r\n"), greeting("/o", true), true},

    // Requests inside bodies are body bytes, never requests.
    {"a request inside a declared length", post("/outer", inner_length, inner), greeting("/outer"),
     false},
    {"a request inside a chunk", post("/outer", chunked, chunk(inner) + "0\r\n\r\n"), greeting("/outer"),
     false},
    {"a request inside a chunk extension and a trailer",
     post("/outer", chunked, "0;x=\"GET /smuggled HTTP/1.1\"\r\nX: GET /smuggled HTTP/1.1\r\n\r\n"),
     greeting("/outer"), false},
    {"a request inside an unread body that closes",
     post("/outer", inner_length + "Expect: 100-continue\r\n", inner), greeting("/outer", true), true},
    {"a request inside the body of OPTIONS *",
     "OPTIONS * HTTP/1.1\r\nHost: a\r\n" + inner_length + "\r\n" + inner,
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + date + "\r\n", false},

    // Bare LF line ends are line ends everywhere in a head, mixed with CR LF or not.
    {"LF after the request line", "GET /lf HTTP/1.1\nHost: a\r\n\r\n", greeting("/lf"), false},
    {"LF after a field, CR LF to end", "GET /lf HTTP/1.1\r\nHost: a\nX: y\r\n\r\n", greeting("/lf"), false},
    {"CR LF after fields, LF to end", "GET /lf HTTP/1.1\r\nHost: a\r\nX: y\r\n\n", greeting("/lf"), false},
    {"LF only", "GET /lf HTTP/1.1\nHost: a\nX: y\n\n", greeting("/lf"), false},
    {"LF only, chunked body CR LF", "POST /lf HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\n\n5\r\nhello\r\n0\r\n\r\n",
     greeting("/lf"), false},

    // ... but not inside the chunked coding: a proxy in front that ends a chunk line only at CR LF
    // would frame the body otherwise, and a request it never saw would follow its message here.
    {"LF only, chunked body too", "POST /lf HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n",
     greeting("/lf", true), true},
    {"a bare LF ends a chunk size: the proxy's chunk hides a request",
     post("/a", chunked, "2\nQQ\r\n14\r\n6e\r\nzzzzzzzzzzzzzzzz\r\n0\r\n\r\n" + smuggled), greeting("/a", true), true},
    {"a bare LF ends a chunk size: the proxy's message ends first",
     post("/a", chunked, "2\nxx\r\n55\r\n0\r\n\r\n" + smuggled), greeting("/a", true), true},
};

http::route_table& service() {
  static http::route_table* t = [] {
    auto* t = new http::route_table;
    t->handle("/", greet);
    return t;
  }();
  return *t;
}

const http::handler dispatch = [](http::response_writer& w, const http::request& r) { service().dispatch(w, r); };

// Runs the row over the script; "" when the bytes and the ending are right, else what is wrong.
std::string run(const hostile& h, script& s) {
  s.input = h.input();
  testing_support::run(s, dispatch);
  if (s.hung || s.runaway || !s.ended) return "the task did not end with its input";
  std::vector<testing_support::answer> answers;
  if (std::string e = testing_support::read_answers(s.output, answers); !e.empty()) return e;
  if (s.output != h.output()) return "other bytes";
  if ((s.pauses > 0) != h.lingers) return h.lingers ? "no closing pause" : "a closing pause";
  return {};
}

class hostile_requests : public ::testing::TestWithParam<hostile> {};

TEST_P(hostile_requests, same_answer_however_the_bytes_arrive) {
  const hostile& h = GetParam();
  {
    script s;
    std::string what = run(h, s);
    EXPECT_EQ(what, "") << "whole";
    EXPECT_EQ(s.output, h.output()) << "whole";
  }
  const std::size_t size = h.input().size();
  for (std::size_t cut = 0; cut <= size; ++cut) {
    script s;
    s.pieces = {cut};
    ASSERT_EQ(run(h, s), "") << "cut at " << cut << ":\n" << s.output;
  }
  script each;
  each.pieces.assign(size, 1);
  each.write_room = 1;
  ASSERT_EQ(run(h, each), "") << "byte by byte:\n" << each.output;
}

INSTANTIATE_TEST_SUITE_P(table, hostile_requests, ::testing::ValuesIn(table));

// Heads that end at, just before or just after the input buffer's edge, or outgrow it, followed
// by a pipelined request, short or itself longer than the buffer (what follows a long head may
// come with it, more than the buffer holds): wherever the stream is cut, both are answered and
// nothing else.
TEST(pipelining, heads_at_the_edge_of_the_input_buffer_keep_the_stream_in_step) {
  const std::string start = "GET /edge HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string long_next = "GET /next HTTP/1.1\r\nHost: a\r\nX: " + std::string(5000, 'n') + "\r\n\r\n";
  for (const std::string* then : {&next, &long_next}) {
    for (std::size_t size : {4094u, 4095u, 4096u, 4097u, 4098u, 8192u, 8193u, 12000u}) {
      SCOPED_TRACE("head of " + std::to_string(size) + " bytes, then " + std::to_string(then->size()));
      std::string head = start + std::string(size - start.size() - 4, 'v') + "\r\n\r\n";
      const std::string want = greeting("/edge") + greeting("/next");
      for (std::size_t cut = 0; cut <= head.size() + then->size(); ++cut) {
        // Every cut near the edges of the buffer and the head, a sample elsewhere.
        bool near = cut % 4096 < 8 || cut % 4096 > 4088 || (cut + 8 > head.size() && cut < head.size() + 8);
        if (!near && cut % 97 != 0) continue;
        script s;
        s.input = head + *then;
        s.pieces = {cut};
        testing_support::run(s, dispatch);
        ASSERT_TRUE(s.ended && !s.hung) << "cut at " << cut;
        ASSERT_EQ(s.output, want) << "cut at " << cut;
      }
    }
  }
}

// The same table over a real socket: the transport must not change a byte (Date aside).
TEST(hostile_requests_on_the_wire, same_bytes_as_the_script) {
  const std::regex any_date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  for (const hostile& h : table) {
    SCOPED_TRACE(h.note);
    testing_support::client c(testing_support::greeting_port(), false, std::chrono::seconds(2));
    c.send(h.input());
    std::string want = h.output(), got;
    if (h.closes) {
      EXPECT_TRUE(c.closed(&got));
    } else {
      // The connection stays open: read until the expected amount has come (Dates are equal in size).
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline)
        got += c.read_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(std::regex_replace(got, any_date, date), want);
  }
}

}  // namespace
