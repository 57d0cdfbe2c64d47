// Framing and persistence decisions of the response writer, through the connection task over the
// scripted peer: request bytes and handler actions in, exact answer bytes and the connection's
// fate out.
#include "server/http/response_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server/core/rfc7230.hpp"
#include "server/http/request.hpp"
#include "support/expected.hpp"
#include "support/script_io.hpp"

namespace {

using http::response_writer;

const std::string& D = testing_support::script_date_line;
const std::string& text = testing_support::text_plain;

struct outcome {
  std::string bytes;  // the first answer
  bool keep_alive;    // a request after it was answered
  bool linger;        // the connection closed with the closing pause
  bool drained;       // body bytes were read before the answer went out
};

// Sends head and body, then one more request, over the scripted peer; `handler` answers the
// first request.
outcome answer(const std::string& head, const std::string& body,
               const std::function<void(response_writer&)>& handler) {
  testing_support::script s;
  s.input = head + body + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  // Ending the first receive at the head also makes the drained measure below work: a count of
  // bytes read above head.size() can come only from a later receive.
  s.pieces = {head.size()};  // the body comes with a later receive
  int calls = 0;
  http::handler h = [&](response_writer& w, const http::request&) {
    // The counter separates the request under test from the trailing GET, whose body "next" is the
    // marker that keep_alive looks for.
    if (calls++ == 0) handler(w);
    else w.write("next");
  };
  testing_support::run(s, h);
  EXPECT_TRUE(s.ended && !s.hung) << head;
  std::vector<testing_support::answer> got;
  // An answer to HEAD may carry Content-Length: 10 with no body behind it, so the reader has to be
  // told or it would take the next answer for the body. This holds for index 0 alone, since the
  // follow-up request is a GET.
  bool is_head = head.starts_with("HEAD");
  std::string err = testing_support::read_answers(s.output, [&](std::size_t i) { return is_head && i == 0; }, got);
  EXPECT_EQ(err, "") << head;
  outcome o;
  // If no answer could be parsed, the raw output stands in, so the failed comparison still shows
  // what was sent.
  o.bytes = got.empty() ? s.output : got[0].raw;
  // Both conditions are needed: a closed connection yields one answer, and a follow-up request
  // misread after leftover body bytes would not give exactly "next".
  o.keep_alive = got.size() == 2 && got[1].body == "next";
  o.linger = s.pauses > 0;
  // The count is taken at the first send, so body bytes read after the answer began do not count.
  // Without a body, the bytes after the head are the next request, and those must not be read
  // early either.
  o.drained = s.input_read_at_first_send > head.size();
  return o;
}

auto writes(std::string body) {
  // The body is captured by value because the lambda is stored in a framing_case and runs long
  // after the argument of writes is gone.
  return [body](response_writer& w) { w.write(body); };
}

struct framing_case {
  const char* note;
  std::string head;
  std::function<void(response_writer&)> handler;
  std::string body;  // what the peer sends after the head
  std::string bytes;
  // Compared one to one with the fields of the same name in outcome.
  bool keep_alive, linger, drained;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the note in place of a
// dump of the object's bytes.
void PrintTo(const framing_case& c, std::ostream* os) { *os << c.note; }

class framing : public ::testing::TestWithParam<framing_case> {};

TEST_P(framing, head_body_and_persistence) {
  const framing_case& c = GetParam();
  outcome o = answer(c.head, c.body, c.handler);
  // EXPECT lets the other three checks run after a mismatch, so one run shows both the bytes and
  // the connection's fate.
  EXPECT_EQ(o.bytes, c.bytes) << c.note;
  EXPECT_EQ(o.keep_alive, c.keep_alive) << c.note;
  EXPECT_EQ(o.linger, c.linger) << c.note;
  EXPECT_EQ(o.drained, c.drained) << c.note;
}

const std::string get11 = "GET /docs HTTP/1.1\r\nHost: x\r\n\r\n";
// One byte more than the 2048 the writer can hold back. The head then goes out before the handler
// returns, when the total length is still unknown.
const std::string big(2049, 'b');
const std::string ended;  // no body

// The cases fall into three groups: framing by version, method and size; merging of handler
// headers with the fixed ones; and the fate of an unread request body. In the last group, 100000
// bytes are read and the connection kept, while a declared 262144 is refused unread, with the
// pause. A chunked body declares no total, so its 300000 bytes (hex 493e0) are found too big only
// by reading: drained and linger are both true. Broken coding and an unread body after
// 100-continue close without the pause.
INSTANTIATE_TEST_SUITE_P(
    writer, framing,
    ::testing::Values(
        framing_case{"the common greeting", get11, writes("hello/docs"), ended,
                     "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 10\r\n" + text + "\r\nhello/docs",
                     true, false, false},
        framing_case{"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     writes("hi"), ended,
                     "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 2\r\n" + text +
                         "Connection: close\r\n\r\nhi",
                     false, false, false},
        framing_case{"HTTP/1.0 closes without saying so", "GET / HTTP/1.0\r\n\r\n", writes("hi"), ended,
                     "HTTP/1.0 200 OK\r\n" + D + "Content-Length: 2\r\n" + text + "\r\nhi", false, false,
                     false},
        framing_case{"HTTP/1.0 keep-alive with a length",
                     "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", writes("hi"), ended,
                     "HTTP/1.0 200 OK\r\n" + D + "Content-Length: 2\r\n" + text +
                         "Connection: keep-alive\r\n\r\nhi",
                     true, false, false},
        framing_case{"HTTP/1.0 keep-alive without a length runs to the close",
                     "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", writes(big), ended,
                     "HTTP/1.0 200 OK\r\n" + D + text + "\r\n" + big, false, false, false},
        framing_case{"HTTP/1.1 past the buffer is chunked", get11, writes(big), ended,
                     "HTTP/1.1 200 OK\r\n" + D + text + "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                         big + "\r\n0\r\n\r\n",
                     true, false, false},
        framing_case{"chunks follow the buffer: 100 then 3000 bytes", get11,
                     [](response_writer& w) {
                       // These 100 bytes stay in the buffer, and the next write tops them up with
                       // 1948 to the full 2048, which is the first chunk, hex 800. The remaining
                       // 1052 bytes form the second, hex 41c. A 2049-byte write into an empty
                       // buffer instead leaves as a single chunk, hex 801.
                       w.write(std::string(100, 'a'));
                       w.write(std::string(3000, 'b'));
                     },
                     ended,
                     "HTTP/1.1 200 OK\r\n" + D + text + "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
                         std::string(100, 'a') + std::string(1948, 'b') + "\r\n41c\r\n" +
                         std::string(1052, 'b') + "\r\n0\r\n\r\n",
                     true, false, false},
        framing_case{"HEAD within the buffer keeps the length", "HEAD /docs HTTP/1.1\r\nHost: x\r\n\r\n",
                     writes("hello/docs"), ended,
                     "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 10\r\n" + text + "\r\n", true, false,
                     false},
        framing_case{"HEAD past the buffer: no length, no chunking",
                     "HEAD /docs HTTP/1.1\r\nHost: x\r\n\r\n", writes(big), ended,
                     "HTTP/1.1 200 OK\r\n" + D + text + "\r\n", true, false, false},
        framing_case{"HEAD with nothing written has no length", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
                     [](response_writer& w) { w.set_status(301); }, ended,
                     "HTTP/1.1 301 Moved Permanently\r\n" + D + "\r\n", true, false, false},
        framing_case{"an empty answer gets a zero length", get11,
                     [](response_writer& w) { w.set_status(301); }, ended,
                     "HTTP/1.1 301 Moved Permanently\r\n" + D + "Content-Length: 0\r\n\r\n", true,
                     false, false},
        framing_case{"a status without a body drops what is written", get11,
                     [](response_writer& w) {
                       // With 204 the head carries neither a length nor a type, and the write
                       // below leaves no trace in the answer, so the connection can be kept.
                       w.set_status(204);
                       w.write("dropped");
                     },
                     ended, "HTTP/1.1 204 No Content\r\n" + D + "\r\n", true, false, false},
        framing_case{"handler headers sort by name, the fixed ones follow", get11,
                     [](response_writer& w) {
                       // Names are given in mixed case and out of order on purpose: the answer has
                       // them in canonical form and sorted, ahead of Date and Content-Length.
                       w.set_header("x-b", "2");
                       w.add_header("a-first", "1");
                       // A type set by the handler replaces the sniffed one, so no second
                       // Content-Type follows Date.
                       w.set_header("content-type", "text/html; charset=utf-8");
                       // Joins the earlier x-b despite the different case, and the two values go
                       // out as separate lines in the order they were given.
                       w.add_header("X-B", "3");
                       w.write("<p>");
                     },
                     ended,
                     "HTTP/1.1 200 OK\r\nA-First: 1\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "X-B: 2\r\nX-B: 3\r\n" +
                         D + "Content-Length: 3\r\n\r\n<p>",
                     true, false, false},
        framing_case{"the handler's Connection: close is not doubled", get11,
                     [](response_writer& w) {
                       // The handler's header does two things: it ends an HTTP/1.1 connection that
                       // would otherwise be kept, and it stands in its sorted place before Date,
                       // with no further close line after the fixed headers.
                       w.set_header("Connection", "close");
                       w.set_status(417);
                     },
                     ended,
                     "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n" + D +
                         "Content-Length: 0\r\n\r\n",
                     false, false, false},
        framing_case{"closing replaces the handler's other Connection value",
                     "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     [](response_writer& w) { w.set_header("Connection", "upgrade"); }, ended,
                     "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 0\r\nConnection: close\r\n\r\n",
                     false, false, false},
        framing_case{"a small body is drained and the connection kept",
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", writes("hi"),
                     std::string(100000, 'x'), "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 2\r\n" + text + "\r\nhi",
                     true, false, true},
        framing_case{"a declared body of 256 KiB is too big without reading",
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n", writes("hi"),
                     std::string(1000, 'x'),
                     "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 2\r\n" + text +
                         "Connection: close\r\n\r\nhi",
                     false, true, false},
        framing_case{"a chunked body past the limit", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                     writes("hi"), "493e0\r\n" + std::string(300000, 'x') + "\r\n0\r\n\r\n",
                     "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 2\r\n" + text +
                         "Connection: close\r\n\r\nhi",
                     false, true, true},
        framing_case{"broken chunked coding closes without the pause",
                     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", writes("hi"),
                     "zz\r\n",
                     "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 2\r\n" + text +
                         "Connection: close\r\n\r\nhi",
                     false, false, true},
        framing_case{"too big says so to HTTP/1.0 too",
                     "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
                     writes("hi"), std::string(1000, 'x'),
                     "HTTP/1.0 200 OK\r\n" + D + "Content-Length: 2\r\n" + text +
                         "Connection: close\r\n\r\nhi",
                     false, true, false},
        framing_case{"an unread body after 100-continue closes, unread",
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n",
                     writes("hi"), std::string(10, 'x'),
                     "HTTP/1.1 200 OK\r\n" + D + "Content-Length: 2\r\n" + text +
                         "Connection: close\r\n\r\nhi",
                     false, false, false},
        framing_case{"a discard past its limit: Connection: close among the handler's headers",
                     "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
                     [](response_writer& w) {
                       // A length given by the handler is sent among its sorted headers, and no
                       // computed one is added after Date.
                       w.set_header("Content-Length", "0");
                       // The body of 5000 bytes is longer than the 4096 allowed here, so the
                       // connection cannot be reused. The close is decided before the head is
                       // written and sorts ahead of Content-Length, unlike the writer's own close,
                       // which comes last.
                       w.discard_body(4096);
                       w.set_status(200);
                     },
                     std::string(5000, 'x'),
                     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n" + D + "\r\n",
                     false, true, true},
        framing_case{"a discard within its limit keeps the connection",
                     "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n",
                     [](response_writer& w) {
                       w.set_header("Content-Length", "0");
                       // All 50 bytes fit within the limit and are consumed, so the next request
                       // is read from its proper start.
                       w.discard_body(4096);
                     },
                     std::string(50, 'x'), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + D + "\r\n", true, false,
                     true}));

TEST(writer, headers_and_status_are_fixed_once_the_head_is_written) {
  outcome o = answer(get11, "", [](response_writer& w) {
    w.write(big);  // passes the buffer on: the head is written now
    // Neither this status nor the header below may show in the answer, because the 200 head has
    // already gone out.
    w.set_status(404);
    w.set_header("X-Late", "1");
  });
  EXPECT_EQ(o.bytes.substr(0, o.bytes.find("\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(o.bytes.find("X-Late"), std::string::npos);
}

// A write in pieces frames the body exactly as one write of them joined: the length or the
// chunks, the sniffed type, whatever the buffer held before it, on either version and for HEAD.
TEST(writer, a_write_in_pieces_answers_as_the_joined_write) {
  std::string body;
  // The running alphabet makes bytes depend on their position, so pieces that are swapped or lost
  // change the output.
  for (std::size_t i = 0; i < 300000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  // Six bytes replace six, so the length stays 300000. The tag opens the answer only when nothing
  // is written before it; after the prefix the sniffer sees a run of p first.
  body.replace(0, 6, "<html>");  // something for the sniffer to find
  for (std::string head : {get11, std::string("GET / HTTP/1.0\r\n\r\n"), std::string("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    for (std::size_t before : {0, 100}) {
      // The sizes sit on both sides of the 2048-byte buffer: 2048 and 2049 when it starts empty,
      // 1948 and 1949 when it already holds 100.
      for (std::size_t size : {10, 1948, 1949, 2048, 2049, 3000, 300000}) {
        std::string all = body.substr(0, size);
        std::string prefix(before, 'p');
        outcome joined = answer(head, "", [&](response_writer& w) {
          // Skipped for zero, so that the write under test is then the handler's first call.
          if (before) w.write(prefix);
          w.write(all);
        });
        // Cuts at 0 and at size make one piece empty, and 5 splits "<html>" before its last
        // character, so sniffing has to look across the pieces. The explicit std::size_t keeps the
        // list to one type, which its deduction requires.
        for (std::size_t cut : {std::size_t{0}, std::size_t{5}, size / 2, size}) {
          SCOPED_TRACE(head.substr(0, head.find('\r')) + ", " + std::to_string(before) + " before, " +
                       std::to_string(size) + " cut at " + std::to_string(cut));
          outcome pieces = answer(head, "", [&](response_writer& w) {
            if (before) w.write(prefix);
            std::string_view v(all);
            // The views point into all, which outlives the call. A cut equal to the size is valid
            // for substr and gives an empty view.
            w.write({v.substr(0, cut), v.substr(cut)});
          });
          EXPECT_EQ(pieces.bytes, joined.bytes);
          EXPECT_EQ(pieces.keep_alive, joined.keep_alive);
        }
      }
    }
  }
}

TEST(writer, names_are_canonical_and_tokens_are_found_case_insensitively) {
  std::string out;
  http::rfc7230::canonical_name("x-content-TYPE-options", out);
  EXPECT_EQ(out, "X-Content-Type-Options");
  EXPECT_TRUE(http::rfc7230::has_token("keep-alive, Close", "close"));
  // Matching is by whole token: "closed" merely begins with the word and must not count.
  EXPECT_FALSE(http::rfc7230::has_token("closed", "close"));
}

}  // namespace
