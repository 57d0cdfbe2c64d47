// The io_uring backend of the connection seam: each operation is a submission (or a multishot
// receive already in the ring) on the connection's loop, and the task resumes on its completion.
// The state lives in the loop's slot for the connection, so the task's frame holds two words.
#pragma once

#include <sys/types.h>

#include <coroutine>
#include <span>
#include <utility>

#include "server/runtime/io.hpp"
#include "server/runtime/uring_loop.hpp"

namespace http {

class uring_io {
 public:
  uring_io(uring_loop* l, int fd) : loop_(l), id_(l->open(fd)) {}
  uring_io(uring_io&& o) noexcept : loop_(o.loop_), id_(std::exchange(o.id_, uring_loop::no_slot)) {}
  uring_io& operator=(uring_io&&) = delete;
  uring_io(const uring_io&) = delete;
  ~uring_io() {
    if (id_ != uring_loop::no_slot) loop_->close(id_);
  }

  struct receive_awaiter {
    uring_io* io;
    std::span<char> buf;
    bool await_ready() { return io->loop_->take(io->id_, buf); }
    void await_suspend(std::coroutine_handle<> h) { io->loop_->wait_receive(io->id_, h, buf); }
    ssize_t await_resume() const noexcept { return io->loop_->result(io->id_); }
  };
  struct send_awaiter {
    uring_io* io;
    std::span<const char> buf;
    bool await_ready() const noexcept { return buf.empty(); }
    bool await_suspend(std::coroutine_handle<> h) { return io->loop_->start_send(io->id_, h, buf); }
    bool await_resume() const noexcept { return buf.empty() || io->loop_->result(io->id_) >= 0; }
  };
  struct readable_awaiter {
    uring_io* io;
    bool await_ready() const { return io->loop_->has_input(io->id_); }
    void await_suspend(std::coroutine_handle<> h) { io->loop_->wait_readable(io->id_, h); }
    void await_resume() const noexcept {}
  };
  // One pointer: the task keeps room for it in its frame for the connection's whole life.
  struct linger_awaiter {
    uring_io* io;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      io->loop_->shutdown_send(io->id_);
      io->loop_->pause().await_suspend(h);
    }
    void await_resume() const noexcept {}
  };

  receive_awaiter receive(std::span<char> buf) { return {this, buf}; }
  send_awaiter send(std::span<const char> buf) { return {this, buf}; }
  readable_awaiter readable() { return {this}; }
  linger_awaiter linger() { return {this}; }
  void background(bool b) { loop_->set_background(id_, b); }

 private:
  uring_loop* loop_;
  std::uint32_t id_;
};

static_assert(connection_io<uring_io>);

}  // namespace http
