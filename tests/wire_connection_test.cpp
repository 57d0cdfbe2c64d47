// The connection loop over a real socket: unreadable heads, the head limit, request bodies,
// expectations, pipelining and the ways a connection ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/client.hpp"
#include "support/expected.hpp"
#include "support/server.hpp"

using namespace std::chrono_literals;
using testing_support::client;
using testing_support::greeting_port;

namespace {

using testing_support::raw;

struct raw_case {
  const char* note;
  std::string request;
  std::string answer;  // the exact bytes, after which the connection closes
};

void PrintTo(const raw_case& c, std::ostream* os) { *os << c.note; }

class raw_answers : public ::testing::TestWithParam<raw_case> {};

// Compares everything received up to the close without parsing it, so an extra header or a second
// answer fails the case too.
TEST_P(raw_answers, exact_bytes_then_close) {
  const raw_case& c = GetParam();
  client cl(greeting_port());
  cl.send(c.request);
  std::string got;
  EXPECT_TRUE(cl.closed(&got)) << c.note;
  EXPECT_EQ(got, c.answer) << c.note;
}

const std::string bare = raw("400 Bad Request");

// The "NOT A REQUEST" row has no empty line, so a server that waited for a complete head would not
// answer it. In "a\x01z" the z ends the hex escape; a hex digit there would become part of it.
INSTANTIATE_TEST_SUITE_P(
    service, raw_answers,
    ::testing::Values(
        raw_case{"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n",
                 raw("400 Bad Request: missing required Host header")},
        raw_case{"HTTP/2.0 outside the preface", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
                 raw("400 Bad Request: unsupported protocol version")},
        raw_case{"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
                 raw("400 Bad Request: too many Host headers")},
        raw_case{"a Host byte outside the set", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                 raw("400 Bad Request: malformed Host header")},
        raw_case{"a field name that is not a token", "GET / HTTP/1.1\r\nHost: a\r\nBad(Name): v\r\n\r\n",
                 raw("400 Bad Request: invalid header name")},
        raw_case{"a control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
                 raw("400 Bad Request: invalid header value")},
        raw_case{"a bad percent-escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", bare},
        raw_case{"garbage is answered without waiting for the head", "NOT A REQUEST\r\n", bare},
        raw_case{"both Content-Length and chunked",
                 "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                 bare},
        raw_case{"a signed Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\n",
                 bare}));

// An end of stream before any byte is not a broken request, so no 400 is due; the next test, with
// a head begun, gets one.
TEST(connection, nothing_sent_gets_nothing) {
  client cl(greeting_port());
  cl.shutdown_write();
  std::string got;
  EXPECT_TRUE(cl.closed(&got));
  EXPECT_EQ(got, "");
}

TEST(connection, a_cut_off_head_after_shutdown_gets_the_bare_400) {
  client cl(greeting_port());
  cl.send("GET / HTTP/1.1\r\nHost: a\r\n");
  cl.shutdown_write();
  std::string got;
  EXPECT_TRUE(cl.closed(&got));
  EXPECT_EQ(got, bare);
}

TEST(connection, empty_lines_before_a_request_line_are_ignored) {
  client cl(greeting_port());
  // A CRLF after a body, as some clients send, and empty lines of either kind before a request.
  cl.send("POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok\r\n"
          "\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n\r");
  // Content-Length: 2 covers only "ok", so the CRLF, LF and CRLF after it lie between the two
  // requests. The final lone CR must not hold back the second answer.
  auto one = cl.read();
  auto two = cl.read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "hello/one");
  EXPECT_EQ(two->body, "hello/two");
  // A lone CR waits for its LF.
  cl.send("\nGET /three HTTP/1.1\r\nHost: a\r\n\r\n");
  auto three = cl.read();
  ASSERT_TRUE(three);
  EXPECT_EQ(three->body, "hello/three");
  // A request, empty lines and then the end: that request's answer, and nothing more.
  cl.send("GET /four HTTP/1.1\r\nHost: a\r\n\r\n\r\n\r\n");
  cl.shutdown_write();
  auto four = cl.read();
  ASSERT_TRUE(four);
  EXPECT_EQ(four->body, "hello/four");
  std::string rest;
  EXPECT_TRUE(cl.closed(&rest));
  EXPECT_EQ(rest, "");
}

// The same request as HTTP/1.1 is refused for its missing Host, in the first raw_answers case.
TEST(connection, http10_without_host_is_greeted) {
  auto r = testing_support::exchange(greeting_port(), "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello/");
}

// The head limit counts socket bytes through a 4096-byte buffer: exactly 1 MiB always passes.
std::string head_of(std::size_t size) {
  std::string start = "GET /limit HTTP/1.1\r\nHost: a\r\nX: ";
  // The fixed start is 33 bytes and the closing CRLFs 4, so for 1 MiB the filler is 1048576 - 37 =
  // 1048539 bytes. size must be at least 37, because the subtraction is unsigned and would wrap.
  std::string head = start + std::string(size - start.size() - 4, 'v') + "\r\n\r\n";
  return head;
}

TEST(connection, a_head_of_exactly_the_limit_is_accepted) {
  client cl(greeting_port(), false, 10s);
  std::string head = head_of(1 << 20);
  ASSERT_EQ(head.size(), 1u << 20);
  cl.send(head);
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello/limit");
  // And the connection is still good for an ordinary request.
  cl.send("GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  auto again = cl.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "hello/after");
}

// The closing procedure: the answer, the end of data at once, and the socket closed about 500 ms
// later (seen as the reset that a byte left unread on the server's side provokes).
void expect_lingering_close(client& cl) {
  // ASSERT in a helper returns from the helper only, so the calling test still goes on to its own
  // cleanup, such as joining a thread.
  std::string rest;
  ASSERT_TRUE(cl.closed(&rest));
  EXPECT_EQ(rest, "");
  auto closed_after = cl.time_until_reset(3s);
  ASSERT_TRUE(closed_after) << "the socket was never closed";
  // A socket closed at once fails the lower bound; the upper one leaves room for a slow machine.
  EXPECT_GT(*closed_after, 300ms);
  EXPECT_LT(*closed_after, 1500ms);
}

TEST(connection, a_head_past_the_read_limit_gets_431_then_the_closing_procedure) {
  client cl(greeting_port(), false, 10s);
  // One byte more than the limit plus a full buffer, 1052673 in all. Sizes between the exact limit
  // and this are pinned by neither test.
  std::string head = head_of((1 << 20) + 4096 + 1);
  // Sending over 1 MiB can block once the server stops reading, so it runs beside the reads. Up to
  // join() the test body uses only EXPECT: an early return would destroy a joinable thread and end
  // the program.
  std::thread writer([&] { cl.send(head); });
  std::string answer = raw("431 Request Header Fields Too Large");
  std::string got;
  // Stops at the expected length and leaves the end of the stream for expect_lingering_close() to
  // observe. An empty read ends the loop only after some bytes have come.
  while (got.size() < answer.size()) {
    std::string more = cl.read_for(100ms);
    if (more.empty() && got.size() > 0) break;
    got += more;
  }
  EXPECT_EQ(got, answer);
  expect_lingering_close(cl);
  writer.join();
}

TEST(connection, a_body_too_big_to_read_gets_connection_close_and_the_closing_procedure) {
  client cl(greeting_port());
  // Only 1000 of the announced 300000 bytes are sent, so the answer has to follow from the
  // declared length without waiting for the rest.
  cl.send("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'b'));
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "hello/big");
  expect_lingering_close(cl);
}

TEST(connection, bodies_below_the_limit_are_read_and_dropped) {
  client cl(greeting_port());
  // The server has to consume exactly 100000 bytes, or the next request would not start at "GET
  // /two". Together with the 300000 above, this brackets the limit.
  cl.send("POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
          std::string(100000, 'x') + "GET /two HTTP/1.1\r\nHost: a\r\n\r\n");
  auto one = cl.read();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, "hello/one");
  EXPECT_FALSE(one->header("Connection"));
  auto two = cl.read();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body, "hello/two");
}

// Encodes total bytes in chunks of at most piece bytes: chunked(5000, 1000) gives five chunks
// headed 3e8, then the zero chunk. A remainder makes a shorter last chunk. piece must not be 0, or
// the loop would not advance.
std::string chunked(std::size_t total, std::size_t piece) {
  std::string out;
  char size[32];
  while (total > 0) {
    std::size_t n = std::min(total, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'c') + "\r\n";
    total -= n;
  }
  return out + "0\r\n\r\n";
}

TEST(connection, chunked_bodies_are_drained_up_to_the_limit) {
  {
    client cl(greeting_port());
    cl.send("POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunked(5000, 1000) + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->header("Connection"));
    auto next = cl.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "hello/next");
  }
  {
    client cl(greeting_port());
    // A chunked body does not announce its total, so the server meets the limit only while
    // reading, and the writer may then block.
    std::thread writer([&] {
      cl.send("POST /large HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
              chunked(300000, 16384));
    });
    auto r = cl.read();
    // Joined before the ASSERT, whose early return would otherwise destroy a joinable thread.
    writer.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(cl.closed());
  }
}

TEST(connection, a_smuggled_request_in_a_body_is_not_answered) {
  client cl(greeting_port());
  std::string inner = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // Content-Length covers all 35 bytes of the inner request. Were the body taken for a request,
  // the second answer would be "hello/smuggled".
  cl.send("POST /outer HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(inner.size()) +
          "\r\n\r\n" + inner + "GET /real HTTP/1.1\r\nHost: a\r\n\r\n");
  auto outer = cl.read();
  auto real = cl.read();
  ASSERT_TRUE(outer && real);
  EXPECT_EQ(outer->body, "hello/outer");
  EXPECT_EQ(real->body, "hello/real");
}

TEST(connection, expect_100_continue_gets_no_interim_answer_and_closes) {
  client cl(greeting_port());
  // The 10 announced bytes are never sent, so the answer must not wait for them.
  cl.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(cl.closed());
}

TEST(connection, pipelined_requests_are_answered_in_order_in_one_write) {
  client cl(greeting_port());
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  cl.send(batch);
  for (int i = 0; i < 16; ++i) {
    auto r = cl.read();
    ASSERT_TRUE(r) << i;
    // Each path carries its index, so a lost, repeated or swapped answer shows as a wrong body at
    // that i.
    EXPECT_EQ(r->body, "hello/p" + std::to_string(i));
  }
}

TEST(connection, one_byte_at_a_time) {
  client cl(greeting_port());
  std::string req = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  for (char ch : req) {
    cl.send(std::string(1, ch));
    // The pause makes it likely that the 31 bytes arrive in separate receives, so the parser has
    // to resume from many different partial heads.
    std::this_thread::sleep_for(1ms);
  }
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello/slow");
}

TEST(connection, an_idle_keep_alive_connection_stays_open) {
  client cl(greeting_port());
  cl.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(cl.read());
  // 700 ms is longer than the roughly 500 ms of the closing procedure, so a connection that had
  // entered it would be gone by now.
  EXPECT_FALSE(cl.closes_within(700ms));
  cl.send("GET /b HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello/b");
}

}  // namespace
