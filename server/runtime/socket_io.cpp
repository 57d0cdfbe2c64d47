#include "server/runtime/socket_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace http {

socket_io::~socket_io() {
  loop_->forget(this);
  if (fd_ >= 0) ::close(fd_);
}

bool socket_io::try_receive() {
  // After a short read the socket was empty; the next edge says when that changes. Skipping the
  // read that would only say EAGAIN keeps a keep-alive request at one read system call.
  if (!ready_to_read()) return false;
  for (;;) {
    ssize_t got = ::recv(fd_, op_buf_, op_len_, 0);
    if (got >= 0) {
      drained = static_cast<std::size_t>(got) < op_len_;
      result_ = static_cast<std::int32_t>(got);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained = true;
      return false;
    }
    result_ = -1;
    return true;
  }
}

bool socket_io::try_send() {
  while (op_len_ > 0) {
    ssize_t put = ::send(fd_, op_buf_, op_len_, MSG_NOSIGNAL);
    if (put >= 0) {
      op_buf_ += put;
      op_len_ -= static_cast<std::uint32_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    result_ = -1;
    return true;
  }
  result_ = 0;
  return true;
}

bool socket_io::wait(std::coroutine_handle<> h, bool (*attempt)(io_source&)) {
  if (!watched_) {
    // Registration reports an edge at once if the socket became ready meanwhile.
    if (!loop_->watch(fd_, this)) {
      result_ = -1;
      hangup = true;
      return false;
    }
    watched_ = true;
  }
  waiter = h;
  this->attempt = attempt;
  return true;
}

bool socket_io::retry_receive(io_source& s) { return static_cast<socket_io&>(s).try_receive(); }

bool socket_io::retry_send(io_source& s) { return static_cast<socket_io&>(s).try_send(); }

bool socket_io::retry_readable(io_source& s) { return static_cast<socket_io&>(s).ready_to_read(); }

void socket_io::linger_awaiter::await_suspend(std::coroutine_handle<> h) {
  ::shutdown(io->fd_, SHUT_WR);
  io->loop_->pause().await_suspend(h);
}

}  // namespace http
