// The seam between the connection task and a transport: the I/O operations a connection needs,
// in completion form. Each is awaited and resumes with its outcome, so a readiness backend (epoll:
// try the call, wait for the edge, try again) and a completion backend (io_uring: submit, resume
// on the completion) both fit, and so does a scripted peer in tests.
//
// Buffers passed to receive() and send() stay untouched until the operation completes, so a
// backend may hand them to the kernel. A receive whose await_ready() said false may be dropped
// without being waited for (an idle connection then waits with readable() instead), so the wait
// itself starts in await_suspend(). The task keeps the awaiters of receive(), send() and
// readable() in one room, overwritten and never destroyed: they are trivially destructible.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <coroutine>
#include <span>

namespace http {

template <class A, class R>
concept awaitable_of = requires(A a, std::coroutine_handle<> h) {
  { a.await_ready() } -> std::convertible_to<bool>;
  a.await_suspend(h);
  { a.await_resume() } -> std::convertible_to<R>;
};

template <class Io>
concept connection_io = std::move_constructible<Io> && requires(Io& io, std::span<char> in, std::span<const char> out) {
  // Bytes received into `in` (at least one), 0 at the end of the stream, -1 when it failed.
  { io.receive(in) } -> awaitable_of<ssize_t>;
  // Every byte of `out` taken, or false: the peer is gone.
  { io.send(out) } -> awaitable_of<bool>;
  // Resumes once input (or the end of the stream) is there, without lending a buffer: an idle
  // connection holds none.
  { io.readable() } -> awaitable_of<void>;
  // The closing procedure: shut the sending side, then wait the closing pause before the close.
  { io.linger() } -> awaitable_of<void>;
  // While set (the connection reads a long head), a wait that ends resumes the task after the
  // other events of the loop's pass, in its round of deferred turns: a connection busy with a
  // long transfer then does not hold up those that have just become ready. A backend whose
  // connections share receive buffers receives straight into the task's buffer meanwhile.
  io.background(true);
};

}  // namespace http
