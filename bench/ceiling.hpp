// What the two canned-answer ceilings (ceiling.cpp on epoll, ceiling_uring.cpp on io_uring)
// share, so that they differ only in how they do their I/O: the answer bytes and their Date, the
// request-end counter, the listening sockets and the thread per CPU.
//
//   ceiling PORT [CLOSE_PORT]
//
// Every request is answered with the service's bytes for GET /docs. On PORT the connection is
// kept; on CLOSE_PORT the answer is the service's answer to GET /docs with Connection: close,
// and the connection is closed once it is written (what a connection per request costs). Each
// thread (one per CPU of the affinity mask) has its own SO_REUSEPORT sockets on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace ceiling {

// The greeting for /docs, kept or closing, with the Date of the current second.
class answer {
 public:
  const std::string& bytes(bool closing) {
    std::time_t now = std::time(nullptr);
    if (now != at_) {
      at_ = now;
      char date[40];
      std::tm tm{};
      gmtime_r(&now, &tm);
      std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      std::string head = std::string("HTTP/1.1 200 OK\r\nDate: ") + date +
                         "\r\nContent-Length: 10\r\nContent-Type: text/plain; charset=utf-8\r\n";
      keep_ = head + "\r\nhello/docs";
      close_ = head + "Connection: close\r\n\r\nhello/docs";
    }
    return closing ? close_ : keep_;
  }

 private:
  std::time_t at_ = 0;
  std::string keep_, close_;
};

// Counts the request ends (empty lines: the benchmark's requests have no body) in the input,
// carrying a partial "\r\n\r\n" over from one read to the next.
struct request_ends {
  int matched = 0;
  int count(const char* data, std::size_t n) {
    static constexpr char end[] = "\r\n\r\n";
    int found = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] == end[matched]) {
        if (++matched == 4) {
          ++found;
          matched = 0;
        }
      } else {
        matched = data[i] == '\r' ? 1 : 0;
      }
    }
    return found;
  }
};

// A listening socket of this thread's own on 127.0.0.1:port (flags: SOCK_NONBLOCK or 0).
inline int listen_on(int port, int flags) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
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
  return ls;
}

// Parses PORT [CLOSE_PORT] (CLOSE_PORT 0 when absent) and runs serve(index, port, close_port)
// on one thread per CPU of the affinity mask; index 0 runs on the calling thread.
template <class Serve>
int run(int argc, char** argv, Serve serve) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  int close_port = argc > 2 ? std::atoi(argv[2]) : 0;
  if (port <= 0 || port > 65535 || close_port < 0 || close_port > 65535 || argc > 3) {
    std::fprintf(stderr, "usage: %s PORT [CLOSE_PORT]\n", argv[0]);
    return 2;
  }
  cpu_set_t set;
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::vector<std::thread> threads;
  for (int i = 1; i < cpus; ++i) threads.emplace_back(serve, i, port, close_port);
  serve(0, port, close_port);
  return 0;
}

}  // namespace ceiling
