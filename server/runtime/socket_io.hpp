// The epoll backend of the connection seam: a non-blocking socket on an edge-triggered loop.
// Each operation tries its system call at once and, when the socket is not ready, waits for the
// loop to report an edge and tries again there, so the task resumes only with an outcome.
#pragma once

#include <sys/types.h>

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "server/runtime/io.hpp"
#include "server/runtime/loop.hpp"

namespace http {

class socket_io : private io_source {
 public:
  socket_io(loop* l, int fd) : fd_(fd), loop_(l) {}
  socket_io(socket_io&& o) noexcept : fd_(std::exchange(o.fd_, -1)), loop_(o.loop_) {}
  socket_io& operator=(socket_io&&) = delete;
  socket_io(const socket_io&) = delete;
  ~socket_io();

  // The operation's buffer waits in the socket_io, not in the awaiter: awaiters live in the task's
  // frame for the connection's whole life, one for each place it waits.
  struct receive_awaiter {
    socket_io* io;
    bool await_ready() { return io->try_receive(); }
    bool await_suspend(std::coroutine_handle<> h) { return io->wait(h, &socket_io::retry_receive); }
    ssize_t await_resume() const noexcept { return io->result_; }
  };
  struct send_awaiter {
    socket_io* io;
    bool await_ready() { return io->try_send(); }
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
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };

  receive_awaiter receive(std::span<char> buf) {
    start(buf.data(), buf.size());
    return {this};
  }
  send_awaiter send(std::span<const char> buf) {
    start(const_cast<char*>(buf.data()), buf.size());
    return {this};
  }
  readable_awaiter readable() { return {this}; }
  linger_awaiter linger() { return {this}; }
  void background(bool b) { io_source::background = b; }

 private:
  bool ready_to_read() const { return !drained || hangup; }
  void start(char* buf, std::size_t n) {
    op_buf_ = buf;
    op_len_ = static_cast<std::uint32_t>(n);
  }
  // Each works on op_buf_ and op_len_ (for a send, what is left of it), sets result_ and returns
  // true when the operation is over; false when the socket is not ready.
  bool try_receive();
  bool try_send();
  // Suspends h until attempt completes; false (resume at once) when the socket cannot be watched.
  bool wait(std::coroutine_handle<> h, bool (*attempt)(io_source&));
  static bool retry_receive(io_source& s);
  static bool retry_send(io_source& s);
  static bool retry_readable(io_source& s);

  // Ordered to pack: the first two fill io_source's tail padding, and an idle connection's frame
  // holds this whole object.
  bool watched_ = false;  // added to the loop on the first wait, once it sits in the task's frame
  int fd_;
  loop* loop_;
  char* op_buf_ = nullptr;  // the operation's buffer (a receive's or a send's)
  std::uint32_t op_len_ = 0;  // the connection's buffers are far below 4 GiB
  std::int32_t result_ = 0;
};

static_assert(connection_io<socket_io>);
static_assert(sizeof(socket_io) <= 64, "every idle connection's frame holds one");

}  // namespace http
