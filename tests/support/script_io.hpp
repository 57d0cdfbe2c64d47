// A scripted peer for the connection task: a backend of the connection seam that serves an input
// stream in chosen pieces, takes the output, and records what the task did with it. Tests and
// fuzzers drive the whole request loop with it, deterministically and without sockets or clocks.
//
// It is a completion backend: every operation really suspends, and run() completes it (copies the
// input, takes the output) before it resumes the task, as a ring would. The end of the input is
// the end of the stream, so a task that is still waiting when run() returns would wait forever on
// a real socket: that is a hang, reported in script::hung.
//
// support/answers.hpp, included here, splits the captured output into answers.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/runtime/connection.hpp"
#include "support/answers.hpp"

namespace testing_support {

// The Date that a scripted connection sends, so that whole answers can be compared as bytes.
inline constexpr std::string_view script_date = "Mon, 21 Dec 2026 09:36:15 GMT";
inline const std::string script_date_line = "Date: " + std::string(script_date) + "\r\n";

struct script {
  // --- the peer's side, set before run() ---
  std::string input;
  // Lengths of the pieces the input arrives in; what they leave over is one last piece. A receive
  // takes at most the rest of the current piece; the next piece comes with the next receive. An
  // empty piece is a wake-up with nothing new: it ends a wait for readable(), but a receive goes
  // on to the next piece, since a receive completes with at least one byte or the end.
  std::vector<std::size_t> pieces;
  // How the stream ends once the input is used up: end of stream (0), or a failed receive (-1).
  bool ends_with_reset = false;
  // At most this many bytes taken per completion step of a send (0: no limit).
  std::size_t write_room = 0;
  // Sends fail (the peer is gone) once this much output was taken.
  std::size_t fail_writes_after = SIZE_MAX;
  // Called as each wait for readable() ends, before the task resumes: to look at the connection's
  // loop (run() with a context) while it waits.
  std::function<void()> on_readable;

  // --- what the task did ---
  std::string output;
  std::size_t output_at_shutdown = SIZE_MAX;  // output size when the sending side was shut
  int pauses = 0;                   // closing pauses taken
  bool ended = false;               // the task finished and gave up its Io
  bool hung = false;                // run() returned with the task still suspended
  bool runaway = false;             // the task kept going far past any need
  bool write_after_shutdown = false;
  std::size_t input_read_at_first_send = SIZE_MAX;  // input taken when the first send began

  // --- internal state ---
  enum class op { none, receive, send, readable, linger };
  op pending = op::none;
  std::span<char> into;             // the receive's buffer
  std::span<const char> from;       // what the send has left
  ssize_t result = 0;
  std::size_t in_pos = 0;           // next input byte
  std::size_t piece = 0;            // index into pieces
  std::size_t piece_end = 0;        // end of the current piece in input
  std::size_t calls = 0;            // completion steps, for the runaway bound
  std::coroutine_handle<> waiter;

  void start_piece() {
    std::size_t len = piece < pieces.size() ? pieces[piece] : input.size();
    piece_end = std::min(input.size(), in_pos + len);
  }
  // The current piece is used up and more input follows: the next piece that holds any arrives
  // (a completion brings at least one byte, or the end of the stream).
  void next_piece_if_used() {
    while (in_pos == piece_end && in_pos < input.size()) {
      ++piece;
      start_piece();
    }
  }
  std::size_t call_bound() const { return 64 * (input.size() + pieces.size()) + 100000; }

  // One completion step of the pending operation; true when it is over.
  bool step() {
    switch (pending) {
      case op::receive: {
        while (in_pos == piece_end && in_pos < input.size()) next_piece_if_used();  // past empty pieces
        if (in_pos == input.size()) {
          result = ends_with_reset ? -1 : 0;
          return true;
        }
        std::size_t k = std::min(into.size(), piece_end - in_pos);
        std::memcpy(into.data(), input.data() + in_pos, k);
        in_pos += k;
        result = static_cast<ssize_t>(k);
        return true;
      }
      case op::send: {
        if (output_at_shutdown != SIZE_MAX) write_after_shutdown = true;
        if (output.size() >= fail_writes_after) {
          result = -1;
          return true;
        }
        std::size_t k = write_room ? std::min(from.size(), write_room) : from.size();
        k = std::min(k, fail_writes_after - output.size());
        output.append(from.data(), k);
        from = from.subspan(k);
        result = 0;
        return from.empty();
      }
      case op::readable:
        if (on_readable) on_readable();
        next_piece_if_used();
        return true;
      case op::linger:
        if (output_at_shutdown == SIZE_MAX) output_at_shutdown = output.size();
        ++pauses;
        return true;
      case op::none:
        break;
    }
    return true;
  }
};

class script_io {
 public:
  explicit script_io(script* s) : s_(s) {
    s->in_pos = 0;
    s->piece = 0;
    s->start_piece();
  }
  script_io(script_io&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  script_io(const script_io&) = delete;
  ~script_io() {
    if (s_) s_->ended = true;
  }

  template <class R>
  struct awaiter {
    script* s;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { s->waiter = h; }
    R await_resume() const noexcept {
      if constexpr (std::is_same_v<R, ssize_t>) return s->result;
      else if constexpr (std::is_same_v<R, bool>) return s->result >= 0;
    }
  };

  awaiter<ssize_t> receive(std::span<char> buf) {
    s_->pending = script::op::receive;
    s_->into = buf;
    return {s_};
  }
  awaiter<bool> send(std::span<const char> buf) {
    if (s_->input_read_at_first_send == SIZE_MAX) s_->input_read_at_first_send = s_->in_pos;
    s_->pending = script::op::send;
    s_->from = buf;
    return {s_};
  }
  awaiter<void> readable() {
    s_->pending = script::op::readable;
    return {s_};
  }
  awaiter<void> linger() {
    s_->pending = script::op::linger;
    return {s_};
  }
  void background(bool) {}  // one connection at a time: nothing to give way to

 private:
  script* s_;
};

static_assert(http::connection_io<script_io>);

// Runs one connection over the script to its end, or until it hangs or runs away.
inline void run(script& s, http::conn_context& ctx) {
  http::serve_connection<script_io>(ctx, &s);
  while (!s.ended) {
    if (!s.waiter) {
      s.hung = true;
      return;
    }
    if (++s.calls > s.call_bound()) {
      s.runaway = true;
      return;  // the frame is left suspended: a bounded leak, in a run that failed anyway
    }
    if (s.step()) std::exchange(s.waiter, {}).resume();
  }
}
inline void run(script& s, const http::handler& dispatch) {
  http::conn_context ctx(dispatch, script_date);
  run(s, ctx);
}

}  // namespace testing_support
