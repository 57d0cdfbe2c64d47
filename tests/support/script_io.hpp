// A scripted peer for the connection task: it serves an input stream in chosen pieces, takes the
// output in chosen pieces, and records what the task did with it. Tests and fuzzers drive the whole
// request loop with it, deterministically and without sockets or clocks.
//
// Every co_await of the task really suspends, as it would on a socket, and run() resumes it. The
// end of the input is the end of the stream, so a task that is still waiting when run() returns
// would wait forever on a real socket: that is a hang, reported in script::hung.
//
// The reader at the bottom splits captured output into answers and checks their framing.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/connection.hpp"
#include "server/loop.hpp"

namespace testing_support {

// The Date that a scripted connection sends, so that whole answers can be compared as bytes.
inline constexpr std::string_view script_date = "Mon, 21 Dec 2026 09:36:15 GMT";

struct script {
  // --- the peer's side, set before run() ---
  std::string input;
  // Lengths of the pieces the input arrives in; what they leave over is one last piece. Between
  // two pieces a read finds the socket empty (would_block) until the task waits, for readable or
  // for writable: bytes may arrive while the task waits to write, as on a socket, where the one
  // wake-up that says so is then spent.
  std::vector<std::size_t> pieces;
  // How the stream ends once the input is used up: end of stream (0), or a failed read (-1).
  bool ends_with_reset = false;
  // At most this many bytes per write (0: no limit); after a partial write the socket is full
  // until the task waits for writable.
  std::size_t write_room = 0;
  // Writes fail (-1, the peer is gone) once this much output was taken.
  std::size_t fail_writes_after = SIZE_MAX;

  // --- what the task did ---
  std::string output;
  std::size_t output_at_shutdown = SIZE_MAX;  // output size when the sending side was shut
  int pauses = 0;                   // closing pauses taken
  bool pause_before_shutdown = false;
  bool ended = false;               // the task finished and gave up its Io
  bool hung = false;                // run() returned with the task still suspended
  bool runaway = false;             // the task kept going far past any need
  bool write_after_shutdown = false;
  // Waits that an edge-triggered socket would never end: readable while input (or the end of the
  // stream) was there to read, writable when the last write had not come up short.
  int needless_read_waits = 0;
  int needless_write_waits = 0;

  http::buffer_pool pool{4};

  // --- internal state ---
  std::size_t in_pos = 0;       // next input byte
  std::size_t piece = 0;        // index into pieces
  std::size_t piece_end = 0;    // end of the current piece in input
  bool read_blocked = false;    // the current piece is used up; the next one comes with a wait
  bool write_blocked = false;   // the last write came up short; more room comes on writable()
  std::size_t calls = 0;        // reads and writes, for the runaway bound
  std::coroutine_handle<> waiter;

  void start_piece() {
    std::size_t len = piece < pieces.size() ? pieces[piece] : input.size();
    piece_end = std::min(input.size(), in_pos + len);
  }
  std::size_t call_bound() const { return 64 * (input.size() + pieces.size()) + 100000; }
};

class script_io {
 public:
  static constexpr ssize_t would_block = -2;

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

  ssize_t read(char* buf, std::size_t n) {
    script& s = *s_;
    if (++s.calls > s.call_bound()) {
      s.runaway = true;
      return -1;
    }
    if (s.in_pos == s.piece_end) {
      if (s.in_pos == s.input.size()) return s.ends_with_reset ? -1 : 0;
      s.read_blocked = true;
      return would_block;
    }
    std::size_t k = std::min(n, s.piece_end - s.in_pos);
    std::memcpy(buf, s.input.data() + s.in_pos, k);
    s.in_pos += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* buf, std::size_t n) {
    script& s = *s_;
    if (++s.calls > s.call_bound()) {
      s.runaway = true;
      return -1;
    }
    if (s.output_at_shutdown != SIZE_MAX) s.write_after_shutdown = true;
    if (s.output.size() >= s.fail_writes_after) return -1;
    if (s.write_blocked) return would_block;
    std::size_t k = s.write_room ? std::min(n, s.write_room) : n;
    k = std::min(k, s.fail_writes_after - s.output.size());
    s.output.append(buf, k);
    if (k < n) s.write_blocked = true;
    return static_cast<ssize_t>(k);
  }

  void shutdown_write() {
    if (s_->output_at_shutdown == SIZE_MAX) s_->output_at_shutdown = s_->output.size();
  }

  struct awaiter {
    script* s;
    enum kind { readable, writable, pause } k;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      if (k == readable && !s->read_blocked) ++s->needless_read_waits;
      if (k == writable && !s->write_blocked) ++s->needless_write_waits;
      if (k == pause) {
        ++s->pauses;
        if (s->output_at_shutdown == SIZE_MAX) s->pause_before_shutdown = true;
      }
      s->waiter = h;
    }
    void await_resume() const noexcept {
      // Whatever the task waited for, the peer is ready with the next piece and with room.
      if (k != pause && s->read_blocked) {
        s->read_blocked = false;
        ++s->piece;
        s->start_piece();
      }
      if (k == writable) s->write_blocked = false;
    }
  };
  awaiter readable() { return {s_, awaiter::readable}; }
  awaiter writable() { return {s_, awaiter::writable}; }
  awaiter pause() { return {s_, awaiter::pause}; }

  std::string_view date() { return script_date; }
  http::buffer_pool& pool() { return s_->pool; }

 private:
  script* s_;
};

// Runs one connection over the script to its end, or until it hangs or runs away.
inline void run(script& s, const http::dispatch_fn& dispatch) {
  http::serve_connection(script_io(s), dispatch);
  while (!s.ended) {
    if (!s.waiter) {
      s.hung = true;
      return;
    }
    if (++s.calls > s.call_bound()) {
      s.runaway = true;
      return;  // the frame is left suspended: a bounded leak, in a run that failed anyway
    }
    std::exchange(s.waiter, {}).resume();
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
