// The connection task: reads requests one after another, answers them in order, and keeps or
// closes the connection as each answer decided. Written against an I/O seam (Io) so that tests
// and fuzzers drive the whole loop from a byte stream; the service instantiates it with socket_io.
//
// Io provides: read(buf, n) and write(buf, n) returning bytes, 0 (read: end of stream), -1
// (failure) or Io::would_block; co_await readable() / writable(); co_await pause() (the 500 ms
// closing pause); shutdown_write(); date(); pool().
//
// Every local of a coroutine lives in its frame for the connection's whole life, so the task
// keeps almost nothing there: the work is done by plain functions of `conn`, and the request in
// progress lives in the pooled buffers.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "server/body.hpp"
#include "server/loop.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace http {

using dispatch_fn = std::function<void(response_writer&, const request&)>;

// Bytes read from the socket for one head: the limit plus one input buffer, so that a head of
// exactly the limit is always accepted whatever the read boundaries.
constexpr std::size_t head_limit = 1 << 20;
constexpr std::size_t head_read_limit = head_limit + conn_buffers::in_size;

// The raw answer for a head that could not be read.
void raw_answer(std::string& out, head_error e);

namespace detail {

enum class step : std::uint8_t {
  ready,   // a whole head is there
  failed,  // the head cannot be read: answer `err` raw
  wait,    // nothing more to read yet
  closed,  // the peer ended the stream before a head began, or a read failed: no answer
};

// Reads into the free end of the input buffer, at most max bytes. Returns bytes read, 0 at end of
// stream, -1 on failure, Io::would_block when nothing is there.
template <class Io>
ssize_t read_some(Io& io, conn_buffers& b, std::size_t max) {
  if (b.in_start == b.in_end) b.in_start = b.in_end = 0;
  if (b.in_end == conn_buffers::in_size && b.in_start > 0) {
    std::memmove(b.in, b.in + b.in_start, b.pending());
    b.in_end -= b.in_start;
    b.in_start = 0;
  }
  std::size_t room = std::min(conn_buffers::in_size - b.in_end, max);
  ssize_t n = io.read(b.in + b.in_end, room);
  if (n > 0) b.in_end += static_cast<std::size_t>(n);
  return n;
}

template <class Io>
struct conn {
  conn(Io& i, const dispatch_fn& d) : io(i), dispatch(d), b(i.pool().acquire()) {}

  Io& io;
  const dispatch_fn& dispatch;
  conn_buffers* b;
  head_error err = head_error::none;
  bool failed = false;  // a write failed: the peer is gone

  response_writer& writer() { return b->writer; }

  // Idle between requests: nothing read, nothing to write, so the buffers can go back.
  bool idle() const { return b->pending() == 0 && !b->spilled && b->out.empty(); }
  void release() {
    io.pool().release(b);
    b = nullptr;
  }
  void acquire() { b = io.pool().acquire(); }

  // Reads until a head is complete, it cannot be, or the socket has nothing more for now.
  step advance() {
    conn_buffers& c = *b;
    for (;;) {
      // Empty lines before a request line are ignored (RFC 7230 3.5): some clients send a CRLF
      // after a body. A lone CR waits for what follows it.
      bool hold = false;
      if (!c.spilled && c.scan.pos == 0) {
        while (c.pending() > 0) {
          std::size_t skip = c.in[c.in_start] == '\n'                                  ? 1
                             : c.pending() >= 2 && c.in[c.in_start] == '\r' &&
                                       c.in[c.in_start + 1] == '\n'
                                 ? 2
                                 : 0;
          if (skip == 0) break;
          c.in_start += skip;
        }
        hold = c.pending() == 1 && c.in[c.in_start] == '\r';
      }
      std::string_view data = c.spilled ? std::string_view{c.big_head}
                                        : std::string_view{c.in + c.in_start, c.pending()};
      if (!hold && c.scan.scan(data) != 0) return step::ready;
      if (!c.line_checked && c.scan.first_line_end != std::string_view::npos) {
        // A broken request line is answered at once, without waiting for the rest of the head.
        c.line_checked = true;
        err = parse_request_line(c.scan.request_line(data), c.req, c.path_buf);
        if (err != head_error::none) return step::failed;
      }
      if (c.read_for_head >= head_read_limit) {
        err = head_error::too_large;
        return step::failed;
      }
      if (!c.spilled && c.in_start == 0 && c.in_end == conn_buffers::in_size) {
        c.big_head.assign(c.in, conn_buffers::in_size);
        c.in_start = c.in_end = 0;
        c.spilled = true;
      }
      std::size_t before = c.in_end;
      ssize_t n = read_some(io, c, head_read_limit - c.read_for_head);
      if (n == Io::would_block) return step::wait;
      if (n == 0 && (c.spilled || c.pending() > 0)) {
        err = head_error::bad_request;  // the peer ended the stream inside a head
        return step::failed;
      }
      if (n <= 0) return step::closed;
      c.read_for_head += static_cast<std::size_t>(n);
      if (c.spilled) {
        c.big_head.append(c.in + before, static_cast<std::size_t>(n));
        c.in_start = c.in_end = 0;
      }
    }
  }

  // Parses the complete head and consumes it from the input.
  void parse() {
    conn_buffers& c = *b;
    std::size_t len = c.scan.scan(c.spilled ? std::string_view{c.big_head}
                                            : std::string_view{c.in + c.in_start, c.pending()});
    std::string_view head;
    if (c.spilled) {
      // What followed the head came with the last read, so it fits the input buffer.
      std::string_view rest = std::string_view{c.big_head}.substr(len);
      std::memcpy(c.in, rest.data(), rest.size());
      c.in_start = 0;
      c.in_end = rest.size();
      head = std::string_view{c.big_head}.substr(0, len);
    } else {
      // The views stay valid until the input buffer is next read, after the handler has run.
      head = std::string_view{c.in + c.in_start, len};
      c.in_start += len;
    }
    err = parse_head(head, c.req, c.path_buf);
  }

  // Runs the handler (or the expectation's answer); the rest of the answer may need the body.
  void start_answer() {
    conn_buffers& c = *b;
    const request& r = c.req;
    response_writer& w = c.writer;
    w.reset(r);
    c.body.reset(r.body == body_kind::chunked, r.body == body_kind::length ? r.content_length : 0);
    c.continue_pending = false;
    if (r.expect_other) {
      w.set_header("Connection", "close");
      w.set_status(417);
    } else {
      c.continue_pending = r.expect_continue && r.at_least(1, 1) && r.body != body_kind::none;
      dispatch(w, r);
    }
    w.finish_handler();
  }

  bool too_big_to_read() const {
    return b->body.known_remaining() >= response_writer::max_drain;
  }

  void finish_answer() {
    b->writer.emit(b->out, io.date());
    if (b->spilled) b->big_head.clear();
    b->next_head();
  }

  // Answers to requests already waiting are gathered into one write.
  bool should_flush() const { return b->out.size() >= conn_buffers::out_size || b->pending() == 0; }

  // Writes what it can without waiting. True when nothing is left (or the peer is gone).
  bool try_flush() {
    std::string& out = b->out;
    while (b->out_done < out.size()) {
      ssize_t n = io.write(out.data() + b->out_done, out.size() - b->out_done);
      if (n == Io::would_block) return false;
      if (n <= 0) {
        failed = true;
        break;
      }
      b->out_done += static_cast<std::size_t>(n);
    }
    out.clear();
    b->out_done = 0;
    return true;
  }

  subtask<bool> flush_rest() {
    while (!try_flush()) co_await io.writable();
    co_return !failed;
  }

  // Reads and drops request body bytes until the body ends or max bytes were seen.
  subtask<drain_result> drain(std::uint64_t max) {
    std::uint64_t got = 0;
    for (;;) {
      conn_buffers& c = *b;
      std::string_view in{c.in + c.in_start, c.pending()};
      std::string_view data;
      body_status st = c.body.next(in, data, max - got);
      c.in_start = static_cast<std::size_t>(in.data() - c.in);
      if (st == body_status::done) {
        c.body.ended = true;
        co_return drain_result::ended;
      }
      if (st == body_status::error) co_return drain_result::failed;
      if (st == body_status::data) {
        got += data.size();
        if (got >= max) co_return drain_result::overflow;
        continue;
      }
      if (c.continue_pending) {
        c.continue_pending = false;
        c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
      }
      ssize_t n;
      while ((n = read_some(io, c, conn_buffers::in_size)) == Io::would_block) {
        if (!try_flush()) {
          // As in the task: what came during the wait for room is read before waiting again.
          if (!co_await flush_rest()) co_return drain_result::failed;
          continue;
        }
        if (failed) co_return drain_result::failed;
        co_await io.readable();
      }
      if (n <= 0) co_return drain_result::failed;
    }
  }
};

}  // namespace detail

// Runs one connection to its end; the task owns the Io, and so the socket, for its whole life.
template <class Io>
task serve_connection(Io io, const dispatch_fn& dispatch) {
  if constexpr (requires { io.attach(); }) {
    if (!io.attach()) co_return;
  }
  detail::conn<Io> c(io, dispatch);
  for (;;) {
    detail::step s;
    while ((s = c.advance()) == detail::step::wait) {
      if (!c.try_flush()) {
        // Input that came while the answer waited for room spent its wake-up on that wait:
        // read again before waiting for more.
        if (!co_await c.flush_rest()) break;
        continue;
      }
      if (c.failed) break;
      if (c.idle()) {
        c.release();
        co_await io.readable();
        c.acquire();
      } else {
        co_await io.readable();
      }
    }
    if (s == detail::step::ready) c.parse();
    if (s == detail::step::failed || c.err != head_error::none) {
      raw_answer(c.b->out, c.err);
      if (!c.try_flush()) co_await c.flush_rest();
      if (c.err == head_error::too_large && !c.failed) {
        io.shutdown_write();
        co_await io.pause();
      }
      break;
    }
    if (s != detail::step::ready) break;

    c.start_answer();
    if (std::uint64_t limit = c.writer().pre_discard()) {
      c.writer().pre_discard_result(co_await c.drain(limit));
    }
    c.writer().decide(c.b->body.ended);
    if (c.writer().wants_drain()) {
      if (c.too_big_to_read()) {
        c.writer().unread_body_result(drain_result::overflow);
      } else {
        c.writer().unread_body_result(co_await c.drain(response_writer::max_drain + 1));
      }
    }
    c.finish_answer();

    if (c.writer().keep_alive()) {
      if (c.should_flush()) {
        if (!c.try_flush()) co_await c.flush_rest();
        if (c.failed) break;
      }
      continue;
    }
    if (!c.try_flush()) co_await c.flush_rest();
    if (c.writer().linger() && !c.failed) {
      io.shutdown_write();
      co_await io.pause();
    }
    break;
  }
  // Answers still gathered for one write go out before the close, however the loop ended.
  if (c.b && !c.b->out.empty() && !c.failed && !c.try_flush()) co_await c.flush_rest();
  if (c.b) io.pool().release(c.b);
}

}  // namespace http
