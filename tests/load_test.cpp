// Load with correctness: thousands of keep-alive connections at once against the in-process
// service, each sending its own distinct paths in batches of 1 to 16 requests per write (GET, HEAD,
// and POST with a declared or chunked body). Every answer must be the greeting for its own
// request, in order: lost, wrong and reordered answers are counted and must all be 0. Afterwards
// every server socket must be closed again and the memory the burst took must have gone back.
//
// Not timed. The default is short enough for every test run; the full run is
//   LOAD_CONNECTIONS=4000 LOAD_REQUESTS=250 build/<dir>/tests/load_test
// LOAD_THREADS sets the client threads (default 4), LOAD_SECONDS the deadline (default 120).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/client.hpp"
#include "support/connect.hpp"
#include "support/fds.hpp"
#include "support/script_io.hpp"
#include "support/process_memory.hpp"
#include "support/server.hpp"

using namespace std::chrono_literals;

namespace {

using testing_support::sanitized;
using testing_support::status_kib;

long setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}



struct counts {
  long answered = 0, lost = 0, wrong = 0, reordered = 0, failed_connects = 0;
  void add(const counts& o) {
    answered += o.answered;
    lost += o.lost;
    wrong += o.wrong;
    reordered += o.reordered;
    failed_connects += o.failed_connects;
  }
};

struct expected {
  std::string body;  // the greeting
  bool head = false;
};

// One client connection: the requests it still owes an answer for, in order.
struct conn {
  int fd = -1;
  int id = 0;
  std::uint64_t rng = 0;
  int sent = 0;
  std::deque<expected> waiting;
  std::string in;
  std::string out;
  std::size_t out_done = 0;
  bool finished = false;

  std::uint64_t next() {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  }
};

// The answer at the front of in, if complete: its status and body, taken off in. A status of -1:
// not a well-formed answer, so the stream is out of step.
bool take_answer(std::string& in, bool head, int& status, std::string& body) {
  testing_support::answer a;
  testing_support::parsed p = testing_support::parse_answer(in, head, false, a);
  if (p.state == testing_support::parsed::incomplete) return false;
  if (p.state == testing_support::parsed::malformed) {
    status = -1;
    in.clear();
    return true;
  }
  status = a.status;
  body = std::move(a.body);
  in.erase(0, p.size);
  return true;
}

// Writes a batch of 1 to 16 requests (half of the batches a single one) in one write.
void send_batch(conn& c, int per_conn) {
  int batch = c.next() % 2 ? 1 : 2 + static_cast<int>(c.next() % 15);
  batch = std::min(batch, per_conn - c.sent);
  for (int i = 0; i < batch; ++i, ++c.sent) {
    std::string path = "/c" + std::to_string(c.id) + "/r" + std::to_string(c.sent) + "/" +
                       std::string(c.next() % 200, static_cast<char>('a' + c.next() % 26));
    switch (c.next() % 16) {
      case 0:
        c.out += "HEAD " + path + " HTTP/1.1\r\nHost: load\r\n\r\n";
        c.waiting.push_back({"", true});
        continue;
      case 1:
      case 2: {
        std::string body(c.next() % 3000, 'b');
        c.out += "POST " + path + " HTTP/1.1\r\nHost: load\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
        break;
      }
      case 3:
        c.out += "POST " + path + " HTTP/1.1\r\nHost: load\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n";
        break;
      default:
        c.out += "GET " + path + " HTTP/1.1\r\nHost: load\r\n\r\n";
    }
    c.waiting.push_back({"hello" + path, false});
  }
}

// False when the socket failed.
bool flush(conn& c) {
  while (c.out_done < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_done, c.out.size() - c.out_done, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_done += static_cast<std::size_t>(n);
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
  c.out.clear();
  c.out_done = 0;
  return true;
}

// Runs the connections [first, last) on one thread and one epoll instance.
counts run_clients(int port, int first, int last, int per_conn, std::atomic<int>& connected, int everyone,
                   std::chrono::steady_clock::time_point deadline) {
  counts n;
  std::vector<conn> conns(static_cast<std::size_t>(last - first));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conn& c = conns[i];
    c.id = first + static_cast<int>(i);
    c.rng = 0x9E3779B97F4A7C15u * static_cast<std::uint64_t>(c.id + 1);
    c.fd = testing_support::connect_loopback(port, {.nodelay = true});
    if (c.fd < 0) {
      ++n.failed_connects;
      n.lost += per_conn;
      c.finished = true;
      continue;
    }
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  // Every connection of every thread is open before the first request goes out.
  connected.fetch_add(1);
  while (connected.load() < everyone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);

  std::size_t open = 0;
  for (conn& c : conns) {
    if (c.finished) continue;
    ++open;
    send_batch(c, per_conn);
    if (!flush(c)) c.finished = true;
  }
  auto end_conn = [&](conn& c) {
    n.lost += static_cast<long>(c.waiting.size()) + (per_conn - c.sent);
    c.waiting.clear();
    c.finished = true;
    --open;
  };

  std::vector<epoll_event> events(256);
  char buf[65536];
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < k; ++e) {
      conn& c = *static_cast<conn*>(events[static_cast<std::size_t>(e)].data.ptr);
      if (c.finished) continue;
      if (!flush(c)) {
        end_conn(c);
        continue;
      }
      bool closed = false;
      for (;;) {
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got > 0) {
          c.in.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        closed = got == 0 || errno != EAGAIN;
        break;
      }
      int status;
      std::string body;
      while (!c.waiting.empty() && take_answer(c.in, c.waiting.front().head, status, body)) {
        ++n.answered;
        if (status == 200 && body == c.waiting.front().body) {
          c.waiting.pop_front();
          continue;
        }
        bool later = false;
        for (const expected& x : c.waiting) later = later || (!x.head && x.body == body);
        ++(later ? n.reordered : n.wrong);
        c.waiting.pop_front();
      }
      if (!c.in.empty() && c.waiting.empty()) {
        ++n.wrong;  // bytes that answer nothing
        c.in.clear();
      }
      if (c.waiting.empty() && c.sent == per_conn) {
        c.finished = true;
        --open;
        continue;
      }
      if (closed) {
        end_conn(c);
        continue;
      }
      if (c.waiting.empty()) {
        send_batch(c, per_conn);
        if (!flush(c)) end_conn(c);
      }
    }
  }
  for (conn& c : conns) {
    if (!c.finished) end_conn(c);
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep);
  return n;
}

TEST(load, every_answer_carries_its_own_path_in_order) {
  const int connections = static_cast<int>(setting("LOAD_CONNECTIONS", sanitized ? 300 : 1000));
  const int per_conn = static_cast<int>(setting("LOAD_REQUESTS", sanitized ? 20 : 40));
  const int threads = static_cast<int>(std::max(1L, std::min<long>(setting("LOAD_THREADS", 4), connections)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(setting("LOAD_SECONDS", 120));

  // Two descriptors per connection in this one process: the client's and the server's.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GT(static_cast<long>(lim.rlim_cur), 2L * connections + 100) << "raise the hard limit of open files";

  const int port = testing_support::greeting_port();
  ASSERT_TRUE(testing_support::exchange(port, "GET /warm HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const int fds_before = testing_support::settled_fds(3s);
  malloc_trim(0);
  const long rss_before = status_kib("VmRSS:");

  std::atomic<int> connected{0};
  std::vector<counts> results(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      results[static_cast<std::size_t>(t)] = run_clients(port, connections * t / threads, connections * (t + 1) / threads,
                                                        per_conn, connected, threads, deadline);
    });
  }
  for (auto& th : pool) th.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  counts total;
  for (const counts& r : results) total.add(r);

  const int fds_after = testing_support::settled_fds(10s);
  const long rss_peak = status_kib("VmHWM:");
  const long rss_after = status_kib("VmRSS:");
  // What the burst took goes back as the loops get to it, the last of it once they have been quiet
  // for a second; malloc keeps free pages until asked.
  const long bound = 8 * 1024 + (rss_peak - rss_before) / 10;
  long rss_trimmed = 0;
  for (int i = 0; i < 150; ++i) {
    malloc_trim(0);
    rss_trimmed = status_kib("VmRSS:");
    if (rss_trimmed - rss_before < bound) break;
    std::this_thread::sleep_for(20ms);
  }

  std::printf("load: %d connections x %d requests in %lld ms: %ld answered, %ld lost, %ld wrong, %ld reordered, "
              "%ld failed connects\n",
              connections, per_conn, static_cast<long long>(took.count()), total.answered, total.lost, total.wrong,
              total.reordered, total.failed_connects);
  std::printf("load: RSS before %ld KiB, peak %ld KiB, after %ld KiB (%ld KiB once free memory is trimmed); "
              "descriptors before %d, after %d\n",
              rss_before, rss_peak, rss_after, rss_trimmed, fds_before, fds_after);

  EXPECT_EQ(total.failed_connects, 0);
  EXPECT_EQ(total.lost, 0);
  EXPECT_EQ(total.wrong, 0);
  EXPECT_EQ(total.reordered, 0);
  EXPECT_EQ(total.answered, static_cast<long>(connections) * per_conn);
  EXPECT_LE(fds_after, fds_before) << "the server kept sockets open";
  if (!sanitized) {
    // What the burst took must have gone back, but for the loops' small pools of buffers.
    EXPECT_LT(rss_trimmed - rss_before, bound)
        << "memory not given back: before " << rss_before << " peak " << rss_peak << " after " << rss_trimmed;
  }
}

}  // namespace

namespace {

// Idle connections cost little: after a burst of large requests and answers (600 KiB each way),
// connections that stay open but idle give back what the burst took. The clients keep nothing of
// the answers, so what stays is the server's.
// Pooled buffers give back what a large answer grew, so idle connections cost little however
// large their earlier requests were.
TEST(load, idle_connections_give_back_what_large_requests_took) {
  const int connections = static_cast<int>(setting("LOAD_LARGE_CONNECTIONS", sanitized ? 20 : 200));
  const int port = testing_support::greeting_port();
  ASSERT_TRUE(testing_support::exchange(port, "GET /warm HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  testing_support::settled_fds(3s);
  malloc_trim(0);
  const long rss_before = status_kib("VmRSS:");

  const std::string path = "/" + std::string(600 * 1024, 'L');
  const std::string large = "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string small = "GET /idle HTTP/1.1\r\nHost: a\r\n\r\n";
  // Sends a request and reads its answer (chunked or not) to its end; true if it greets `want`.
  auto ask = [](int fd, const std::string& request, const std::string& want) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string got;
    char buf[65536];
    for (;;) {
      std::vector<testing_support::answer> answers;
      if (testing_support::read_answers(got, answers).empty() && answers.size() == 1) return answers[0].body == want;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = testing_support::connect_loopback(port);
    ASSERT_GE(fd, 0);
    timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    fds.push_back(fd);
  }
  // All large requests first, so that they are all in the server at once.
  for (int fd : fds) ASSERT_EQ(::send(fd, large.data(), large.size(), MSG_NOSIGNAL), static_cast<ssize_t>(large.size()));
  long peak = status_kib("VmRSS:");
  int answered = 0;
  for (int fd : fds) answered += ask(fd, "", "hello" + path);
  EXPECT_EQ(answered, connections);
  // Still open: one small request each, and then they idle.
  int again = 0;
  for (int fd : fds) again += ask(fd, small, "hello/idle");
  EXPECT_EQ(again, connections);
  std::this_thread::sleep_for(200ms);
  malloc_trim(0);
  const long rss_idle = status_kib("VmRSS:");
  peak = std::max(peak, status_kib("VmHWM:"));
  std::printf("large: %d connections, RSS before %ld KiB, peak %ld KiB, open and idle %ld KiB\n", connections,
              rss_before, peak, rss_idle);
  for (int fd : fds) ::close(fd);
  if (!sanitized) {
    EXPECT_LT(rss_idle - rss_before, 8 * 1024 + (peak - rss_before) / 10)
        << "idle connections hold on to what large requests took";
  }
}

}  // namespace
