// A scripted peer for the connection task: a backend of the connection seam that serves an input
// stream in chosen pieces, takes the output, and records what the task did with it. Tests and
// fuzzers drive the whole request loop with it, deterministically and without sockets or clocks.
//
// It is a completion backend: every operation really suspends, and run() completes it (copies the
// input, takes the output) before it resumes the task, as a ring would. The end of the input is
// the end of the stream, so a task that is still waiting when run() returns would wait forever on
// a real socket: that is a hang, reported in script::hung.
//
// The reader at the bottom splits captured output into answers and checks their framing.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/runtime/connection.hpp"

namespace testing_support {

// The Date that a scripted connection sends, so that whole answers can be compared as bytes.
inline constexpr std::string_view script_date = "Mon, 21 Dec 2026 09:36:15 GMT";

struct script {
  // --- the peer's side, set before run() ---
  std::string input;
  // Lengths of the pieces the input arrives in; what they leave over is one last piece. A receive
  // takes at most the rest of the current piece; the next piece comes with the next receive.
  std::vector<std::size_t> pieces;
  // How the stream ends once the input is used up: end of stream (0), or a failed receive (-1).
  bool ends_with_reset = false;
  // At most this many bytes taken per completion step of a send (0: no limit).
  std::size_t write_room = 0;
  // Sends fail (the peer is gone) once this much output was taken.
  std::size_t fail_writes_after = SIZE_MAX;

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
        next_piece_if_used();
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
  explicit script_io(script& s) : s_(&s) {
    s.in_pos = 0;
    s.piece = 0;
    s.start_piece();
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

 private:
  script* s_;
};

static_assert(http::connection_io<script_io>);

// Runs one connection over the script to its end, or until it hangs or runs away.
inline void run(script& s, const http::handler& dispatch) {
  http::conn_context ctx(dispatch, script_date);
  http::serve_connection(script_io(s), ctx);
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

// --- reading the captured output --------------------------------------------------------------

struct answer {
  std::string status_line;  // without CR LF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;         // decoded when chunked
  std::string raw;          // every byte of the answer
  bool interim = false;     // a 1xx answer ahead of the final one
  bool to_close = false;    // no length: the body ran to the end of the stream

  // The value of the one header of that name (exact case); "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers)
      if (h.first == name) return true;
    return false;
  }
};

namespace detail {

inline bool token_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// One line ending in CR LF, strictly; the line without its end, or false.
inline bool take_line(std::string_view& in, std::string_view& line) {
  std::size_t e = in.find("\r\n");
  if (e == std::string_view::npos) return false;
  line = in.substr(0, e);
  if (line.find_first_of("\r\n") != std::string_view::npos) return false;
  in.remove_prefix(e + 2);
  return true;
}

inline bool decimal(std::string_view s, std::uint64_t& v) {
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Lower-case hex without leading zeros (the service's own form), "0" for the last chunk.
inline bool chunk_size(std::string_view s, std::uint64_t& v) {
  if (s.empty() || s.size() > 15 || (s.size() > 1 && s[0] == '0')) return false;
  v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else return false;
    v = v * 16 + d;
  }
  return true;
}

}  // namespace detail

// Splits out into answers. head_answer(i) tells whether the i-th final answer answers a HEAD
// request (no body whatever its headers say). Returns "" when out is a sequence of well-formed
// answers, else what is wrong (got holds the answers read until then).
template <class HeadAnswer>
std::string read_answers(std::string_view out, HeadAnswer head_answer, std::vector<answer>& got) {
  got.clear();
  std::size_t finals = 0;
  while (!out.empty()) {
    const std::string_view start = out;
    answer a;
    std::string_view line;
    if (!detail::take_line(out, line)) return "an unterminated status line";
    a.status_line = line;
    // status-line = HTTP-version SP status-code SP reason-phrase
    if (line.size() < 13 || (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 ") ||
        line[12] != ' ')
      return "a malformed status line: " + a.status_line;
    for (std::size_t i = 9; i < 12; ++i)
      if (line[i] < '0' || line[i] > '9') return "a malformed status code: " + a.status_line;
    a.status = std::stoi(std::string(line.substr(9, 3)));
    for (;;) {
      if (!detail::take_line(out, line)) return "an unterminated head";
      if (line.empty()) break;
      std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) return "a malformed header line";
      for (char c : line.substr(0, colon))
        if (!detail::token_byte(static_cast<unsigned char>(c))) return "a bad header name";
      for (char c : line.substr(colon + 2)) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) return "a control byte in a header value";
      }
      a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    int lengths = 0, codings = 0;
    for (const auto& h : a.headers) {
      lengths += h.first == "Content-Length";
      codings += h.first == "Transfer-Encoding";
    }
    if (lengths > 1 || codings > 1 || (lengths && codings)) return "conflicting framing headers";

    if (a.status >= 100 && a.status < 200) {
      if (a.status_line != "HTTP/1.1 100 Continue" || !a.headers.empty())
        return "an unexpected interim answer: " + a.status_line;
      a.interim = true;
    } else if (head_answer(finals) || a.status == 204 || a.status == 304) {
      // No body.
    } else if (codings) {
      if (a.header("Transfer-Encoding") != "chunked") return "an unknown coding";
      for (;;) {
        std::uint64_t n;
        if (!detail::take_line(out, line) || !detail::chunk_size(line, n)) return "a bad chunk size line";
        if (n == 0) {
          if (!detail::take_line(out, line) || !line.empty()) return "no empty line after the last chunk";
          break;
        }
        if (out.size() < n + 2 || out.substr(n, 2) != "\r\n") return "a cut or unterminated chunk";
        a.body.append(out.substr(0, n));
        out.remove_prefix(n + 2);
      }
    } else if (lengths) {
      std::uint64_t n;
      if (!detail::decimal(a.header("Content-Length"), n)) return "a bad Content-Length";
      if (out.size() < n) return "a body shorter than its Content-Length";
      a.body = out.substr(0, n);
      out.remove_prefix(n);
    } else {
      a.body = out;
      a.to_close = true;
      out = {};
    }
    a.raw = start.substr(0, start.size() - out.size());
    if (!a.interim) ++finals;
    got.push_back(std::move(a));
  }
  return {};
}

inline std::string read_answers(std::string_view out, std::vector<answer>& got) {
  return read_answers(out, [](std::size_t) { return false; }, got);
}

}  // namespace testing_support
