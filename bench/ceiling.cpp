// The epoll ceiling for the load benchmark: a server that does nothing but what any epoll server
// must, one read and one write per keep-alive request, and answers every request with the
// service's bytes for GET /docs. No parsing, no routing, no framing decisions: how far the
// service stays below this is what its own code costs; how far this stays above nginx is all an
// epoll server can gain on this kernel and machine. ceiling_uring.cpp is the same on io_uring.
//
//   ceiling PORT [CLOSE_PORT]      (see ceiling.hpp)
//
// Each thread has its own edge-triggered epoll. An answer the socket cannot take at once waits
// for the socket to drain; on CLOSE_PORT the connection is closed once its answer is written.
#include "ceiling.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct conn {
  conn(int f, bool c) : fd(f), closing(c) {}
  int fd;
  bool closing;            // accepted on CLOSE_PORT: one answer, then close
  bool answered = false;   // closing: its answer is queued
  ceiling::request_ends ends;
  std::string pending;     // answer bytes the socket did not take yet
};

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

void serve(int, int port, int close_port) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // The listeners' events carry these two addresses; connections' carry their conn.
  static char keep_tag, close_tag;
  int listeners[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) {
    int p = k == 0 ? port : close_port;
    if (p == 0) continue;
    listeners[k] = ceiling::listen_on(p, SOCK_NONBLOCK);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = k == 0 ? &keep_tag : &close_tag;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listeners[k], &lev);
  }

  ceiling::answer greeting;
  epoll_event events[256];
  char buf[4096];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &keep_tag || tag == &close_tag) {
        bool closing = tag == &close_tag;
        int fd;
        while ((fd = ::accept4(listeners[closing], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          ev.data.ptr = new conn(fd, closing);
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      auto* c = static_cast<conn*>(tag);
      bool gone = false;
      if (events[i].events & EPOLLOUT) flush(*c);
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          ssize_t got = ::recv(c->fd, buf, sizeof buf, 0);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && errno == EAGAIN) break;
          if (got <= 0) {
            gone = true;
            break;
          }
          if (int ends = c->ends.count(buf, static_cast<std::size_t>(got)); ends > 0 && !c->answered) {
            const std::string& a = greeting.bytes(c->closing);
            for (int k = 0; k < (c->closing ? 1 : ends); ++k) c->pending += a;
            c->answered = c->closing;
            flush(*c);
          }
          // A short read emptied the socket: the next edge says when more comes.
          if (static_cast<std::size_t>(got) < sizeof buf) break;
        }
      }
      if (gone || (c->answered && c->pending.empty())) {
        ::close(c->fd);
        delete c;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return ceiling::run(argc, argv, serve); }
