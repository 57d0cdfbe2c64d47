// Opens N keep-alive connections to a loopback server, has each answered once, then holds them
// all open and idle so that the server's memory per idle connection can be read from outside.
//
//   idle_client PORT COUNT [SOURCES] [HOLD_SECONDS]
//
// Connections come from 127.0.0.2 .. 127.0.0.(1+SOURCES) in turn, so that no single source
// address runs out of ephemeral ports. Prints "ready answered=A failed=F unfinished=U" once
// every connection has its answer or failed (within 60 s), then holds until HOLD_SECONDS have
// passed (default 120) or SIGTERM comes, and prints how many the server closed meanwhile.
// Only loopback addresses are ever used.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/answers.hpp"
#include "support/connect.hpp"

namespace {

constexpr std::string_view request = "GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::size_t max_connecting = 512;  // connections in flight at once, to spare the backlog

enum class phase : unsigned char { connecting, sent, answered, failed };

struct conn {
  int fd = -1;
  phase state = phase::connecting;
  std::string got;
};

volatile std::sig_atomic_t stop = 0;
void on_term(int) { stop = 1; }

// 1 once `got` is exactly one whole 200 answer, 0 while it may still become one, -1 otherwise.
int answer_complete(const std::string& got) {
  testing_support::answer a;
  auto r = testing_support::parse_answer(got, false, false, a);
  if (r.state == testing_support::parsed::incomplete) return got.size() > 8192 ? -1 : 0;
  return r.state == testing_support::parsed::complete && a.status == 200 && r.size == got.size() ? 1 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: idle_client PORT COUNT [SOURCES] [HOLD_SECONDS]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::size_t count = std::strtoul(argv[2], nullptr, 10);
  unsigned sources = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 8;
  int hold = argc > 4 ? std::atoi(argv[4]) : 120;
  if (port <= 0 || port > 65535 || count == 0 || sources == 0 || sources > 250) {
    std::fprintf(stderr, "idle_client: bad arguments\n");
    return 2;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < count + 16) {
    std::fprintf(stderr, "idle_client: open file limit %lu is below %zu\n",
                 static_cast<unsigned long>(rl.rlim_cur), count + 16);
    return 2;
  }
  std::signal(SIGTERM, on_term);
  std::signal(SIGINT, on_term);
  std::signal(SIGPIPE, SIG_IGN);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<conn> conns(count);
  std::size_t next = 0, in_flight = 0, answered = 0, failed = 0, closed_later = 0;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::seconds(60);

  auto fail = [&](std::size_t i) {
    conn& c = conns[i];
    if (c.state == phase::connecting || c.state == phase::sent) --in_flight;
    c.state = phase::failed;
    ++failed;
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  };

  auto open_one = [&](std::size_t i) {
    conn& c = conns[i];
    c.fd = testing_support::connect_loopback(
        port, {.source = 0x7f000002u + static_cast<unsigned>(i % sources), .nonblocking = true});
    if (c.fd < 0) {
      c.state = phase::failed;
      ++failed;
      return;
    }
    ++in_flight;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = i;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) fail(i);
  };

  auto on_event = [&](std::size_t i, std::uint32_t e) {
    conn& c = conns[i];
    if (c.state == phase::answered) {
      // Nothing more is expected from a held connection: any event here is the server closing.
      char buf[256];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN) || (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        ++closed_later;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        c.state = phase::failed;
      }
      return;
    }
    if (c.state == phase::failed) return;
    if (c.state == phase::connecting && (e & EPOLLOUT)) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(request.size())) {
        fail(i);
        return;
      }
      c.state = phase::sent;
    }
    if (c.state == phase::sent && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      char buf[4096];
      for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.got.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EAGAIN) break;
        fail(i);  // closed or failed before the answer was whole
        return;
      }
      int done = answer_complete(c.got);
      if (done < 0) {
        fail(i);
      } else if (done > 0) {
        c.state = phase::answered;
        std::string().swap(c.got);
        ++answered;
        --in_flight;
      }
    }
  };

  epoll_event events[512];
  while (answered + failed < count && clock::now() < deadline && !stop) {
    while (next < count && in_flight < max_connecting) open_one(next++);
    int n = epoll_wait(ep, events, 512, 100);
    for (int k = 0; k < n; ++k) on_event(events[k].data.u64, events[k].events);
  }
  std::size_t unfinished = count - answered - failed;
  std::printf("ready answered=%zu failed=%zu unfinished=%zu\n", answered, failed + unfinished,
              unfinished);
  std::fflush(stdout);

  // Hold, watching for connections the server drops.
  auto hold_until = clock::now() + std::chrono::seconds(hold);
  while (!stop && clock::now() < hold_until) {
    int n = epoll_wait(ep, events, 512, 200);
    for (int k = 0; k < n; ++k) on_event(events[k].data.u64, events[k].events);
  }
  std::printf("held closed_by_server=%zu\n", closed_later);
  std::fflush(stdout);
  return 0;
}
