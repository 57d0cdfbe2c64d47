// The io_uring ceiling for the load benchmark: the contract of ceiling.cpp (the same answer
// bytes and Date, the same ports, a thread per CPU with its own listening sockets; see
// ceiling.hpp) with the I/O done through one ring per thread, the way a completion-based
// server does it at its cheapest:
//   - a multishot accept on each listener and a multishot receive on each connection, which
//     picks its buffer from a ring of provided buffers shared by the thread's connections;
//   - sends as submissions, at most one in flight per connection so that answers stay in order
//     (what arrives meanwhile is queued behind it);
//   - one io_uring_submit_and_wait per batch of completions;
//   - SINGLE_ISSUER, DEFER_TASKRUN and COOP_TASKRUN where the kernel has them (each one it
//     refuses is dropped, newest first, and the flags kept are printed on standard output).
// A connection is freed only when nothing in the ring refers to it: its receive has ended and no
// send is in flight. On CLOSE_PORT a new connection whose request is there already is read,
// answered and closed at once with plain system calls; otherwise the closing answer is sent at
// once and the sending side shut, and the receive's cancel and the close go in the ring. Either
// way the end of data follows the answer before the peer has read it, as from the epoll ceiling.
//
//   ceiling_uring PORT [CLOSE_PORT]
//
// If the kernel refuses io_uring (ENOSYS, EPERM: seccomp, kernel.io_uring_disabled) it says so
// on standard error and exits with status 3.
#include "ceiling.hpp"

#include <liburing.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr unsigned buffers = 4096;   // provided receive buffers per thread
constexpr unsigned buffer_size = 2048;
constexpr unsigned sq_entries = 4096;
constexpr unsigned cq_entries = 65536;

// What a completion's user_data points at, in its low bits: conn pointers are 8-aligned.
enum tag : std::uintptr_t { on_recv = 0, on_send = 1, on_accept = 2, ignored = 3 };

struct conn {
  conn(int f, bool c) : fd(f), close_mode(c) {}
  int fd;                  // -1 once its close is submitted
  bool close_mode;         // accepted on CLOSE_PORT: one answer, then close
  bool done = false;       // no more answers (the closing one is queued, or the peer is gone):
                           // free it once nothing in the ring refers to it
  bool receiving = true;   // the multishot receive is armed
  bool sending = false;    // a send is in flight
  ceiling::request_ends ends;
  std::string queued;      // answers waiting for the send in flight
  std::string inflight;    // the send in flight refers to these bytes
  std::size_t sent = 0;
};

struct listener {
  int fd;
  bool closing;
};

class ring_server {
 public:
  ring_server(int index, int port, int close_port) {
    setup(index);
    char* mem = static_cast<char*>(::mmap(nullptr, buffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                                          MAP_ANONYMOUS | MAP_PRIVATE, -1, 0));
    if (mem == MAP_FAILED) fail("mmap", errno);
    br_ = reinterpret_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_ring_init(br_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(br_);
    reg.ring_entries = buffers;
    reg.bgid = 0;
    if (int r = io_uring_register_buf_ring(&ring_, &reg, 0); r < 0) fail("io_uring_register_buf_ring", -r);
    data_ = static_cast<char*>(std::aligned_alloc(4096, std::size_t{buffers} * buffer_size));
    for (unsigned i = 0; i < buffers; ++i)
      io_uring_buf_ring_add(br_, data_ + std::size_t{i} * buffer_size, buffer_size, static_cast<unsigned short>(i),
                            io_uring_buf_ring_mask(buffers), static_cast<int>(i));
    io_uring_buf_ring_advance(br_, buffers);
    listeners_[0] = {ceiling::listen_on(port, 0), false};
    if (close_port != 0) listeners_[1] = {ceiling::listen_on(close_port, 0), true};
    for (auto& l : listeners_)
      if (l.fd >= 0) arm_accept(l);
  }

  [[noreturn]] void run() {
    for (;;) {
      int r = io_uring_submit_and_wait(&ring_, 1);
      if (r < 0 && r != -EINTR && r != -EBUSY) fail("io_uring_submit_and_wait", -r);
      unsigned head, seen = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        complete(*cqe);
      }
      io_uring_cq_advance(&ring_, seen);
    }
  }

 private:
  [[noreturn]] static void fail(const char* what, int err) {
    std::fprintf(stderr, "ceiling_uring: %s: %s\n", what, std::strerror(err));
    std::exit(3);
  }

  // The ring with as many of the wanted flags as the kernel takes.
  void setup(int index) {
    struct flag {
      unsigned bit;
      const char* name;
    };
    // Oldest first: the newest still wanted is dropped when the kernel refuses the set.
    static constexpr flag wanted[] = {{IORING_SETUP_SUBMIT_ALL, "SUBMIT_ALL"},
                                      {IORING_SETUP_COOP_TASKRUN, "COOP_TASKRUN"},
                                      {IORING_SETUP_SINGLE_ISSUER, "SINGLE_ISSUER"},
                                      {IORING_SETUP_DEFER_TASKRUN, "DEFER_TASKRUN"}};
    int keep = static_cast<int>(std::size(wanted));
    for (;; --keep) {
      io_uring_params p{};
      p.flags = IORING_SETUP_CQSIZE;
      p.cq_entries = cq_entries;
      for (int i = 0; i < keep; ++i) p.flags |= wanted[i].bit;
      int r = io_uring_queue_init_params(sq_entries, &ring_, &p);
      if (r == 0) break;
      if (r != -EINVAL || keep == 0) fail("io_uring_setup", -r);
    }
    if (index == 0) {
      std::printf("io_uring flags:");
      for (int i = 0; i < keep; ++i) std::printf(" %s", wanted[i].name);
      std::printf("%s\n", keep < static_cast<int>(std::size(wanted)) ? " (the kernel refused the rest)" : "");
      std::fflush(stdout);
    }
  }

  io_uring_sqe* sqe(void* target, tag t) {
    io_uring_sqe* s = io_uring_get_sqe(&ring_);
    if (s == nullptr) {  // the submission queue is full: hand it over and take a fresh slot
      io_uring_submit(&ring_);
      s = io_uring_get_sqe(&ring_);
    }
    io_uring_sqe_set_data64(s, reinterpret_cast<std::uintptr_t>(target) | t);
    return s;
  }

  void arm_accept(listener& l) { io_uring_prep_multishot_accept(sqe(&l, on_accept), l.fd, nullptr, nullptr, SOCK_CLOEXEC); }

  void arm_recv(conn& c) {
    io_uring_sqe* s = sqe(&c, on_recv);
    io_uring_prep_recv_multishot(s, c.fd, nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = 0;
    c.receiving = true;
  }

  void send_next(conn& c) {
    if (c.sent == c.inflight.size()) {
      if (c.queued.empty()) return;
      c.inflight.swap(c.queued);
      c.queued.clear();
      c.sent = 0;
    }
    io_uring_prep_send(sqe(&c, on_send), c.fd, c.inflight.data() + c.sent, c.inflight.size() - c.sent, MSG_NOSIGNAL);
    c.sending = true;
  }

  // No more answers go out: cancels the receive and closes the socket in the same submission,
  // in this order, so the socket goes at once (the receive would hold it open; a shutdown would
  // go to the ring's worker threads). The conn itself goes when the receive's last completion
  // has come.
  void finish(conn& c) {
    if (c.receiving) io_uring_prep_cancel64(sqe(nullptr, ignored), reinterpret_cast<std::uintptr_t>(&c) | on_recv, 0);
    io_uring_prep_close(sqe(nullptr, ignored), c.fd);
    c.fd = -1;
  }

  // A new connection on CLOSE_PORT whose request has come already: read, answered and closed
  // at once, with nothing put in the ring. False (nothing done but what `ends` counted) when the
  // request is not all there: the receive is armed as usual.
  bool served_at_once(conn& c) {
    char buf[buffer_size];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) return false;
    if (n > 0 && c.ends.count(buf, static_cast<std::size_t>(n)) == 0) return false;
    if (n > 0) {
      const std::string& a = greeting_.bytes(true);
      if (::send(c.fd, a.data(), a.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(a.size())) {
        return false;  // never on a fresh socket; the receive's end closes it
      }
    }
    ::close(c.fd);
    return true;
  }

  // The closing answer, sent at once and followed by the end of data, as the epoll ceiling does
  // it: sent as a submission, or closed by one, the end of data left only when the whole
  // submission was done, and the peer had often read the answer and closed first (its side then
  // held TIME_WAIT and its port, and its connect() searched for a free one). The receive's
  // cancel and the close go in the ring, in this order.
  void answer_and_close(conn& c, const std::string& a) {
    ssize_t n = ::send(c.fd, a.data(), a.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(a.size())) {
      ::shutdown(c.fd, SHUT_WR);
      finish(c);
      return;
    }
    if (io_uring_sq_space_left(&ring_) < 3) io_uring_submit(&ring_);  // a chain ends at a submit
    c.inflight = a;
    c.sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    c.sending = true;
    io_uring_sqe* s = sqe(&c, on_send);
    io_uring_prep_send(s, c.fd, c.inflight.data() + c.sent, c.inflight.size() - c.sent, MSG_NOSIGNAL);
    s->flags |= IOSQE_IO_HARDLINK;
    s = sqe(nullptr, ignored);
    io_uring_prep_cancel64(s, reinterpret_cast<std::uintptr_t>(&c) | on_recv, 0);
    s->flags |= IOSQE_IO_HARDLINK;
    io_uring_prep_close(sqe(nullptr, ignored), c.fd);
    c.fd = -1;
  }

  void maybe_free(conn* c) {
    if (!c->done || c->sending) return;
    if (c->fd >= 0) finish(*c);
    if (!c->receiving) delete c;
  }

  void complete(const io_uring_cqe& cqe) {
    void* target = reinterpret_cast<void*>(cqe.user_data & ~std::uintptr_t{3});
    bool more = cqe.flags & IORING_CQE_F_MORE;
    switch (static_cast<tag>(cqe.user_data & 3)) {
      case on_accept: {
        auto& l = *static_cast<listener*>(target);
        if (cqe.res >= 0) {
          auto* c = new conn(cqe.res, l.closing);
          if (c->close_mode && served_at_once(*c)) delete c;
          else arm_recv(*c);
        }
        if (!more) arm_accept(l);
        return;
      }
      case on_recv: {
        auto* c = static_cast<conn*>(target);
        if (cqe.res > 0) {
          auto bid = static_cast<unsigned short>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
          char* data = data_ + std::size_t{bid} * buffer_size;
          int ends = c->ends.count(data, static_cast<std::size_t>(cqe.res));
          io_uring_buf_ring_add(br_, data, buffer_size, bid, io_uring_buf_ring_mask(buffers), 0);
          io_uring_buf_ring_advance(br_, 1);
          if (ends > 0 && !c->done && c->close_mode) {
            c->done = true;
            answer_and_close(*c, greeting_.bytes(true));
          } else if (ends > 0 && !c->done) {
            const std::string& a = greeting_.bytes(false);
            for (int k = 0; k < ends; ++k) c->queued += a;
            if (!c->sending) send_next(*c);
          }
        } else if (cqe.res != -ENOBUFS) {
          c->done = true;  // the peer is gone (0), the socket failed, or cancelled
          c->queued.clear();
        }
        if (!more) {
          c->receiving = false;
          if (!c->done) arm_recv(*c);  // out of buffers, or ended by the kernel: go on
        }
        maybe_free(c);
        return;
      }
      case on_send: {
        auto* c = static_cast<conn*>(target);
        c->sending = false;
        if (cqe.res < 0 || c->fd < 0) {  // the peer is gone, or the closing answer was sent
          c->done = true;
          c->queued.clear();
          c->sent = c->inflight.size();
        } else {
          c->sent += static_cast<std::size_t>(cqe.res);
          send_next(*c);
        }
        maybe_free(c);
        return;
      }
      case ignored:
        return;
    }
  }

  io_uring ring_{};
  io_uring_buf_ring* br_ = nullptr;
  char* data_ = nullptr;
  listener listeners_[2] = {{-1, false}, {-1, true}};
  ceiling::answer greeting_;
};

}  // namespace

int main(int argc, char** argv) {
  return ceiling::run(argc, argv, [](int index, int port, int close_port) {
    ring_server(index, port, close_port).run();
  });
}
