// The ceiling for the load benchmark: a server that does nothing but what any server must, one
// read and one write per keep-alive request, and answers every request with the service's bytes
// for GET /docs. No parsing, no routing, no framing decisions: how far the service stays below
// this is what its own code costs; how far this stays above nginx is all a server can gain on
// this kernel and machine.
//
//   ceiling PORT
//
// One thread per CPU of the affinity mask, each with its own SO_REUSEPORT socket on 127.0.0.1
// and its own edge-triggered epoll. A request ends at an empty line (the benchmark's requests
// have no body); an answer the socket cannot take at once waits for the socket to drain.
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

int port = 0;

struct conn {
  explicit conn(int f) : fd(f) {}
  int fd;
  int matched = 0;      // how much of "\r\n\r\n" the input ended with
  std::string pending;  // answer bytes the socket did not take yet
};

// The greeting for /docs, with the Date of the current second.
class answer {
 public:
  const std::string& bytes() {
    std::time_t now = std::time(nullptr);
    if (now != at_) {
      at_ = now;
      char date[40];
      std::tm tm{};
      gmtime_r(&now, &tm);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      bytes_ = std::string("HTTP/1.1 200 OK\r\nDate: ") + date +
               "\r\nContent-Length: 10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello/docs";
    }
    return bytes_;
  }

 private:
  std::time_t at_ = 0;
  std::string bytes_;
};

// Counts the request ends in data, carrying a partial "\r\n\r\n" over from the last read.
int request_ends(conn& c, const char* data, std::size_t n) {
  static constexpr char end[] = "\r\n\r\n";
  int found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == end[c.matched]) {
      if (++c.matched == 4) {
        ++found;
        c.matched = 0;
      }
    } else {
      c.matched = data[i] == '\r' ? 1 : 0;
    }
  }
  return found;
}

void flush(conn& c) {
  while (!c.pending.empty()) {
    ssize_t put = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) c.pending.clear();  // the peer is gone; the read side sees it
      return;
    }
    c.pending.erase(0, static_cast<std::size_t>(put));
  }
}

void serve() {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 65535) != 0) {
    std::perror("ceiling: listen");
    std::exit(1);
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &lev);

  answer greeting;
  epoll_event events[256];
  char buf[4096];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<conn*>(events[i].data.ptr);
      if (c == nullptr) {
        int fd;
        while ((fd = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          ev.data.ptr = new conn(fd);
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      if (events[i].events & EPOLLOUT) flush(*c);
      if (!(events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
      bool gone = false;
      for (;;) {
        ssize_t got = ::recv(c->fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
          gone = true;
          break;
        }
        if (int ends = request_ends(*c, buf, static_cast<std::size_t>(got))) {
          const std::string& a = greeting.bytes();
          for (int k = 0; k < ends; ++k) c->pending += a;
          flush(*c);
        }
        // A short read emptied the socket: the next edge says when more comes.
        if (static_cast<std::size_t>(got) < sizeof buf) break;
      }
      if (gone) {
        ::close(c->fd);
        delete c;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  port = argc > 1 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: ceiling PORT\n");
    return 2;
  }
  cpu_set_t set;
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::vector<std::thread> threads;
  for (int i = 1; i < cpus; ++i) threads.emplace_back(serve);
  serve();
}
