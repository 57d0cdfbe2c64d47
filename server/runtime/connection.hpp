// The connection task: reads requests one after another, answers them in order, and keeps or
// closes the connection as each answer decided. It joins the protocol core (head reader,
// writer, body decoders) to a transport through the I/O seam (connection_io), so tests and
// fuzzers drive the whole loop over a scripted peer and the service over a socket.
//
// Every local of a coroutine lives in its frame for the connection's whole life, so the task
// keeps almost nothing there: the work is done by the plain functions of `connection`, and the
// request in progress lives in a pooled request_state, which a connection that waits for input
// gives back (what it has of a head waits in a kept_head, sized to it).
#pragma once

#include <sys/types.h>

#include <cassert>
#include <coroutine>
#include <cstring>
#include <memory>
#include <type_traits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "server/core/body.hpp"
#include "server/core/head.hpp"
#include "server/core/http_date.hpp"
#include "server/core/limits.hpp"
#include "server/core/response.hpp"
#include "server/http/request.hpp"
#include "server/http/route_table.hpp"
#include "server/runtime/budget.hpp"
#include "server/runtime/io.hpp"
#include "server/runtime/pool.hpp"
#include "server/runtime/scheduler.hpp"
#include "server/runtime/task.hpp"

namespace http {

// Everything a connection needs while a request is in flight: its buffers and the state of the
// request being read and answered. Lent by the loop's pool and given back while the connection
// waits for input, so that a waiting connection costs little more than its task frame.
struct request_state {
  // Input is received into `in`, or into `big` once a head has outgrown `in` (`spilled`): a block
  // that holds the read limit, received into directly, so that a long head costs few receives
  // and no copy. Unconsumed input is input()[in_start, in_end).
  char in[limits::input_buffer];
  blocks::block big;
  bool spilled = false;
  std::size_t in_start = 0;
  std::size_t in_end = 0;
  buffer out;                // answers gathered for the next write; grown by the first answer, so
                             // that a connection whose first head trickles in holds no room for it
  std::string path_buf;      // a decoded path that differs from the target

  head_reader head;  // where reading the next head stands

  request req;
  response res;
  body_reader body;
  bool continue_owed = false;  // the first body read owes the peer "100 Continue"
  std::uint64_t to_drop = 0;   // what the next drain() may read and drop of the body
  budget_waiter waiter;        // its place in the budget's queue while it waits for room with it

  char* input() { return spilled ? big.get() : in; }
  const char* input() const { return spilled ? big.get() : in; }
  std::size_t capacity() const { return spilled ? blocks::size : limits::input_buffer; }
  std::size_t pending() const { return in_end - in_start; }
  // Ready for the next head.
  void next_head() { head.reset(); }
  // Ready for another connection; drops storage that a rare large request or answer grew.
  void recycle();
};

// What a connection has of a head while it waits without its request_state, for more of it or
// for room in the budget: the bytes and where reading them stands, so that it goes on exactly
// where it was. A slowloris peer holds a few bytes of a head for as long as it likes, thousands of
// held heads wait for room with a full input buffer each, and a request_state is some 6.7 KiB.
struct alignas(budget_waiter) kept_head {  // aligned for the waiter that may follow it
  head_reader head;
  std::uint16_t size;  // of the bytes, which follow this header (and its waiter, if any)
  bool has_waiter;     // one waiting for the budget: its place in the queue follows this header

  // A piece holding what `c` has of its head (pending, in its input buffer: at least a byte);
  // restore() puts it back into a request_state, drop() frees it.
  static kept_head* keep(const request_state& c, bool with_waiter = false);
  void restore(request_state& c) const;
  static void drop(kept_head* k);
  budget_waiter& waiter() {
    assert(has_waiter);
    return *reinterpret_cast<budget_waiter*>(this + 1);
  }

 private:
  std::size_t bytes_at() const { return sizeof(*this) + (has_waiter ? sizeof(budget_waiter) : 0); }
  char* bytes() { return reinterpret_cast<char*>(this) + bytes_at(); }
  const char* bytes() const { return reinterpret_cast<const char*>(this) + bytes_at(); }
};
static_assert(sizeof(kept_head) % alignof(budget_waiter) == 0, "a kept head's waiter follows it aligned");
static_assert(limits::input_buffer <= UINT16_MAX, "a kept head holds at most an input buffer");

// What the connections of one loop share.
struct conn_context {
  // An empty handler stands for the process-wide route table, which is then called directly:
  // one std::function hop fewer per request.
  explicit conn_context(const handler& h) : dispatch(h), table(h ? nullptr : &routes()) {}
  conn_context(const handler& h, std::string_view fixed_date)
      : dispatch(h), table(h ? nullptr : &routes()), dates(fixed_date) {}

  const handler& dispatch;
  route_table* table;
  date_cache dates;
  pool<request_state> states{32};  // at least a few kept: waiting connections hold none
  scheduler* sched = nullptr;      // where waits for a turn or for memory go; none: no waits
  memory_budget* budget = nullptr; // the process's; none: unbounded
};

// Bytes a connection may receive before it lets the loop's other connections run: one that
// streams a long or finely chunked body must not hold up a probe behind it.
inline constexpr std::size_t fair_share = 64 * 1024;

enum class head_step : std::uint8_t {
  more,    // the head is incomplete: receive more
  flush,   // answers are gathered and the next receive would wait: send them first
  ready,   // a head has been read: its request is there
  failed,  // the head cannot be read: answer it raw and close
  closed,  // the peer ended the stream before a head began, or a receive failed: no answer
  idle,    // nothing to send, no head or a short part of one, and the receive would wait: wait
           // without the request_state
};

template <connection_io Io>
class connection {
 public:
  // The connection owns its Io, made from `args`, so that the task's frame holds one.
  template <class... Args>
  explicit connection(conn_context& ctx, Args&&... args)
      : io_(std::forward<Args>(args)...), ctx_(ctx), s_(ctx.states.take()) {}
  connection(const connection&) = delete;
  ~connection() {
    assert(!waiting_for_memory_ || !away_);  // a task ends only when it runs
    if (away_) kept_head::drop(kept_);
    else give_back_state();
    // Peers that trickle their heads come in crowds and leave their frames scattered through the
    // heap; the request buffers that would have had the quiet loop trim it stayed in the pool.
    if (kept_any_) ctx_.states.freed_elsewhere(sizeof(*this));
  }

  // --- reading a head ---------------------------------------------------------------------------

  // Reads the head from what has been received; `fresh` bytes of it have just come.
  head_step read_head(std::size_t fresh = 0) {
    request_state& c = *s_;
    std::string_view data = head_data();
    const head_status st = c.head.read(data, fresh, c.req, c.path_buf);
    // What the reader took goes: empty lines before the head, and the head once read, whose views
    // stay valid until the input is next received into, after the handler.
    c.in_start = c.in_end - data.size();
    if (st == head_status::incomplete) return head_step::more;
    if (st == head_status::complete) return head_step::ready;
    err_ = c.head.error();
    return head_step::failed;
  }

  // A connection whose readable() did not wait (a new socket: nobody has looked yet), or whose
  // head has begun, gives its request_state back if the receive would wait. One that has just
  // waited receives on even if the receive would wait again (a spurious wake-up): otherwise it
  // could go on releasing and waiting for ever.
  auto receive_head() {
    return receive(s_->head.room(), !std::exchange(waited_, false) && may_let_go());
  }

  // Takes the outcome of receive_head() and looks again.
  head_step received(ssize_t n) {
    request_state& c = *s_;
    if (n == must_flush) return head_step::flush;
    if (n == must_release) return head_step::idle;
    if (n == 0 && c.pending() > 0) {
      err_ = head_error::bad_request;  // the peer ended the stream inside a head
      return head_step::failed;
    }
    if (n <= 0) return head_step::closed;
    c.in_end += static_cast<std::size_t>(n);
    return read_head(static_cast<std::size_t>(n));
  }

  // The raw answer to a head that could not be read.
  ending fail() {
    raw_answer(s_->out, err_);
    return err_ == head_error::too_large ? ending::linger : ending::close;
  }

  // Idle between requests: nothing received, nothing to send, so the buffers can go back.
  bool idle() const { return s_->pending() == 0 && s_->out.empty(); }
  // Nothing to send and no long head's block: the request_state can go back while it waits, with
  // what it has of a head kept aside (less than an input buffer's worth).
  bool may_let_go() const { return s_->out.empty() && !s_->spilled; }
  void release() {
    kept_head* k = nullptr;
    if (s_->pending() > 0) {
      k = kept_head::keep(*s_);
      kept_any_ = true;
    }
    give_back_state();
    kept_ = k;
    away_ = true;
  }
  void reacquire() {
    kept_head* k = kept_;
    away_ = false;
    s_ = ctx_.states.take();
    if (k) {
      k->restore(*s_);
      kept_head::drop(k);
    }
    work_ = 0;  // it has waited
  }

  // Waits for input without the buffers; records whether it had to wait.
  struct readable_awaiter {
    bool await_ready() { return c_.op_.readable.await_ready(); }
    auto await_suspend(std::coroutine_handle<> h) {
      c_.waited_ = true;
      return c_.op_.readable.await_suspend(h);
    }
    void await_resume() { c_.op_.readable.await_resume(); }
    connection& c_;
  };
  readable_awaiter readable() {
    std::construct_at(&op_.readable, io_.readable());
    return {*this};
  }

  // --- answering --------------------------------------------------------------------------------

  // Runs the handler, unless the writer answers by itself; the rest of the answer may need the body.
  void answer() {
    request_state& c = *s_;
    const request& r = c.req;
    c.body.reset(r.body == body_kind::chunked, r.body == body_kind::length ? r.content_length : 0);
    if (c.res.begin(r)) {
      if (ctx_.table) ctx_.table->dispatch(c.res, r);
      else ctx_.dispatch(c.res, r);
    }
    c.continue_owed = c.res.owes_continue();
  }

  // How much of the body the next drain() may read and drop; 0: none (the body is done with).
  std::uint64_t body_to_drop() {
    return s_->to_drop = s_->res.body_to_drop(s_->body.ended, s_->body.known_remaining());
  }
  void dropped(drain_result r) { s_->res.dropped(r); }

  // Reads and drops request body bytes until the body ends or body_to_drop() bytes were seen. The
  // number waits in the request's state: the task's frame would hold it for the connection's
  // whole life.
  subtask<drain_result> drain() {
    const std::uint64_t max = s_->to_drop;
    std::uint64_t got = 0;
    for (;;) {
      request_state& c = *s_;
      std::string_view in{c.input() + c.in_start, c.pending()};
      std::string_view data;
      body_status st = c.body.next(in, data, max - got);
      c.in_start = static_cast<std::size_t>(in.data() - c.input());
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
      if (c.continue_owed) {
        c.continue_owed = false;
        c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
      }
      while (!may_receive()) co_await wait();
      ssize_t n = co_await receive(limits::input_buffer, false);
      if (n == must_flush) {
        if (!co_await flush()) co_return drain_result::failed;
        continue;
      }
      if (n <= 0) co_return drain_result::failed;
      s_->in_end += static_cast<std::size_t>(n);
    }
  }

  // Emits the answer into the output; how the exchange ends. A long head's storage goes back at
  // once: only the answer is held until the peer takes it.
  ending finish() {
    request_state& c = *s_;
    ending e = c.res.emit(c.out, ctx_.dates.text());  // as of the last receive
    if (c.spilled) {
      // What followed the head came with its last receive, or the body's, so it fits.
      assert(c.pending() <= limits::input_buffer);
      std::memcpy(c.in, c.big.get() + c.in_start, c.pending());
      c.in_end = c.pending();
      c.in_start = 0;
      c.big.reset();
      c.spilled = false;
      io_.background(false);
    }
    c.next_head();
    settle();
    return e;
  }

  // --- sharing the loop and the memory ----------------------------------------------------------

  // Whether the next receive may go ahead: the connection has not used up its share of the loop,
  // and a head that fills the input buffer has the budget's room to grow to the read limit. If
  // not, co_await wait() and ask again. While a long head is read, its waits end in the loop's
  // rounds of deferred turns too, which give way to events: the connections it shares the loop
  // with are not held up behind it.
  bool may_receive() {
    if (work_ >= fair_share) {
      waiting_for_memory_ = false;
      return false;
    }
    waiting_for_memory_ = !room_for_head();
    return !waiting_for_memory_;
  }
  // A connection that waits for memory queues for the budget's room in order and resumes with
  // its block granted; reading a head (let_go) it gives its request_state back meanwhile. (A type
  // each, not a flag: the task's frame keeps the awaiter for the connection's whole life.)
  template <bool let_go>
  struct wait_awaiter {
    connection& c;
    bool await_ready() const noexcept {
      if (c.ctx_.sched) return false;
      c.work_ = 0;  // nothing to share the loop with: it looks again at once
      c.waiting_for_memory_ = false;
      return true;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      c.work_ = 0;
      if (!c.waiting_for_memory_) {
        c.ctx_.sched->defer(h);
        return true;
      }
      return c.queue_for_memory(h, let_go);
    }
    void await_resume() { c.granted_memory(); }
  };
  wait_awaiter<false> wait() { return {*this}; }
  wait_awaiter<true> wait_reading_head() { return {*this}; }

  // --- sending ----------------------------------------------------------------------------------

  // Answers to requests already waiting are gathered into one write, up to the output buffer.
  bool gathered_enough() const { return s_->out.size() >= limits::output_buffer; }

  // Sends what is gathered. Resumes with true once it is out, false when the peer is gone (then
  // and later: nothing more is sent).
  class flush_awaiter {
   public:
    explicit flush_awaiter(connection& c) : c_(c) {}
    bool await_ready() {
      if (!c_.has_output()) return true;
      std::construct_at(&c_.op_.send, c_.io_.send(std::span<const char>(c_.s_->out.data(), c_.s_->out.size())));
      return c_.op_.send.await_ready();
    }
    auto await_suspend(std::coroutine_handle<> h) { return c_.op_.send.await_suspend(h); }
    bool await_resume() {
      // Nothing changes the output while it is sent, so has_output() still says whether it was.
      if (c_.has_output()) {
        if (!c_.op_.send.await_resume()) c_.failed_ = true;
        c_.sent();
      }
      return !c_.failed_;
    }

   private:
    connection& c_;
  };
  flush_awaiter flush() { return flush_awaiter(*this); }

  Io& io() { return io_; }

 private:
  std::string_view head_data() const { return {s_->input() + s_->in_start, s_->pending()}; }

  void give_back_state() {
    give_back_memory();
    ctx_.states.give_back(std::exchange(s_, nullptr));
  }

  // The output has gone out; a large answer's storage goes back.
  void sent() {
    buffer& out = s_->out;
    out.clear();
    if (out.capacity() > limits::output_buffer) {
      buffer().swap(out);
      settle();
    }
  }

  // Storage beyond the fixed buffers, which the budget counts. A long head counts at the read
  // limit from the start: a head that has its room can always be finished, so heads that wait
  // for memory never wait on each other.
  std::size_t held() const {
    const request_state& c = *s_;
    std::size_t n = c.spilled ? blocks::size : 0;
    if (c.out.capacity() > limits::output_buffer) n += blocks::storage(c.out.capacity() + 1);
    if (c.path_buf.capacity() > limits::input_buffer) n += c.path_buf.capacity();
    return n;
  }
  // Brings the budget up to date with what is held.
  void settle() {
    std::size_t now = s_ ? held() : 0;
    // The budget's counter is shared by every loop: touched only when something changed, so
    // that ordinary requests never bounce its cache line between cores.
    if (now == charged_) return;
    if (ctx_.budget) {
      if (now > charged_) ctx_.budget->take(now - charged_);
      else ctx_.budget->give(charged_ - now);
    }
    charged_ = static_cast<std::uint32_t>(now);
  }
  void give_back_memory() {
    if (ctx_.budget && charged_ > 0) ctx_.budget->give(charged_);
    charged_ = 0;
  }
  // Room for what the next receive may bring to the head. A head that fills the input buffer moves
  // to a block of its own once the budget has room for it: the whole read limit at once, never
  // grown (growing it step by step mapped, copied and unmapped a block per step, on every loop at
  // once, and held up the other connections).
  bool room_for_head() {
    request_state& c = *s_;
    if (c.spilled || c.in_start != 0 || c.in_end != limits::input_buffer) return true;
    if (ctx_.budget && !ctx_.budget->try_take(blocks::size)) return false;
    spill();
    return true;
  }
  // Moves the head to a block of its own, whose room the budget has given.
  void spill() {
    request_state& c = *s_;
    charged_ += blocks::size;
    c.big = blocks::take_block();
    std::memcpy(c.big.get(), c.in, limits::input_buffer);
    c.spilled = true;
    // Until it is answered, its waits end after the loop's events.
    io_.background(true);
  }

  // Queues for a block's room; with let_go, without the request_state, its full input buffer
  // kept aside. False if the room was granted at once (then it goes on).
  bool queue_for_memory(std::coroutine_handle<> h, bool let_go) {
    budget_waiter* w = &s_->waiter;
    if (let_go && may_let_go()) {
      kept_head* k = kept_head::keep(*s_, true);
      give_back_state();
      kept_ = k;
      away_ = true;
      kept_any_ = true;
      w = std::construct_at(&k->waiter());
    }
    w->n = blocks::size;
    w->ready = ctx_.sched->memory_flag();
    if (ctx_.budget->wait(*w)) return false;
    ctx_.sched->wait_for_memory(*w, h);
    return true;
  }
  void granted_memory() {
    if (!waiting_for_memory_) return;
    waiting_for_memory_ = false;
    if (away_) reacquire();
    spill();
  }

  bool has_output() const { return s_ && !s_->out.empty() && !failed_; }

  // Receives into the free end of the input buffer, at most max bytes.
  //
  // What is gathered goes out before any wait: when the receive cannot complete at once and
  // answers are waiting to be sent, the awaiter resumes at once with `must_flush`, and the caller
  // sends them and looks again. A pipelined head cut by the input buffer is thus read on before
  // the answers ahead of it go out, and they still go out in one send. Likewise, with `release`,
  // an idle connection resumes at once with `must_release` instead of waiting with its buffers: a
  // new connection, whose readable() could not know that the socket is empty (the failed receive
  // is the one the wait needed anyway).
  static constexpr ssize_t must_flush = -2;
  static constexpr ssize_t must_release = -3;
  class receive_awaiter {
   public:
    bool await_ready() {
      if (c_.op_.receive.await_ready()) {
        c_.early_ = 0;
        return true;
      }
      if (c_.has_output()) c_.early_ = must_flush;
      return c_.early_ != 0;
    }
    auto await_suspend(std::coroutine_handle<> h) {
      c_.work_ = 0;  // it waits: its share of the loop starts again
      return c_.op_.receive.await_suspend(h);
    }
    ssize_t await_resume() {
      if (c_.early_ != 0) return c_.early_;
      ssize_t n = c_.op_.receive.await_resume();
      if (n > 0) {
        c_.work_ += static_cast<std::uint32_t>(n);  // toward its share of the loop
        c_.ctx_.dates.refresh();  // for the answers to what came
      }
      return n;
    }
    connection& c_;
  };

  // The operation in progress. Its awaiter lives here, not in the awaiter the task holds: every
  // co_await in the task has room of its own in the frame for the connection's whole life, and
  // one operation at a time needs only one such room.
  using receive_op = decltype(std::declval<Io&>().receive(std::span<char>{}));
  using send_op = decltype(std::declval<Io&>().send(std::span<const char>{}));
  using readable_op = decltype(std::declval<Io&>().readable());
  static_assert(std::is_trivially_destructible_v<receive_op> && std::is_trivially_destructible_v<send_op> &&
                    std::is_trivially_destructible_v<readable_op>,
                "an operation's awaiter is overwritten by the next one, never destroyed");
  union operation {
    operation() {}
    receive_op receive;
    send_op send;
    readable_op readable;
  };

  receive_awaiter receive(std::size_t max, bool release) {
    request_state& c = *s_;
    if (c.in_start == c.in_end) c.in_start = c.in_end = 0;
    if (c.in_end == c.capacity() && c.in_start > 0) {
      std::memmove(c.input(), c.input() + c.in_start, c.pending());
      c.in_end -= c.in_start;
      c.in_start = 0;
    }
    // At most an input buffer's worth at a time, into a long head's block too: what follows a head
    // then came with its last receive and fits the input buffer, so the block can go back while
    // the answer waits for a peer that does not read.
    std::size_t room = std::min({c.capacity() - c.in_end, max, limits::input_buffer});
    std::construct_at(&op_.receive, io_.receive(std::span<char>(c.input() + c.in_end, room)));
    early_ = release ? must_release : 0;
    return {*this};
  }

  Io io_;
  conn_context& ctx_;
  // One word in the frame: the request_state while it has one, or, while it waits without it
  // (away_), what it has of a head, if anything.
  union {
    request_state* s_;  // lent by ctx_.states
    kept_head* kept_;
  };
  operation op_;
  std::uint32_t charged_ = 0;  // bytes this connection holds against the budget (a few MiB at most)
  std::uint32_t work_ = 0;     // bytes received since the connection last waited
  head_error err_ = head_error::none;
  bool failed_ = false;  // a send failed: the peer is gone
  bool waiting_for_memory_ = false;
  bool waited_ = false;         // readable() has just waited for input
  bool away_ = false;           // waits without its request_state: kept_ holds what it had
  bool kept_any_ = false;       // it has waited with part of a head
  std::int8_t early_ = 0;       // the receive resumes at once with must_flush or must_release
};

// The connection task. It takes its arguments by one reference: a coroutine keeps its parameters
// in its frame for its whole life, and these are needed only to make the connection, before the
// task first waits and while the caller's tuple still lives.
template <connection_io Io, class Args>
task run_connection(Args&& args) {
  connection<Io> c = std::make_from_tuple<connection<Io>>(std::move(args));
  for (;;) {
    // Read a head; a connection with nothing to send lends its buffers back while it waits.
    head_step s = c.read_head();
    while (s == head_step::more || s == head_step::idle) {
      if (s == head_step::idle || c.idle()) {
        c.release();
        co_await c.readable();
        c.reacquire();
      }
      // A fair share of the loop; memory for a long head, waited for without the request_state.
      while (!c.may_receive()) co_await c.wait_reading_head();
      s = c.received(co_await c.receive_head());
    }

    // Answer or fail; drop what is left of the body, or keep it for the next request. Answers to
    // requests already received are gathered for one send, up to the output buffer.
    ending e = ending::close;  // the peer ended its data: what is gathered still goes out
    if (s == head_step::failed) {
      e = c.fail();
    } else if (s == head_step::ready) {
      c.answer();
      while (c.body_to_drop() != 0) c.dropped(co_await c.drain());
      e = c.finish();
      if (e == ending::keep && !c.gathered_enough()) continue;
    } else if (s == head_step::flush) {
      e = ending::keep;
    }

    // Flush; then keep, or close. (One flush and one wait of each kind keep the frame small: every
    // awaiter has its own room in it for the connection's whole life.)
    bool sent = co_await c.flush();
    if (e == ending::keep && sent) continue;
    if (sent && lingers(e)) co_await c.io().linger();
    co_return;
  }
}

// Runs one connection to its end over an Io made from `args`; the task owns the Io, and so the
// socket, for its whole life.
template <connection_io Io, class... Args>
task serve_connection(conn_context& ctx, Args... args) {
  return run_connection<Io>(std::forward_as_tuple(ctx, std::move(args)...));
}

}  // namespace http
