#include "server/runtime/uring_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace http {

namespace {

// Shared by the loop's connections. A request is a few hundred bytes, and a buffer is held only
// until its bytes are copied out, but one round may bring input for every busy connection before
// any is copied out. So the kernel is given a few at first and as many again each time they run
// out over many connections (see on_receive), up to the loop's count: memory is touched only as
// far as the load ever needed. A connection that found none receives once straight into its own
// input buffer. The count follows the memory the process may use: 4,096 at most, a power of two
// for the ring, and a few at least.
constexpr unsigned most_buffers = 4096;
constexpr unsigned fewest_buffers = 16;
constexpr unsigned buffer_step = 128;
constexpr unsigned buffer_size = 2048;
// A round brings a receive and a send for each busy connection: a full completion queue ends
// multishot receives, and the rearming that follows adds rounds. Submissions are fewer (a full
// queue is handed to the kernel on the spot): a 16th of the completions.
constexpr unsigned fewest_submissions = 16;
// Bytes a connection that is not receiving (its answer is on its way, or it waits its turn) may
// have received for it before the kernel is told to stop: beyond that, the socket's own buffer
// fills and the peer sees TCP backpressure, as with epoll.
constexpr std::uint32_t stash_limit = 4096;

// What a completion's user_data says: a tag in the low bits, the slot index (or, for an accept,
// the accept_source's address, 8-aligned) above them.
enum tag : std::uint64_t { t_receive, t_direct, t_poll, t_send, t_accept, t_wake, t_ignore };
constexpr std::uint64_t tag_bits = 3;
constexpr std::uint64_t data_of(std::uint32_t id, tag t) { return (std::uint64_t{id} << tag_bits) | t; }

}  // namespace

uring_loop::uring_loop(starter start, std::chrono::milliseconds pause)
    : scheduler(pause), start_(std::move(start)) {}

std::unique_ptr<uring_loop> uring_loop::make(starter start, std::chrono::milliseconds pause, int& err,
                                             std::size_t receive_bytes, unsigned completions) {
  std::unique_ptr<uring_loop> l(new uring_loop(std::move(start), pause));
  if (!l->setup(err, receive_bytes, completions)) return nullptr;
  return l;
}

bool uring_loop::setup(int& err, std::size_t receive_bytes, unsigned completions) {
  // Oldest first; the newest is dropped while the kernel refuses the set. A kernel without a
  // single issuer (before 6.0) has no multishot receive either: epoll serves there.
  static constexpr unsigned wanted[] = {
      IORING_SETUP_SUBMIT_ALL, IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG,
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_R_DISABLED, IORING_SETUP_DEFER_TASKRUN};
  int keep = static_cast<int>(std::size(wanted));
  for (;; --keep) {
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = completions;
    for (int i = 0; i < keep; ++i) p.flags |= wanted[i];
    int r = io_uring_queue_init_params(std::max(completions / 16, fewest_submissions), &ring_, &p);
    if (r == 0) {
      disabled_ = (p.flags & IORING_SETUP_R_DISABLED) != 0;
      deferred_taskrun_ = (p.flags & IORING_SETUP_DEFER_TASKRUN) != 0;
      break;
    }
    if (r != -EINVAL || keep == 0) {
      err = -r;
      return false;
    }
  }
  ring_ready_ = true;
  if (keep < 3) {
    err = ENOSYS;
    return false;
  }

  buffer_count_ = std::bit_floor(static_cast<unsigned>(
      std::clamp<std::size_t>(receive_bytes / buffer_size, fewest_buffers, most_buffers)));
  void* br = ::mmap(nullptr, buffer_count_ * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                    MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  void* data = ::mmap(nullptr, std::size_t{buffer_count_} * buffer_size, PROT_READ | PROT_WRITE,
                      MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (br == MAP_FAILED || data == MAP_FAILED) {
    err = ENOMEM;
    return false;
  }
  buf_ring_ = static_cast<io_uring_buf_ring*>(br);
  buffers_ = static_cast<char*>(data);
  io_uring_buf_ring_init(buf_ring_);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uintptr_t>(buf_ring_);
  reg.ring_entries = buffer_count_;
  reg.bgid = 0;
  if (int r = io_uring_register_buf_ring(&ring_, &reg, 0); r < 0) {
    err = -r;
    return false;
  }
  next_buffer_.assign(buffer_count_, no_buffer);
  buffer_len_.assign(buffer_count_, 0);
  provide_more();

  // Blocking, so that the ring waits on it rather than failing the read at once.
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    err = errno;
    return false;
  }
  return true;
}

uring_loop::~uring_loop() {
  if (ring_ready_) io_uring_queue_exit(&ring_);
  if (buf_ring_) ::munmap(buf_ring_, buffer_count_ * sizeof(io_uring_buf));
  if (buffers_) ::munmap(buffers_, std::size_t{buffer_count_} * buffer_size);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

io_uring_sqe* uring_loop::sqe(std::uint64_t data) {
  io_uring_sqe* s = io_uring_get_sqe(&ring_);
  if (s == nullptr) {
    // The submission queue is full: hand it to the kernel and take a fresh slot.
    io_uring_submit(&ring_);
    s = io_uring_get_sqe(&ring_);
    if (s == nullptr) std::abort();
  }
  io_uring_sqe_set_data64(s, data);
  return s;
}

// --- the loop ---------------------------------------------------------------------------------

void uring_loop::adopt(std::vector<int>& fds) {
  if (queue(fds)) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void uring_loop::arm_wake() { io_uring_prep_read(sqe(t_wake), wake_fd_, &wake_count_, sizeof wake_count_, 0); }

void uring_loop::run() {
  if (disabled_) {
    io_uring_enable_rings(&ring_);
    disabled_ = false;
  }
  arm_wake();
  constexpr unsigned batch = 256;
  io_uring_cqe* found[batch];
  io_uring_cqe done[batch];
  while (!stopped_) {
    // One system call per round: it submits what the last round queued and waits.
    sleeping_.store(true);
    bool quiet;
    int timeout = timeout_ms(quiet);
    if (timeout == 0) {
      io_uring_submit_and_get_events(&ring_);
    } else if (timeout < 0) {
      io_uring_submit_and_wait(&ring_, 1);
    } else {
      __kernel_timespec ts{timeout / 1000, (timeout % 1000) * 1000000LL};
      io_uring_cqe* first = nullptr;
      io_uring_submit_and_wait_timeout(&ring_, &first, 1, &ts, nullptr);
    }
    sleeping_.store(false);
    short_ = 0;
    provided_at_round_ = provided_;
    if (has_queued()) take_queued([this](int fd) { start_(*this, fd); });
    // Completions are copied out and the queue advanced before any task runs: a task may submit,
    // and a full submission queue submits on the spot. Only those that were there when the round
    // began: what such a submission brings waits for the next round, or a busy loop would never
    // get to its deferred turns, its timers and the sockets handed to it.
    unsigned left = io_uring_cq_ready(&ring_);
    bool any = left > 0;
    while (left > 0) {
      unsigned n = io_uring_peek_batch_cqe(&ring_, found, std::min(left, batch));
      if (n == 0) break;
      left -= n;
      for (unsigned i = 0; i < n; ++i) done[i] = *found[i];
      io_uring_cq_advance(&ring_, n);
      for (unsigned i = 0; i < n; ++i) complete(done[i]);
    }
    if (quiet && !any) {
      trim_buffers();
      went_quiet();
    }
    run_due();
  }
}

void uring_loop::complete(const io_uring_cqe& cqe) {
  auto t = static_cast<tag>(cqe.user_data & ((1u << tag_bits) - 1));
  auto id = static_cast<std::uint32_t>(cqe.user_data >> tag_bits);
  switch (t) {
    case t_receive:
      return on_receive(id, cqe.res, cqe.flags);
    case t_direct:
      return on_direct(id, cqe.res);
    case t_poll:
      return on_poll(id);
    case t_send:
      return on_send(id, cqe.res);
    case t_accept:
      return on_accept(*reinterpret_cast<accept_source*>(cqe.user_data & ~std::uint64_t{7}));
    case t_wake:
      // The count is read; what woke the loop is in its queue.
      if (cqe.res > 0 || cqe.res == -EINTR || cqe.res == -EAGAIN) arm_wake();
      return;
    case t_ignore:
      return;
  }
}

// --- accepting ----------------------------------------------------------------------------------

bool uring_loop::watch(int fd, accept_source& src, bool exclusive) {
  src.fd = fd;
  src.epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  // Level-triggered: readable for as long as connections wait.
  ev.events = EPOLLIN | (exclusive ? static_cast<std::uint32_t>(EPOLLEXCLUSIVE) : 0u);
  return src.epfd >= 0 && epoll_ctl(src.epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void uring_loop::arm_accept(accept_source& src) {
  io_uring_prep_poll_add(sqe(reinterpret_cast<std::uintptr_t>(&src) | t_accept), src.epfd, POLLIN);
  src.armed = true;
}

void uring_loop::on_accept(accept_source& src) {
  src.armed = false;
  // After the round's other completions, so that what is waiting is accepted and handed off
  // in one batch per loop.
  if (src.waiter) defer(std::exchange(src.waiter, {}));
}

// --- connections --------------------------------------------------------------------------------

std::uint32_t uring_loop::open(int fd) {
  std::uint32_t id;
  if (!free_slots_.empty()) {
    id = free_slots_.back();
    free_slots_.pop_back();
    slots_[id] = slot{};
  } else {
    id = slots_.size();
    slots_.grow();
  }
  slots_[id].fd = fd;
  return id;
}

void uring_loop::close(std::uint32_t id) {
  slot& s = slots_[id];
  s.closed = true;
  s.waiter = {};
  s.waiting = wait_for::nothing;
  // Bytes the task never took would still be in the socket on epoll, where the close resets the
  // connection; the peer sees the same here. Otherwise the peer gets the end of data now, as
  // epoll's close gives it, not a round or two later when the close itself goes: a peer that
  // sees it late closes first, and its side of the connection is the one left waiting out
  // TIME_WAIT with a port held.
  if (s.stashed > 0) s.reset = true;
  drop_stash(s);
  // Nothing in the ring names the socket (a connection served within the turn that took it):
  // one close sends the end of data, or the reset, and frees it.
  if (s.inflight == 0) return release(id, true);
  if (!s.reset) shutdown_send(id);
  // A task ends only between its operations, so what may still name the descriptor is the
  // multishot receive: it goes first, and the close follows its last completion.
  if (s.armed && !s.cancelling) cancel(id);
  maybe_free(id);
}

void uring_loop::maybe_free(std::uint32_t id) {
  slot& s = slots_[id];
  if (s.closed && s.inflight == 0) release(id, false);
}

// Closes the socket, with a reset if asked for, at once or as a submission, and frees the slot.
void uring_loop::release(std::uint32_t id, bool at_once) {
  slot& s = slots_[id];
  if (s.reset) {
    linger abort{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  if (at_once) ::close(s.fd);
  else io_uring_prep_close(sqe(t_ignore), s.fd);
  s.fd = -1;
  free_slots_.push_back(id);
}

void uring_loop::shutdown_send(std::uint32_t id) {
  slot& s = slots_[id];
  if (s.shut) return;
  s.shut = true;
  // A system call: as a submission it would go to the ring's worker threads.
  ::shutdown(s.fd, SHUT_WR);
}

// A new socket has not been looked at: its first receive may find the request there already.
bool uring_loop::has_input(std::uint32_t id) const {
  const slot& s = slots_[id];
  return s.stashed > 0 || s.ended || !s.looked;
}

bool uring_loop::take(std::uint32_t id, std::span<char> out) {
  slot& s = slots_[id];
  if (s.stashed > 0) {
    s.result = static_cast<ssize_t>(copy_out(s, out.data(), out.size()));
    return true;
  }
  if (s.ended) {
    s.result = s.end_failed ? -1 : 0;
    return true;
  }
  if (!s.looked) {
    // A new connection's request has usually come by the time the loop takes the socket: read
    // it at once, as epoll does, and the whole exchange may be over within this turn, with no
    // receive armed, cancelled and waited for. Otherwise the receive is armed as usual.
    s.looked = true;
    ssize_t n = ::recv(s.fd, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) {
      s.result = n;
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    s.ended = true;
    s.end_failed = n < 0;
    s.result = n < 0 ? -1 : 0;
    return true;
  }
  return false;
}

std::size_t uring_loop::copy_out(slot& s, char* out, std::size_t len) {
  std::size_t total = 0;
  while (len > 0 && s.head != no_buffer) {
    std::uint16_t bid = s.head;
    std::size_t avail = buffer_len_[bid] - s.offset;
    std::size_t n = std::min(avail, len);
    std::memcpy(out, buffers_ + std::size_t{bid} * buffer_size + s.offset, n);
    out += n;
    len -= n;
    total += n;
    if (n == avail) {
      --held_;
      s.head = next_buffer_[bid];
      if (s.head == no_buffer) {
        s.tail = no_buffer;
        --stashes_;
      }
      s.offset = 0;
      recycle(bid);
    } else {
      s.offset = static_cast<std::uint16_t>(s.offset + n);
    }
  }
  s.stashed -= static_cast<std::uint32_t>(total);
  return total;
}

void uring_loop::provide_more() {
  unsigned n = std::min(std::max(buffer_step, provided_), buffer_count_ - provided_);
  for (unsigned i = 0; i < n; ++i) {
    unsigned bid = provided_ + i;
    io_uring_buf_ring_add(buf_ring_, buffers_ + std::size_t{bid} * buffer_size, buffer_size,
                          static_cast<unsigned short>(bid), io_uring_buf_ring_mask(buffer_count_), static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buf_ring_, static_cast<int>(n));
  provided_ += n;
}

// Once the loop has been quiet for a second: the buffers go back to the system, so that a loop
// whose connections are all idle holds none. Only while no connection holds one, and only where
// the kernel fills them within this thread's own io_uring_enter, so that none is being written
// meanwhile; the ring keeps them, and a page is faulted in again when a receive next fills it.
void uring_loop::trim_buffers() {
  if (held_ != 0 || !used_ || !deferred_taskrun_) return;
  used_ = false;
  ::madvise(buffers_, std::size_t{provided_} * buffer_size, MADV_DONTNEED);
}

void uring_loop::recycle(std::uint16_t bid) {
  io_uring_buf_ring_add(buf_ring_, buffers_ + std::size_t{bid} * buffer_size, buffer_size, bid,
                        io_uring_buf_ring_mask(buffer_count_), 0);
  io_uring_buf_ring_advance(buf_ring_, 1);
}

void uring_loop::drop_stash(slot& s) {
  if (s.head != no_buffer) --stashes_;
  for (std::uint16_t bid = s.head; bid != no_buffer;) {
    std::uint16_t next = next_buffer_[bid];
    --held_;
    recycle(bid);
    bid = next;
  }
  s.head = s.tail = no_buffer;
  s.offset = 0;
  s.stashed = 0;
}

void uring_loop::arm_receive(std::uint32_t id) {
  slot& s = slots_[id];
  s.looked = true;
  io_uring_sqe* e = sqe(data_of(id, t_receive));
  io_uring_prep_recv_multishot(e, s.fd, nullptr, 0, 0);
  e->flags |= IOSQE_BUFFER_SELECT;
  e->buf_group = 0;
  s.armed = true;
  s.fresh = true;
  ++s.inflight;
}

// Starts what the waiting receive or readable needs, unless the multishot receive is in the ring
// (then its next completion serves, or its last one comes back here).
void uring_loop::issue(std::uint32_t id) {
  slot& s = slots_[id];
  if (s.armed) return;
  if (!s.no_buffers && !s.background) return arm_receive(id);
  if (s.waiting == wait_for::receive) {
    io_uring_prep_recv(sqe(data_of(id, t_direct)), s.fd, s.buf, s.len, 0);
  } else {
    io_uring_prep_poll_add(sqe(data_of(id, t_poll)), s.fd, POLLIN | POLLRDHUP);
  }
  ++s.inflight;
}

// Through the shared buffers a long head would take hundreds of them at a time from the loop's
// other connections, and make the loop give the kernel more (touched, and so resident, until the
// loop goes quiet): it stops its multishot receive and receives straight into its block.
void uring_loop::set_background(std::uint32_t id, bool b) {
  slot& s = slots_[id];
  s.background = b;
  if (b && s.armed && !s.cancelling) cancel(id);
}

void uring_loop::cancel(std::uint32_t id) {
  io_uring_prep_cancel64(sqe(t_ignore), data_of(id, t_receive), 0);
  slots_[id].cancelling = true;
}

void uring_loop::wait_receive(std::uint32_t id, std::coroutine_handle<> h, std::span<char> out) {
  slot& s = slots_[id];
  s.waiter = h;
  s.waiting = wait_for::receive;
  s.buf = out.data();
  s.len = out.size();
  issue(id);
}

void uring_loop::wait_readable(std::uint32_t id, std::coroutine_handle<> h) {
  slot& s = slots_[id];
  s.waiter = h;
  s.waiting = wait_for::readable;
  issue(id);
}

bool uring_loop::start_send(std::uint32_t id, std::coroutine_handle<> h, std::span<const char> buf) {
  slot& s = slots_[id];
  s.buf = const_cast<char*>(buf.data());
  s.len = buf.size();
  if (!s.answered) {
    // A connection's first answer goes out at once, as on epoll: it is often its last (a
    // connection per request), and then the end of data follows it within the same turn. Sent
    // with the round's other submissions it left a round behind, after the peer had read the
    // answer and closed first, and the peer's side then held TIME_WAIT and its port.
    s.answered = true;
    ssize_t n = ::send(s.fd, s.buf, s.len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(s.len)) {
      s.result = 0;
      return false;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      s.result = -1;
      return false;
    }
    if (n > 0) {
      s.buf += n;
      s.len -= static_cast<std::size_t>(n);
    }
  }
  s.waiter = h;
  s.waiting = wait_for::send;
  io_uring_prep_send(sqe(data_of(id, t_send)), s.fd, s.buf, s.len, MSG_NOSIGNAL);
  ++s.inflight;
  return true;
}

// Resumes the waiter; the slot may be another connection's once it returns.
void uring_loop::wake(slot& s) {
  s.waiting = wait_for::nothing;
  if (s.background) defer(std::exchange(s.waiter, {}));
  else std::exchange(s.waiter, {}).resume();
}

void uring_loop::on_receive(std::uint32_t id, int res, std::uint32_t flags) {
  slot& s = slots_[id];
  if (res > 0) {
    auto bid = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
    if (s.closed) {
      recycle(bid);
      s.reset = true;
    } else {
      buffer_len_[bid] = static_cast<std::uint16_t>(res);
      next_buffer_[bid] = no_buffer;
      if (s.tail != no_buffer) {
        next_buffer_[s.tail] = bid;
      } else {
        s.head = bid;
        ++stashes_;
      }
      s.tail = bid;
      s.stashed += static_cast<std::uint32_t>(res);
      ++held_;
      used_ = true;
      if (s.fresh && !(flags & IORING_CQE_F_SOCK_NONEMPTY)) {
        // The socket is drained, and the kernel waits for its next wake-up to read again. A
        // peer that ended its stream or reset before the receive was armed has sent its last
        // wake-up already: the end would never come. Asked once per arm, where the first
        // completions of an arm have drained what was waiting.
        s.fresh = false;
        pollfd p{s.fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          s.ended = true;
          s.end_failed = (p.revents & POLLERR) != 0;
        }
      }
    }
  } else if (res == -ENOBUFS) {
    s.no_buffers = true;
    // More only when many connections found none within a round, an eighth of the buffers or
    // more: a few (streams, taking their bytes as they come) are served as well by a receive of
    // their own. And not when the buffers wait in a few stashes, a socket's worth each (a burst of
    // long heads): more would only be filled the same way and stay resident. Most of them back in
    // the ring says they went a buffer or so to each: a burst of new connections, each with its
    // request, takes them one each and gives them back as it goes. As many more as fell short,
    // doubling.
    ++short_;
    if (provided_ < buffer_count_ && 8 * short_ > provided_ && short_ > provided_ - provided_at_round_ &&
        (held_ < 2 * stashes_ || 2 * held_ < provided_))
      provide_more();
  } else if (res != -ECANCELED) {
    s.ended = true;
    s.end_failed = res != 0;
  }
  if (!(flags & IORING_CQE_F_MORE)) {
    s.armed = false;
    s.cancelling = false;
    --s.inflight;
  }
  if (s.closed) return maybe_free(id);
  switch (s.waiting) {
    case wait_for::receive:
      if (take(id, {s.buf, s.len})) return wake(s);
      return issue(id);
    case wait_for::readable:
      if (has_input(id)) return wake(s);
      return issue(id);
    default:
      if (s.armed && !s.cancelling && s.stashed >= stash_limit) cancel(id);
      return;
  }
}

void uring_loop::on_direct(std::uint32_t id, int res) {
  slot& s = slots_[id];
  --s.inflight;
  s.no_buffers = false;
  if (s.closed) return maybe_free(id);
  if (res > 0) {
    s.result = res;
  } else {
    s.ended = true;
    s.end_failed = res != 0;
    s.result = s.end_failed ? -1 : 0;
  }
  wake(s);
}

void uring_loop::on_poll(std::uint32_t id) {
  slot& s = slots_[id];
  --s.inflight;
  s.no_buffers = false;
  if (s.closed) return maybe_free(id);
  if (s.waiting == wait_for::readable) wake(s);
}

void uring_loop::on_send(std::uint32_t id, int res) {
  slot& s = slots_[id];
  --s.inflight;
  if (s.closed) return maybe_free(id);
  if (res > 0) {
    s.buf += res;
    s.len -= static_cast<std::size_t>(res);
    if (s.len > 0) {
      // A partial send: the rest goes next, still the only send in flight.
      io_uring_prep_send(sqe(data_of(id, t_send)), s.fd, s.buf, s.len, MSG_NOSIGNAL);
      ++s.inflight;
      return;
    }
    s.result = 0;
  } else {
    s.result = -1;
  }
  wake(s);
}

}  // namespace http
