#include "server/http/serve.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/core/http_date.hpp"
#include "server/core/limits.hpp"
#include "server/core/rfc7230.hpp"
#include "server/runtime/accept_loop.hpp"
#include "server/runtime/budget.hpp"
#include "server/runtime/connection.hpp"
#include "server/runtime/cpus.hpp"
#include "server/runtime/loop.hpp"
#include "server/runtime/memory.hpp"
#include "server/runtime/socket_io.hpp"
#include "server/runtime/uring_io.hpp"
#include "server/runtime/uring_loop.hpp"

namespace http {

void log_line(std::string_view message) {
  std::string line(19, ' ');
  format_log_time(std::time(nullptr), line.data());
  line.append(" ").append(message).append("\n");
  // One write, so that lines from different threads never interleave.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

namespace {

// The first number in somaxconn; 128 when unreadable, not a number, or 0; at most 65535.
int backlog() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (!(f >> n) || n <= 0) return 128;
  return static_cast<int>(std::min(n, 65535L));
}

struct endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool wildcard = false;
};

bool parse_address(std::string_view address, endpoint& ep) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) return false;
  auto p = htons(static_cast<std::uint16_t>(port));
  if (host.empty()) {
    ep.wildcard = true;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = p;
    ep.len = sizeof(sockaddr_in6);
    return true;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = p;
    ep.len = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
  a->sin_family = AF_INET;
  a->sin_port = p;
  ep.len = sizeof(sockaddr_in);
  return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

// The wildcard's IPv4 form, for hosts without IPv6.
endpoint ipv4_wildcard(const endpoint& v6) {
  endpoint ep;
  auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_ANY);
  a->sin_port = reinterpret_cast<const sockaddr_in6*>(&v6.addr)->sin6_port;
  ep.len = sizeof(sockaddr_in);
  ep.wildcard = true;
  return ep;
}

std::string name_of(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    std::string name = "[";
    name.append(text).append("]:").append(std::to_string(ntohs(a->sin6_port)));
    return name;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

// TCP keep-alive. Set on the listening socket, it is inherited by every connection accepted from
// it, which saves three system calls per connection.
bool keep_alive(int fd) {
  int on = 1;
  int period = static_cast<int>(limits::keep_alive_period.count());
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) == 0;
}

// The kernel's share of a connection's memory: fixed socket buffers (memory_plan::socket_buffer),
// so that a peer that sends without reading, or never reads, holds a bounded amount of kernel
// memory. Set on the listening socket, they are inherited by every connection accepted from it.
// The kernel doubles the value for its bookkeeping.
void bound_buffers(int fd, int size) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// What the runtime holds, from the memory the process may use and its loop count (both read
// once, by listener::open).
memory_plan plan_for(const settings& s) {
  memory_plan p = plan_memory(s.memory, s.loops);
  if (s.held_memory) p.held = s.held_memory;
  return p;
}

// The process's budget for what connections hold beyond their buffers.
memory_budget& held_budget() {
  static memory_budget b(0);
  return b;
}

// What every loop's accepting shares: the back-off, the pace and whether it is steady (then every
// loop accepts), and how many connections each loop accepted.
struct accepting {
  explicit accepting(std::size_t loops) : taken(loops) {}
  accept_backoff backoff;
  std::atomic<bool> steady{false};
  struct alignas(64) counter {
    std::atomic<std::size_t> n{0};  // written by its loop only
  };
  std::vector<counter> taken;
  std::mutex judging;  // the pace, judged by whichever loop gets to it
  pace judged;
  std::size_t seen = 0;  // all loops' counts at the last judgement
};

// What serving holds for the rest of the process. Every thread it starts keeps a share, and they
// never end: the loops and what their connections use outlive the call that started them.
template <class Loop>
struct runtime {
  handler dispatch;
  std::vector<std::unique_ptr<conn_context>> contexts;  // one per loop
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<accepting> accept;
};

// What differs between the backends' accepting: how a loop watches the listening socket and
// waits for it, and the accepted sockets' flags.
template <class Loop>
struct listen_backend;

// epoll: accept4 until EAGAIN, then wait for the listening socket's edge.
template <>
struct listen_backend<loop> {
  using io = socket_io;
  using source = io_source;
  static constexpr int flags = SOCK_NONBLOCK;
  static bool watch(loop& l, int fd, source& src, bool exclusive) {
    return exclusive ? l.watch_listener(fd, &src) : l.watch(fd, &src);
  }
  // A loop that stops accepting leaves the kernel's exclusive wake-ups to the loops that do: false,
  // no longer watched.
  static bool unwatch(loop& l, int fd, source&) {
    l.unwatch_listener(fd);
    return false;
  }
  static void arm(loop&, source&) {}
};

// io_uring: accept4 until EAGAIN, as on epoll, then a poll in the ring (see accept_source).
// Blocking sockets, so that the ring waits on them itself; the plain calls on them (a new
// connection's first receive and answer) say MSG_DONTWAIT.
template <>
struct listen_backend<uring_loop> {
  using io = uring_io;
  using source = accept_source;
  static constexpr int flags = 0;
  static bool watch(uring_loop& l, int fd, source& src, bool exclusive) { return l.watch(fd, src, exclusive); }
  static bool unwatch(uring_loop&, int, source&) { return true; }  // only polled while accepting
  static void arm(uring_loop& l, source& src) {
    if (!src.armed) l.arm_accept(src);
  }
};

// Connections waiting in a listening socket's queue: Linux reports it for a listener in
// tcpi_unacked, without taking the socket's lock. 0 when it cannot tell.
std::size_t queued(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

// The accept loop of a loop that has parked its accepting, resumed when connections come steadily
// again: on that loop's own thread, so one per thread.
thread_local std::coroutine_handle<> parked_acceptor;
constexpr int resume_accepting = -1;  // handed to a loop in place of a socket

// Starts serving fd on its loop, or resumes the loop's accepting.
template <class Io, class Loop>
void start_on(conn_context& ctx, Loop& l, int fd) {
  if (fd == resume_accepting) {
    if (auto h = std::exchange(parked_acceptor, {})) h.resume();
    return;
  }
  serve_connection<Io>(ctx, &l, fd);
}

// One loop's side of accepting from the one listening socket. The first loop (`index` 0) accepts
// whatever the pace: at an ordinary one it hands each loop its turn, in batches. While
// connections come steadily every loop accepts and serves what it took, and none hands anything
// over: a loop with time left takes more, and the hand-off's wake-ups and the move of each socket
// to another CPU are gone. Whichever loop accepts judges the pace (a loop whose peers took the
// connection first is not woken at all); the others park their accepting once it is ordinary.
template <class Loop>
struct accept_side {
  using backend = listen_backend<Loop>;
  using io = typename backend::io;

  accept_side(runtime<Loop>& r, std::size_t i, int fd) : rt(r), index(i), lfd(fd) {
    if (index == 0) batches.resize(r.loops.size());
  }

  runtime<Loop>& rt;
  std::size_t index;
  int lfd;
  typename backend::source src;
  // First loop: batches per loop, handed off when full or when it is about to wait.
  std::vector<std::vector<int>> batches;
  std::size_t turn = 0;
  std::string failure;
  // Accepted in a row while steady: a loop that finds connections waiting takes a few, then lets
  // its own connections' completions run; accepting until none was left kept them waiting while
  // peers kept connecting. A queue longer than that (a burst of peers connecting at once, each
  // with a request waiting as long as any of the loop's own) is shared out: at the end of its few
  // the loop takes its share of what is queued, once per turn.
  static constexpr unsigned streak_limit = 8;
  unsigned streak = 0;
  std::size_t allowance = streak_limit;
  unsigned since_judged = 0;
  enum class next : std::uint8_t { listen, yield, park } then = next::listen;
  bool watching = false;

  static constexpr std::size_t batch_size = 16;

  Loop& own() { return *rt.loops[index]; }
  bool steady() const { return rt.accept->steady.load(std::memory_order_relaxed); }

  bool watch() {
    watching = backend::watch(own(), lfd, src, index != 0);
    return watching;
  }

  int accept(int& err) {
    if (index != 0 && !steady()) {
      then = next::park;
      err = EAGAIN;
      return -1;
    }
    if (steady() && ++streak > allowance) {
      if (allowance == streak_limit) allowance += queued(lfd) / rt.loops.size();
      if (streak > allowance) {
        end_turn();
        then = next::yield;
        err = EAGAIN;
        return -1;
      }
    }
    int fd = accept4(lfd, nullptr, nullptr, backend::flags | SOCK_CLOEXEC);
    if (fd < 0) {
      err = errno == EWOULDBLOCK ? EAGAIN : errno;
      end_turn();
      then = next::listen;
    }
    return fd;
  }

  void end_turn() {
    streak = 0;
    allowance = streak_limit;
  }

  void take(int fd) {
    auto& n = rt.accept->taken[index].n;
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (++since_judged == batch_size) judge();
    if (index == 0 && !steady()) {
      std::size_t i = turn;
      turn = (turn + 1) % batches.size();
      std::vector<int>& batch = batches[i];
      batch.push_back(fd);
      if (batch.size() >= batch_size) hand_off(i);
      return;
    }
    serve_connection<io>(*rt.contexts[index], &own(), fd);
  }

  void hand_off(std::size_t i) {
    if (i == 0) {
      // This thread's own loop: start them here, no wake-up needed.
      for (int fd : batches[0]) serve_connection<io>(*rt.contexts[0], rt.loops[0].get(), fd);
      batches[0].clear();
    } else {
      rt.loops[i]->adopt(batches[i]);
    }
  }

  // The pace over what every loop accepted; when it turns steady the other loops start accepting.
  void judge() {
    since_judged = 0;
    accepting& a = *rt.accept;
    std::unique_lock lock(a.judging, std::try_to_lock);
    if (!lock) return;  // another loop is judging
    std::size_t all = 0;
    for (auto& c : a.taken) all += c.n.load(std::memory_order_relaxed);
    a.judged.count(all - a.seen);
    a.seen = all;
    bool was = a.judged.steady();
    a.judged.tick(std::chrono::steady_clock::now());
    if (a.judged.steady() == was) return;
    a.steady.store(a.judged.steady(), std::memory_order_relaxed);
    if (!a.judged.steady()) return;
    for (std::size_t i = 1; i < rt.loops.size(); ++i) {
      std::vector<int> go{resume_accepting};
      rt.loops[i]->adopt(go);
    }
  }

  void idle() {
    for (std::size_t i = 0; i < batches.size(); ++i) {
      if (!batches[i].empty()) hand_off(i);
    }
    if (then != next::park) judge();
  }

  struct wait_awaiter {
    accept_side* side;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      switch (side->then) {
        case next::yield:
          return side->own().defer(h);
        case next::park:
          if (side->watching) side->watching = backend::unwatch(side->own(), side->lfd, side->src);
          parked_acceptor = h;
          return;
        case next::listen:
          if (!side->watching) side->watch();
          backend::arm(side->own(), side->src);
          side->src.waiter = h;
          return;
      }
    }
    void await_resume() const noexcept {}
  };
  wait_awaiter wait() { return {this}; }

  auto sleep(std::chrono::milliseconds d) { return own().sleep(d); }
  void log(std::string_view message) { log_line(message); }
  accept_backoff& backoff() { return rt.accept->backoff; }
  // A broken listener ends serving, which the first loop reports: it sees the failure too.
  void end(std::string text) {
    if (index != 0) return;
    failure = std::move(text);
    rt.loops[0]->stop();
  }
};

// What a loop's connections share beyond their handler: the loop's turns, the process's budget;
// and when the loop goes quiet after a burst, it gives back the request buffers the burst left in
// its pool (but one, for the next lone request), the blocks it keeps and malloc's free pages.
void share(conn_context& ctx, scheduler& l, const memory_plan& plan) {
  ctx.sched = &l;
  ctx.budget = &held_budget();
  ctx.states.keep(plan.states_kept);
  l.when_quiet([&ctx] {
    ctx.states.shrink(1);
    blocks::release_kept();
    trim_freed();
  });
}

// One loop per CPU, each made by make(ctx) for the connections it serves (nothing when the
// backend refuses: then nothing is served), sharing what share() gives them; every loop's
// accepting from fd begins on its own thread, the first loop's on this one: as many threads as
// loops. Serving ends with the failure that ended accepting.
template <class Loop, class Make>
std::optional<std::string> serve_on(const settings& s, int fd, const std::string& name, const memory_plan& plan,
                                    Make make) {
  auto rt = std::make_shared<runtime<Loop>>();
  rt->dispatch = s.h;  // empty: the connections call routes() themselves
  for (unsigned i = 0; i < s.loops; ++i) {
    conn_context& ctx = *rt->contexts.emplace_back(new conn_context(rt->dispatch));
    std::unique_ptr<Loop> l = make(ctx);
    if (!l) return std::nullopt;
    share(ctx, *rt->loops.emplace_back(std::move(l)), plan);
  }
  rt->accept = std::make_unique<accepting>(rt->loops.size());
  auto first = std::make_unique<accept_side<Loop>>(*rt, 0, fd);
  if (!first->watch()) return "accept tcp " + name + ": epoll_ctl: " + error_phrase(errno);
  // The first loop serves once every other has set up its side of accepting on its own thread:
  // a thread that started late did that while connections were already being served.
  auto ready = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(rt->loops.size() - 1));
  for (std::size_t i = 1; i < rt->loops.size(); ++i) {
    std::thread([rt, i, fd, name, ready] {
      // Lives as long as its loop, which never ends.
      auto* side = new accept_side<Loop>(*rt, i, fd);
      accept_loop(*side, name);
      ready->count_down();
      rt->loops[i]->run();
    }).detach();
  }
  ready->wait();
  accept_loop(*first, name);
  rt->loops.front()->run();
  return first->failure;
}

}  // namespace

bool listener::open(const settings& s, std::string& error) {
  settings_ = s;
  if (!settings_.loops) settings_.loops = loop_count();
  if (!settings_.memory) settings_.memory = usable_memory();
  std::string prefix = "listen tcp " + s.address + ": ";
  endpoint ep;
  if (!parse_address(s.address, ep)) {
    error = prefix + "invalid address";
    return false;
  }
  auto fail = [&](const char* call) {
    error = prefix + call + ": " + error_phrase(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  };
  auto make = [&](const endpoint& e) {
    fd_ = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int on = 1;
    int off = 0;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
    if (e.addr.ss_family == AF_INET6 &&
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return false;
    }
    bound_buffers(fd_, plan_for(settings_).socket_buffer);  // a smaller buffer is no reason not to serve
    return keep_alive(fd_);
  };
  // Opens and binds the socket; the call that failed, or nothing.
  auto bind_to = [&](const endpoint& e) -> const char* {
    if (!make(e)) return "socket";
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&e.addr), e.len) == 0 ? nullptr : "bind";
  };
  const char* failed = bind_to(ep);
  if (failed && ep.wildcard && ep.addr.ss_family == AF_INET6 &&
      (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
    // No IPv6 on this host: every local IPv4 address instead.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ep = ipv4_wildcard(ep);
    failed = bind_to(ep);
  }
  if (failed) return fail(failed);
  if (::listen(fd_, backlog()) != 0) return fail("listen");
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  name_ = name_of(bound);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

std::string listener::run() {
  // A peer that goes away mid-write, or a closed standard error, must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Long heads and answers take blocks of 128 KiB and more: always mapped, so that they go back
  // to the system when freed. A fixed threshold keeps malloc from raising it after such a free.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_block));
  const memory_plan plan = plan_for(settings_);
  held_budget().set_limit(plan.held);
  blocks::keep(plan.blocks_kept);

  // io_uring when the kernel gives every loop a ring; otherwise, unless forced, epoll, without a
  // word (container runtimes' seccomp profiles and kernel.io_uring_disabled refuse it).
  int err = 0;
  if (settings_.backend != io_backend::epoll) {
    auto served = serve_on<uring_loop>(settings_, fd_, name_, plan, [&](conn_context& ctx) {
      return uring_loop::make([&ctx](uring_loop& l, int fd) { start_on<uring_io>(ctx, l, fd); },
                              limits::closing_pause, err, plan.receive_bytes, plan.completions);
    });
    if (served) return *served;
    if (settings_.backend == io_backend::io_uring) return "io_uring_setup: " + error_phrase(err);
  }
  return *serve_on<loop>(settings_, fd_, name_, plan, [](conn_context& ctx) {
    return std::make_unique<loop>([&ctx](loop& l, int fd) { start_on<socket_io>(ctx, l, fd); },
                                  limits::closing_pause);
  });
}

std::string serve(const settings& s) {
  listener l;
  std::string error;
  if (!l.open(s, error)) return error;
  return l.run();
}

}  // namespace http
