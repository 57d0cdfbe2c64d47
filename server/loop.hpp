// The runtime: one edge-triggered epoll loop per core, connection tasks as C++20 coroutines.
//
// A connection lives on one loop for its whole life, so nothing on the request path is shared
// between threads. The only cross-thread traffic is the acceptor handing sockets to a loop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/body.hpp"
#include "server/http_date.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace http {

// A fire-and-forget coroutine: it runs at once until its first pause and frees its frame when it
// ends. Connection tasks are of this type.
struct task {
  struct promise_type {
    task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// A lazily started coroutine that a task awaits for a result; used off the hot path only.
template <class T>
class subtask {
 public:
  struct promise_type {
    T value{};
    std::coroutine_handle<> parent;
    subtask get_return_object() noexcept {
      return subtask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct final_awaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().parent;
      }
      void await_resume() noexcept {}
    };
    final_awaiter final_suspend() noexcept { return {}; }
    void return_value(T v) noexcept { value = std::move(v); }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  subtask(subtask&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  subtask(const subtask&) = delete;
  ~subtask() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
    h_.promise().parent = parent;
    return h_;
  }
  T await_resume() noexcept { return std::move(h_.promise().value); }

 private:
  explicit subtask(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Everything a connection needs only while it has bytes in flight, the state of the request in
// progress included. Lent by the loop's pool and given back when the connection goes idle, so
// that an idle connection costs little more than its task frame.
struct conn_buffers {
  static constexpr std::size_t in_size = 4096;
  static constexpr std::size_t out_size = 4096;

  char in[in_size];
  std::size_t in_start = 0;  // unconsumed input is in[in_start, in_end)
  std::size_t in_end = 0;
  std::string big_head;      // a head that outgrew `in`
  std::string out;           // answers waiting for the socket
  std::size_t out_done = 0;  // bytes of `out` already written
  std::string path_buf;      // a decoded path that differs from the target

  // The head being read.
  head_scanner scan;
  std::size_t read_for_head = 0;  // socket bytes read for it, against the head limit
  bool spilled = false;           // it outgrew `in` and lives in big_head
  bool line_checked = false;      // its request line has been checked on its own

  request req;
  response_writer writer;
  body_reader body;
  bool continue_pending = false;  // the first body read owes the peer "100 Continue"

  conn_buffers() { out.reserve(out_size); }
  std::size_t pending() const { return in_end - in_start; }
  // Ready for the next head.
  void next_head() {
    scan.reset();
    read_for_head = 0;
    spilled = false;
    line_checked = false;
  }
  // Drops storage that a rare large request or answer grew.
  void trim();
};

class loop;

// The per-loop pool of connection buffers, bounded so that a burst's memory goes back.
class buffer_pool {
 public:
  explicit buffer_pool(std::size_t keep) : keep_(keep) {}
  ~buffer_pool();
  conn_buffers* acquire();
  void release(conn_buffers* b);

 private:
  std::vector<conn_buffers*> free_;
  std::size_t keep_;
};

// What epoll reports to; one per connection, inside its task frame. The loop links every live
// one into a list: only the kernel would otherwise know where a waiting task's frame is.
struct io_source {
  std::coroutine_handle<> waiter;  // the task, while it waits for the socket
  bool hangup = false;             // the peer closed or the socket failed: always try reads
  bool drained = false;            // the last read came up short: wait for the next edge
  io_source* prev = nullptr;
  io_source* next = nullptr;
};

class loop {
 public:
  using starter = std::function<void(loop&, int fd)>;

  explicit loop(starter start);
  ~loop();
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;

  // Runs the loop on the calling thread until stop() is called from within it.
  void run();
  void stop() { stopped_ = true; }

  // Thread-safe: hands accepted sockets to this loop (one wake-up per batch).
  void adopt(std::vector<int>& fds);

  bool watch(int fd, io_source* src);
  void forget(io_source* src);

  // Waits until a fixed 500 ms pause has passed; all pauses are equal, so a FIFO keeps order.
  struct pause_awaiter {
    loop* l;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };
  pause_awaiter pause() { return {this}; }
  static constexpr std::chrono::milliseconds pause_length{500};

  // Waits for any length of time; one such wait at a time per loop (the accept loop's back-off).
  struct sleep_awaiter {
    loop* l;
    std::chrono::milliseconds d;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };
  sleep_awaiter sleep(std::chrono::milliseconds d) { return {this, d}; }

  std::string_view date() { return dates_.now(); }
  buffer_pool& pool() { return pool_; }

 private:
  void take_incoming();
  void fire_timers();
  int timeout_ms() const;

  int epfd_ = -1;
  int wake_fd_ = -1;
  starter start_;
  std::mutex mutex_;
  std::atomic<bool> sleeping_{false};      // in epoll_wait, or about to be
  std::atomic<bool> has_incoming_{false};  // sockets wait in incoming_
  std::vector<int> incoming_;
  std::vector<int> taken_;
  struct timer {
    std::chrono::steady_clock::time_point due;
    std::coroutine_handle<> h;
  };
  std::deque<timer> timers_;
  timer sleeper_{};  // the one sleep() in progress, if any
  bool stopped_ = false;
  date_cache dates_;
  buffer_pool pool_{32};  // idle connections hold none, so a few cover a busy loop
  io_source live_;  // head of the list of watched sources
};

// The connection task's view of a socket: the seam through which tests and fuzzers drive the
// whole request loop without one.
class socket_io {
 public:
  static constexpr ssize_t would_block = -2;

  socket_io(loop& l, int fd) : loop_(&l), fd_(fd) {}
  socket_io(socket_io&& o) noexcept : loop_(o.loop_), fd_(std::exchange(o.fd_, -1)) {}
  socket_io(const socket_io&) = delete;
  ~socket_io();

  bool attach() { return loop_->watch(fd_, &src_); }
  // > 0 bytes, 0 end of stream, -1 failure, would_block: wait for readable().
  ssize_t read(char* buf, std::size_t n);
  ssize_t write(const char* buf, std::size_t n);
  void shutdown_write();

  struct ready_awaiter {
    io_source* src;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { src->waiter = h; }
    void await_resume() const noexcept {}
  };
  ready_awaiter readable() { return {&src_}; }
  ready_awaiter writable() { return {&src_}; }
  loop::pause_awaiter pause() { return loop_->pause(); }

  std::string_view date() { return loop_->date(); }
  buffer_pool& pool() { return loop_->pool(); }

 private:
  loop* loop_;
  int fd_;
  io_source src_;
};

}  // namespace http
