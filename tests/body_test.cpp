#include "server/core/body.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using http::body_status;

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

struct outcome {
  body_status status = body_status::more;
  std::string data;
  std::string rest;  // input left unconsumed once the decoder stops
};

// Feeds the pieces in order, draining each, and checks the protocol on every call: `more` only
// once a piece is used up, `data` never empty and never above max, always inside the input.
template <class Decoder>
outcome feed(Decoder& d, const std::vector<std::string_view>& pieces, std::uint64_t max) {
  outcome o;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    std::string_view in = pieces[k];
    // A turn yields at least one byte of data or ends the piece, so size + 1 turns are enough:
    // "hello" with max 1 takes five for data and one for the closing status. The bound keeps a
    // decoder that makes no progress from hanging the test.
    for (std::size_t guard = 0; guard <= pieces[k].size() + 2; ++guard) {
      std::string_view before = in, out;
      body_status st = d.next(in, out, max);
      // The decoder may only drop bytes from the front of in: its end must stay where it was, or
      // bytes of the next request would be lost.
      EXPECT_TRUE(in.data() >= before.data() && in.data() + in.size() == before.data() + before.size());
      if (st == body_status::data) {
        EXPECT_FALSE(out.empty());
        EXPECT_LE(out.size(), max);
        // The data must lie in the part just consumed, before the new start of in, so that no byte
        // is both delivered and left to be read again.
        EXPECT_TRUE(out.data() >= before.data() && out.data() + out.size() <= in.data());
        o.data.append(out);
        // The same piece is offered again even when it is now empty: a length body whose last byte
        // was just delivered reports its end on that call, with no further input.
        continue;
      }
      if (st == body_status::more) {
        EXPECT_TRUE(in.empty());
        break;
      }
      o.status = st;
      o.rest = in;
      // Pieces never offered are joined to the rest, so the leftover reads the same for every
      // split. The outer k can be moved on here because the function returns right after.
      for (++k; k < pieces.size(); ++k) o.rest.append(pieces[k]);
      return o;
    }
  }
  o.status = body_status::more;
  return o;
}

// For an error row, data is what was delivered before the fault: "5\r\nhelloX" still yields
// "hello".
struct row {
  const char* what;
  std::string in;
  body_status status;  // after all input is fed
  std::string data;    // the body bytes decoded by then
};

const std::string after = "GET / HTTP/1.1\r\n";  // the next request on the connection

const std::vector<row> rows = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", body_status::done, "hello"},
    {"several chunks, hex in both cases", "3\r\nabc\r\nA\r\n0123456789\r\na\r\nABCDEFGHIJ\r\n0\r\n\r\n",
     body_status::done, "abc0123456789ABCDEFGHIJ"},
    {"empty body", "0\r\n\r\n", body_status::done, ""},
    {"extensions skipped", "5;name=value;flag\r\nhello\r\n0;last=\"a;b c\"\r\n\r\n", body_status::done, "hello"},
    {"BWS before extensions", "5 \t; n = v\r\nhello\r\n0 ;x\r\n\r\n", body_status::done, "hello"},
    {"BWS then line end", "5 \r\nhello\r\n0\t\r\n\r\n", body_status::done, "hello"},
    {"obs-text in an extension", "5;n=\xC3\xA9\r\nhello\r\n0\r\n\r\n", body_status::done, "hello"},
    {"trailers dropped", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY:\t2 \r\n\r\n", body_status::done, "hello"},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", body_status::done, "hello"},
    {"leading zeros are not significant digits", "0000000000000000000000005\r\nhello\r\n0\r\n\r\n",
     body_status::done, "hello"},
    {"largest size", "7fffffffffffffff\r\nab", body_status::more, "ab"},
    {"data with CR LF inside", "4\r\n\r\n\r\n\r\n0\r\n\r\n", body_status::done, "\r\n\r\n"},
    {"NUL bytes in data", "3\r\n\0\0\0\r\n0\r\n\r\n"s, body_status::done, "\0\0\0"s},
    {"cut inside the data", "5\r\nhel", body_status::more, "hel"},
    {"cut inside the trailer", "1\r\nx\r\n0\r\nA: b\r\n", body_status::more, "x"},
    {"nothing yet", "", body_status::more, ""},

    {"size past 2^63-1", "8000000000000000\r\n", body_status::error, ""},
    {"seventeen significant digits", "10000000000000000\r\n", body_status::error, ""},
    {"no size", "\r\nhello\r\n", body_status::error, ""},
    {"extension without size", ";x\r\n", body_status::error, ""},
    {"non-hex size", "g\r\n", body_status::error, ""},
    {"junk after the size", "5x\r\nhello\r\n", body_status::error, ""},
    {"0x prefix", "0x5\r\nhello\r\n", body_status::error, ""},
    {"signed size", "-5\r\n", body_status::error, ""},
    {"space before the size", " 5\r\n", body_status::error, ""},
    {"space inside the size", "5 5\r\n", body_status::error, ""},
    // Every line of the coding ends with CR LF, never a bare LF or CR: a peer in front that reads
    // them otherwise would see other chunk boundaries, and another request inside this body.
    {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", body_status::error, ""},
    {"bare LF after an extension", "5;x=y\nhello\r\n0\r\n\r\n", body_status::error, ""},
    {"bare LF after BWS", "5 \nhello\r\n0\r\n\r\n", body_status::error, ""},
    {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", body_status::error, "hello"},
    {"bare LF after the last chunk", "5\r\nhello\r\n0\n\r\n", body_status::error, "hello"},
    {"bare LF after a trailer", "0\r\nT: v\n\r\n", body_status::error, ""},
    {"bare LF as the final line", "5\r\nhello\r\n0\r\n\n", body_status::error, "hello"},
    {"bare LF as the final line after a trailer", "0\r\nT: v\r\n\n", body_status::error, ""},
    {"bare LF everywhere", "5\nhello\n0\nT: v\n\n", body_status::error, ""},
    {"CR without LF on the size line", "5\rhello\r\n", body_status::error, ""},
    {"CR without LF after an extension", "5;x\rhello\r\n", body_status::error, ""},
    {"CR without LF after the last chunk", "5\r\nhello\r\n0\rX\r\n\r\n", body_status::error, "hello"},
    {"CR without LF after a trailer", "0\r\nT: v\rX\r\n\r\n", body_status::error, ""},
    {"CR CR LF after the size", "5\r\r\nhello\r\n0\r\n\r\n", body_status::error, ""},
    {"control byte in an extension", "5;a\x01z\r\nhello\r\n", body_status::error, ""},
    {"DEL in an extension", "5;a\x7F\r\nhello\r\n", body_status::error, ""},
    {"data not followed by a line end", "5\r\nhelloX\r\n0\r\n\r\n", body_status::error, "hello"},
    {"CR without LF after the data", "5\r\nhello\rX\n", body_status::error, "hello"},
    {"size line of 4096 bytes", "1;" + std::string(4094, 'e') + "\r\nx\r\n0\r\n\r\n", body_status::done, "x"},
    {"size line of 4097 bytes", "1;" + std::string(4095, 'e') + "\r\nx\r\n0\r\n\r\n", body_status::error, ""},
    {"size line of zeros past the bound", std::string(4097, '0') + "\r\n\r\n", body_status::error, ""},
    {"trailer without colon", "0\r\nbad\r\n\r\n", body_status::error, ""},
    {"trailer with empty name", "0\r\n: v\r\n\r\n", body_status::error, ""},
    {"folded trailer", "0\r\nA: b\r\n c\r\n\r\n", body_status::error, ""},
    {"control byte in a trailer", "0\r\nA: b\x01\r\n\r\n", body_status::error, ""},
    {"CR without LF as the final line", "0\r\n\rX", body_status::error, ""},
    {"trailer section at its bound", "0\r\nA:" + std::string(65536 - 6, 'v') + "\r\n\r\n", body_status::done,
     ""},
    {"trailer section past its bound", "0\r\nA:" + std::string(65536 - 5, 'v') + "\r\n\r\n",
     body_status::error, ""},
};

// The views point into the caller's string, which must outlive them. An empty string gives no
// pieces at all, so feed then returns more without calling the decoder.
std::vector<std::string_view> bytes(std::string_view s) {
  std::vector<std::string_view> v;
  for (std::size_t i = 0; i < s.size(); ++i) v.push_back(s.substr(i, 1));
  return v;
}

void expect_outcome(const row& c, const outcome& o, const std::string& why) {
  // A fatal assertion leaves only this helper; the calling test goes on with its next split.
  ASSERT_EQ(o.status, c.status) << why;
  EXPECT_EQ(o.data, c.data) << why;
  // What an error leaves unread is not compared, so the table does not fix where in the input a
  // decoder gives up.
  if (c.status == body_status::done) {
    EXPECT_EQ(o.rest, after) << why;
  }
}

TEST(chunked_decoder, whole_split_and_byte_by_byte) {
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    // A finished body leaves the next request's bytes in place.
    const std::string in = c.status == body_status::done ? c.in + after : c.in;
    // A cap of 3 hands out "hello" as "hel" and "lo", so a chunk has to survive being delivered
    // over several calls.
    for (std::uint64_t max : {unlimited, std::uint64_t{1}, std::uint64_t{3}}) {
      std::string why = "max " + std::to_string(max);
      http::chunked_decoder whole;
      expect_outcome(c, feed(whole, {in}, max), "whole, " + why);
      EXPECT_EQ(whole.ended(), c.status == body_status::done);

      http::chunked_decoder each;
      expect_outcome(c, feed(each, bytes(in), max), "byte by byte, " + why);
    }
    if (in.size() > 512) continue;  // the bound rows are long; every byte is a split there anyway
    // Both ends are included: a cut at 0 offers an empty first piece, to which the decoder must
    // answer more without changing its state.
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      http::chunked_decoder d;
      std::string_view v = in;
      expect_outcome(c, feed(d, {v.substr(0, cut), v.substr(cut)}, unlimited), "cut at " + std::to_string(cut));
    }
  }
}

TEST(chunked_decoder, end_and_error_are_final) {
  http::chunked_decoder d;
  std::string_view in = "0\r\n\r\n", out;
  ASSERT_EQ(d.next(in, out, unlimited), body_status::done);
  std::string_view more = "5\r\nhello\r\n";
  EXPECT_EQ(d.next(more, out, unlimited), body_status::done);
  // All 10 bytes are still there: a finished decoder takes nothing from a following request.
  EXPECT_EQ(more.size(), 10u);

  http::chunked_decoder bad;
  in = "z\r\n";
  ASSERT_EQ(bad.next(in, out, unlimited), body_status::error);
  std::string_view good = "5\r\nhello\r\n0\r\n\r\n";
  EXPECT_EQ(bad.next(good, out, unlimited), body_status::error);
  // ended() tells a complete body from a broken one, so it stays false after an error.
  EXPECT_FALSE(bad.ended());
}

// With no room the framing up to the next data is taken, and the end is still seen.
TEST(chunked_decoder, zero_max) {
  http::chunked_decoder d;
  std::string_view in = "5\r\nhello\r\n0\r\n\r\n", out;
  // feed would reject this answer, as it expects data never to be empty. Here data with an empty
  // out means that body bytes are waiting but there is no room for them.
  ASSERT_EQ(d.next(in, out, 0), body_status::data);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(in, "hello\r\n0\r\n\r\n");
  ASSERT_EQ(d.next(in, out, 5), body_status::data);
  EXPECT_EQ(out, "hello");
  // What is left, the line end after the data, the last chunk and the blank line, is all framing
  // and needs no room, so a single call reaches the end.
  EXPECT_EQ(d.next(in, out, 0), body_status::done);
}

TEST(length_decoder, counts_down) {
  struct lrow {
    const char* what;
    std::uint64_t n;
    std::string in;
    body_status status;
    std::string data, rest;
  };
  const lrow lrows[] = {
      {"exact", 5, "hello", body_status::done, "hello", ""},
      {"the next request stays", 5, "helloGET", body_status::done, "hello", "GET"},
      {"short input", 5, "hel", body_status::more, "hel", ""},
      {"empty body ends at once", 0, "GET", body_status::done, "", "GET"},
  };
  for (const lrow& c : lrows) {
    SCOPED_TRACE(c.what);
    for (std::uint64_t max : {unlimited, std::uint64_t{1}, std::uint64_t{2}}) {
      http::length_decoder whole(c.n), each(c.n);
      for (const outcome& o : {feed(whole, {c.in}, max), feed(each, bytes(c.in), max)}) {
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.rest, c.rest);
      }
      // The count falls by what was delivered, not by what was offered: for "hel" out of 5 it is
      // 2, and for "helloGET" it is 0.
      EXPECT_EQ(whole.remaining(), c.n - c.data.size());
    }
  }
}

}  // namespace
