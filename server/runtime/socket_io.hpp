// The epoll backend of the connection seam: a non-blocking socket on an edge-triggered loop.
// Each operation tries its system call at once and, when the socket is not ready, waits for the
// loop to report an edge and tries again there, so the task resumes only with an outcome.
#pragma once

#include <sys/types.h>

#include <coroutine>
#include <cstddef>
#include <span>
#include <utility>

#include "server/runtime/io.hpp"
#include "server/runtime/loop.hpp"

namespace http {

class socket_io : private io_source {
 public:
  socket_io(loop& l, int fd) : loop_(&l), fd_(fd) {}
  socket_io(socket_io&& o) noexcept : loop_(o.loop_), fd_(std::exchange(o.fd_, -1)) {}
  socket_io& operator=(socket_io&&) = delete;
  socket_io(const socket_io&) = delete;
  ~socket_io();

  struct receive_awaiter {
    socket_io* io;
    std::span<char> buf;
    bool await_ready() { return io->try_receive(buf); }
    bool await_suspend(std::coroutine_handle<> h) { return io->wait(h, &socket_io::retry_receive); }
    ssize_t await_resume() const noexcept { return io->result_; }
  };
  struct send_awaiter {
    socket_io* io;
    std::span<const char> buf;
    bool await_ready() { return io->try_send(buf); }
    bool await_suspend(std::coroutine_handle<> h) { return io->wait(h, &socket_io::retry_send); }
    bool await_resume() const noexcept { return io->result_ >= 0; }
  };
  struct readable_awaiter {
    socket_io* io;
    bool await_ready() const noexcept { return io->ready_to_read(); }
    bool await_suspend(std::coroutine_handle<> h) { return io->wait(h, &socket_io::retry_readable); }
    void await_resume() const noexcept {}
  };
  struct linger_awaiter {
    socket_io* io;
    loop::pause_awaiter pause;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };

  receive_awaiter receive(std::span<char> buf) { return {this, buf}; }
  send_awaiter send(std::span<const char> buf) { return {this, buf}; }
  readable_awaiter readable() { return {this}; }
  linger_awaiter linger() { return {this, loop_->pause()}; }

 private:
  bool ready_to_read() const { return !drained || hangup; }
  // Each sets result_ and returns true when the operation is over; false when the socket is not
  // ready, with what is left of it in op_buf_ and op_len_ for the retry.
  bool try_receive(std::span<char> buf);
  bool try_send(std::span<const char> buf);
  // Suspends h until attempt completes; false (resume at once) when the socket cannot be watched.
  bool wait(std::coroutine_handle<> h, bool (*attempt)(io_source&));
  static bool retry_receive(io_source& s);
  static bool retry_send(io_source& s);
  static bool retry_readable(io_source& s);

  loop* loop_;
  int fd_;
  bool watched_ = false;  // added to the loop on the first wait, once it sits in the task's frame
  char* op_buf_ = nullptr;  // what the waiting operation has left to do
  std::size_t op_len_ = 0;
  ssize_t result_ = 0;
};

static_assert(connection_io<socket_io>);

}  // namespace http
