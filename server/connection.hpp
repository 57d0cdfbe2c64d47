// The connection task: reads requests one after another, answers them in order, and keeps or
// closes the connection as each answer decided. Written against an I/O seam (Io) so that tests
// and fuzzers drive the whole loop from a byte stream; the service instantiates it with socket_io.
//
// Io provides: read(buf, n) and write(buf, n) returning bytes, 0 (read: end of stream), -1
// (failure) or Io::would_block; co_await readable() / writable(); co_await pause() (the 500 ms
// closing pause); shutdown_write(); date(); pool().
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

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

// The request body as the connection reads it: a declared length or chunked coding.
struct body_reader {
  std::variant<std::monostate, length_decoder, chunked_decoder> dec;
  bool ended = true;

  void reset(const request& r) {
    ended = r.body == body_kind::none;
    if (r.body == body_kind::length) {
      dec.emplace<length_decoder>(r.content_length);
    } else if (r.body == body_kind::chunked) {
      dec.emplace<chunked_decoder>();
    } else {
      dec.emplace<std::monostate>();
    }
  }
  // The unread length, when the declaration tells it.
  std::uint64_t known_remaining() const {
    if (auto* l = std::get_if<length_decoder>(&dec)) return l->remaining();
    return 0;
  }
  body_status next(std::string_view& in, std::string_view& out, std::uint64_t max) {
    if (auto* l = std::get_if<length_decoder>(&dec)) return l->next(in, out, max);
    if (auto* c = std::get_if<chunked_decoder>(&dec)) return c->next(in, out, max);
    return body_status::done;
  }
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

// State shared by the task and the rarer steps it awaits.
template <class Io>
struct conn_state {
  explicit conn_state(Io& i) : io(i) {}

  Io& io;
  conn_buffers* b = nullptr;
  body_reader body;
  std::size_t out_done = 0;        // bytes of b->out already written
  bool continue_pending = false;   // the first body read owes the peer "100 Continue"
  bool failed = false;             // a write failed: the peer is gone

  // Writes what it can without waiting. True when nothing is left (or the peer is gone).
  bool try_flush() {
    std::string& out = b->out;
    while (out_done < out.size()) {
      ssize_t n = io.write(out.data() + out_done, out.size() - out_done);
      if (n == Io::would_block) return false;
      if (n <= 0) {
        failed = true;
        break;
      }
      out_done += static_cast<std::size_t>(n);
    }
    out.clear();
    out_done = 0;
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
      std::string_view in{b->in + b->in_start, b->pending()};
      std::string_view data;
      body_status st = body.next(in, data, max - got);
      b->in_start = static_cast<std::size_t>(in.data() - b->in);
      if (st == body_status::done) {
        body.ended = true;
        co_return drain_result::ended;
      }
      if (st == body_status::error) co_return drain_result::failed;
      if (st == body_status::data) {
        got += data.size();
        if (got >= max) co_return drain_result::overflow;
        continue;
      }
      if (continue_pending) {
        continue_pending = false;
        b->out.append("HTTP/1.1 100 Continue\r\n\r\n");
      }
      ssize_t n;
      while ((n = read_some(io, *b, conn_buffers::in_size)) == Io::would_block) {
        if (!b->out.empty() && !try_flush() && !co_await flush_rest()) {
          co_return drain_result::failed;
        }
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
  buffer_pool& pool = io.pool();
  detail::conn_state<Io> c(io);
  c.b = pool.acquire();

  for (;;) {
    // --- read a head ------------------------------------------------------------------------
    head_scanner scan;
    std::size_t read_for_head = 0;
    bool spilled = false;  // the head outgrew the input buffer and lives in big_head
    bool line_checked = false;
    std::size_t head_len = 0;
    head_error err = head_error::none;
    for (;;) {
      conn_buffers& b = *c.b;
      std::string_view data = spilled ? std::string_view{b.big_head}
                                      : std::string_view{b.in + b.in_start, b.pending()};
      head_len = scan.scan(data);
      if (head_len != 0) break;
      if (!line_checked && scan.first_line_end != std::string_view::npos) {
        // A broken request line is answered at once, without waiting for the rest of the head.
        line_checked = true;
        std::string_view line = data.substr(0, scan.first_line_end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        err = parse_request_line(line, b.req, b.path_buf);
        if (err != head_error::none) break;
      }
      if (read_for_head >= head_read_limit) {
        err = head_error::too_large;
        break;
      }
      if (!spilled && b.in_start == 0 && b.in_end == conn_buffers::in_size) {
        b.big_head.assign(b.in, conn_buffers::in_size);
        b.in_start = b.in_end = 0;
        spilled = true;
      }
      std::size_t before = b.in_end;
      ssize_t n = detail::read_some(io, b, head_read_limit - read_for_head);
      if (n == Io::would_block) {
        if (!b.out.empty() && !c.try_flush() && !co_await c.flush_rest()) break;
        if (c.failed) break;
        if (b.pending() == 0 && !spilled) {
          // Idle between requests: the buffers go back to the pool until the peer sends again.
          pool.release(c.b);
          c.b = nullptr;
          co_await io.readable();
          c.b = pool.acquire();
        } else {
          co_await io.readable();
        }
        continue;
      }
      if (n == 0 && (spilled || b.pending() > 0)) {
        err = head_error::bad_request;  // the peer ended the stream inside a head
        break;
      }
      if (n <= 0) break;  // nothing of a request, or a failed read: no answer
      read_for_head += static_cast<std::size_t>(n);
      if (spilled) {
        b.big_head.append(b.in + before, static_cast<std::size_t>(n));
        b.in_start = b.in_end = 0;
      }
    }
    if (head_len == 0 && err == head_error::none) break;

    conn_buffers& b = *c.b;
    if (err == head_error::none) {
      std::string_view head;
      if (spilled) {
        // What followed the head came with the last read, so it fits the input buffer.
        std::string_view rest = std::string_view{b.big_head}.substr(head_len);
        std::memcpy(b.in, rest.data(), rest.size());
        b.in_start = 0;
        b.in_end = rest.size();
        head = std::string_view{b.big_head}.substr(0, head_len);
      } else {
        // The views stay valid until the input buffer is next read, after the handler ran.
        head = std::string_view{b.in + b.in_start, head_len};
        b.in_start += head_len;
      }
      err = parse_head(head, b.req, b.path_buf);
    }
    if (err != head_error::none) {
      raw_answer(b.out, err);
      if (!c.try_flush()) co_await c.flush_rest();
      if (err == head_error::too_large && !c.failed) {
        io.shutdown_write();
        co_await io.pause();
      }
      break;
    }

    // --- answer it --------------------------------------------------------------------------
    const request& r = b.req;
    response_writer& w = b.writer;
    w.reset(r);
    c.body.reset(r);
    c.continue_pending = false;
    if (r.expect_other) {
      w.set_header("Connection", "close");
      w.set_status(417);
    } else {
      c.continue_pending = r.expect_continue && r.at_least(1, 1) && r.body != body_kind::none;
      dispatch(w, r);
    }
    w.finish_handler();

    if (std::uint64_t limit = w.pre_discard()) w.pre_discard_result(co_await c.drain(limit));
    w.decide(c.body.ended);
    if (w.wants_drain()) {
      drain_result d = c.body.known_remaining() >= response_writer::max_drain
                           ? drain_result::overflow
                           : co_await c.drain(response_writer::max_drain + 1);
      w.unread_body_result(d);
    }
    w.emit(b.out, io.date());
    if (spilled) b.big_head.clear();

    if (w.keep_alive()) {
      // Answers to requests already waiting are gathered into one write.
      if (b.out.size() >= conn_buffers::out_size || b.pending() == 0) {
        if (!c.try_flush() && !co_await c.flush_rest()) break;
        if (c.failed) break;
      }
      continue;
    }
    if (!c.try_flush()) co_await c.flush_rest();
    if (w.linger() && !c.failed) {
      io.shutdown_write();
      co_await io.pause();
    }
    break;
  }
  if (c.b) pool.release(c.b);
}

}  // namespace http
