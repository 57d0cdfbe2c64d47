// The io_uring runtime: one ring per loop, each on its own thread, with the services of the epoll
// loop (pauses, one sleep, defer, waits for memory, adoption of accepted sockets from another thread, stop).
//
// Receives are multishot into a ring of provided buffers that the loop's connections share: a
// connection holds a buffer only from its completion until it copies the bytes out, so an idle
// one holds none. Sends are submissions, at most one in flight per connection. Everything the
// ring may still refer to lives in the loop's slot table, not in a task's frame, so a task can
// end while its last completions are on their way; the descriptor is closed once none is left.
#pragma once

#if !defined(GREETER_IO_URING) || GREETER_IO_URING
#include <liburing.h>
#else
// Built without liburing (uring_absent.cpp): the kernel's own definitions, and liburing's ring as
// a name the members below can hold.
#include <linux/io_uring.h>
struct io_uring {};
#endif
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "server/runtime/scheduler.hpp"

namespace http {

// The listening socket, on the loop that accepts, watched through an epoll instance of its own that
// the ring polls: the ring never holds the socket itself. The kernel tears a ring's requests down
// after the process has ended, and a listening socket held by one (a multishot accept) would keep
// the port bound past the process's end, so that a restart could find it in use.
struct accept_source {
  int fd = -1;    // the listening socket
  int epfd = -1;  // the epoll instance that watches it
  bool armed = false;
  std::coroutine_handle<> waiter;
};

class uring_loop final : public scheduler {
 public:
  using starter = std::function<void(uring_loop&, int fd)>;
  static constexpr std::uint32_t no_slot = UINT32_MAX;

  // The loop, or null with the error number when the kernel refuses a ring (ENOSYS, EPERM, ...).
  // Its shared receive buffers take at most `receive_bytes`, and its completion queue has
  // `completions` entries, its submission queue a 16th (runtime/memory.hpp).
  static std::unique_ptr<uring_loop> make(starter start, std::chrono::milliseconds pause, int& err,
                                          std::size_t receive_bytes = 8u << 20, unsigned completions = 16384);
  ~uring_loop();

  // Runs the loop on the calling thread, the only one that submits to the ring from then on,
  // until stop() is called from within it.
  void run();

  // Thread-safe: hands accepted sockets to this loop (one wake-up per batch).
  void adopt(std::vector<int>& fds);


  // Watches the listening socket fd through src (false with errno set when that fails); then
  // arm_accept polls it once, and src's waiter is resumed when the socket is readable. Beside
  // the first loop's, which sees every connection, the others' are exclusive (EPOLLEXCLUSIVE).
  bool watch(int fd, accept_source& src, bool exclusive = false);
  void arm_accept(accept_source& src);

  // --- connections: the state of uring_io, kept by the loop ---------------------------------------

  std::uint32_t open(int fd);
  // The connection's task is done with it: cancels what is armed, closes once nothing is left.
  void close(std::uint32_t id);
  // Bytes already received into `out` (result in result()), or the end of the stream; false when
  // nothing is there yet.
  bool take(std::uint32_t id, std::span<char> out);
  bool has_input(std::uint32_t id) const;
  void wait_receive(std::uint32_t id, std::coroutine_handle<> h, std::span<char> out);
  void wait_readable(std::uint32_t id, std::coroutine_handle<> h);
  // False when the bytes went out (or the send failed) at once, without a wait.
  bool start_send(std::uint32_t id, std::coroutine_handle<> h, std::span<const char> buf);
  // Shuts the sending side (once): the peer sees the end of data.
  void shutdown_send(std::uint32_t id);
  // While a connection reads a long head: its waits resume in the deferred turns, and it receives
  // straight into its own buffer.
  void set_background(std::uint32_t id, bool b);
  ssize_t result(std::uint32_t id) const { return slots_[id].result; }
  int fd(std::uint32_t id) const { return slots_[id].fd; }
  // The shared receive buffers given to the kernel so far.
  unsigned buffers_given() const { return provided_; }

 private:
  enum class wait_for : std::uint8_t { nothing, receive, readable, send };
  static constexpr std::uint16_t no_buffer = UINT16_MAX;

  struct slot {
    std::coroutine_handle<> waiter;
    char* buf = nullptr;  // the waiting receive's target, or what is left to send
    // The operation's length while it waits, its outcome once done: a receive's bytes, or 0 / -1.
    union {
      std::size_t len = 0;
      ssize_t result;
    };
    int fd = -1;
    std::uint32_t stashed = 0;       // bytes received and not yet taken
    std::uint16_t head = no_buffer;  // those bytes' buffers, linked through next_buffer_
    std::uint16_t tail = no_buffer;
    std::uint16_t offset = 0;        // taken from the head buffer already
    std::uint8_t inflight : 2 = 0;   // operations in the ring that name the descriptor (2 at most)
    wait_for waiting : 2 = wait_for::nothing;
    bool armed : 1 = false;       // the multishot receive is in the ring
    bool fresh : 1 = false;       // and has not yet drained the socket since it was armed
    bool cancelling : 1 = false;  // and asked to stop
    bool ended : 1 = false;       // the stream ended or failed after the stash
    bool end_failed : 1 = false;  // failed, not ended
    bool no_buffers : 1 = false;  // the shared buffers ran out: receive directly, once
    bool closed : 1 = false;      // the task is done: close once nothing is in flight
    bool reset : 1 = false;       // and bytes came that it never asked for: close with a reset
    bool shut : 1 = false;        // the sending side is shut
    bool background : 1 = false;  // the waiter resumes in the loop's deferred turns; direct receives
    bool answered : 1 = false;    // a send has been asked for
    bool looked : 1 = false;      // the socket has been read from, or a receive armed
  };
  // One per connection, idle ones included: kept small.
  static_assert(sizeof(slot) <= 40);

  // Slots in chunks that never move: a table that doubled would hold up to twice the slots that
  // idle connections need, and would move the slot that a resumed task is using.
  class slot_table {
   public:
    slot& operator[](std::uint32_t id) { return chunks_[id / chunk][id % chunk]; }
    const slot& operator[](std::uint32_t id) const { return chunks_[id / chunk][id % chunk]; }
    std::uint32_t size() const { return size_; }
    void grow() {
      if (size_ % chunk == 0) chunks_.emplace_back(new slot[chunk]);
      ++size_;
    }

   private:
    static constexpr std::uint32_t chunk = 256;
    std::vector<std::unique_ptr<slot[]>> chunks_;
    std::uint32_t size_ = 0;
  };

  uring_loop(starter start, std::chrono::milliseconds pause);
  bool setup(int& err, std::size_t receive_bytes, unsigned completions);
  io_uring_sqe* sqe(std::uint64_t data);
  void arm_receive(std::uint32_t id);
  void issue(std::uint32_t id);
  void cancel(std::uint32_t id);
  void arm_wake();
  void complete(const io_uring_cqe& cqe);
  void on_receive(std::uint32_t id, int res, std::uint32_t flags);
  void on_direct(std::uint32_t id, int res);
  void on_poll(std::uint32_t id);
  void on_send(std::uint32_t id, int res);
  void on_accept(accept_source& src);
  std::size_t copy_out(slot& s, char* out, std::size_t len);
  void recycle(std::uint16_t bid);
  void provide_more();
  void trim_buffers();
  void drop_stash(slot& s);
  void maybe_free(std::uint32_t id);
  void release(std::uint32_t id, bool at_once);
  void wake(slot& s);


  io_uring ring_{};
  bool ring_ready_ = false;
  bool disabled_ = false;  // created disabled, so that the thread that runs it becomes its issuer
  io_uring_buf_ring* buf_ring_ = nullptr;
  char* buffers_ = nullptr;
  unsigned buffer_count_ = 0;  // a power of two, for the ring
  unsigned provided_ = 0;  // buffers given to the kernel so far, ids 0 .. provided_ - 1
  unsigned provided_at_round_ = 0;  // and when this round began
  unsigned short_ = 0;     // receives that found none, this round
  unsigned held_ = 0;      // buffers in connections' stashes
  unsigned stashes_ = 0;   // connections whose stash is not empty
  bool used_ = false;      // a buffer was filled since the last trim
  bool deferred_taskrun_ = false;
  std::vector<std::uint16_t> next_buffer_, buffer_len_;
  slot_table slots_;
  std::vector<std::uint32_t> free_slots_;

  int wake_fd_ = -1;
  std::uint64_t wake_count_ = 0;
  starter start_;
};

}  // namespace http
