// The io_uring loop's shared receive buffers against a burst: many new connections, each with its
// request already waiting, more than the loop has buffers for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "server/runtime/task.hpp"
#include "server/runtime/uring_io.hpp"
#include "server/runtime/uring_loop.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char request[] = "GET / HTTP/1.1\r\n\r\n";
constexpr long request_size = sizeof request - 1;

// Every connection reads its first request (at once, without the ring), then waits for the rest
// through the shared buffers. The last to get its first holds the loop until the test has written
// the rest to every connection: the receives then go to the kernel together, with their bytes
// waiting.
struct burst {
  int connections = 0;
  long expected = 0;  // bytes per connection
  int first = 0, done = 0;
  long bytes = 0;
  std::promise<void> all_waiting, all_written;
};

http::task receive_all(http::uring_loop& loop, int fd, burst& b) {
  http::uring_io io(&loop, fd);
  char buf[4096];
  for (long got = 0; got < b.expected;) {
    ssize_t n = co_await io.receive(buf);
    if (n <= 0) break;
    got += n;
    b.bytes += n;
    if (got == request_size && ++b.first == b.connections) {
      b.all_waiting.set_value();
      b.all_written.get_future().wait_for(20s);
    }
  }
  if (++b.done == b.connections) loop.stop();
}

struct burst_case {
  const char* name;
  int connections;
  long rest;  // bytes each connection gets after its first request
  unsigned fewest, most;  // buffers given afterwards
};

// Many connections that found no buffer in one round are served by a receive of their own, a round
// later; the loop then gives the kernel as many more as it fell short, so that the next such burst
// finds them, and not the whole allowance at once. A few connections that stream are served as
// well by their own receives: the buffers stay as they were.
TEST(uring_buffers, grow_for_many_connections_short_of_them_not_for_a_few_streams) {
  constexpr burst_case cases[] = {
      {"384 connections with a request each", 384, request_size, 384, 768},
      {"8 connections with 64 KiB each", 8, 64 * 1024, 128, 128},
  };
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 1024 && nofile.rlim_max >= 1024) {
    nofile.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  for (const burst_case& c : cases) {
    SCOPED_TRACE(c.name);
    burst b;
    b.connections = c.connections;
    b.expected = request_size + c.rest;
    int err = 0;
    auto loop = http::uring_loop::make([&b](http::uring_loop& l, int fd) { receive_all(l, fd, b); }, 10ms, err);
    if (!loop) GTEST_SKIP() << "no io_uring loop here: " << std::strerror(err);
    ASSERT_EQ(loop->buffers_given(), 128u);

    std::vector<int> ours, peers;
    for (int i = 0; i < c.connections; ++i) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0) << std::strerror(errno);
      ASSERT_EQ(write(sv[1], request, request_size), request_size);
      // The test's own writes never block, whatever the socket's room: the loop is held meanwhile.
      ASSERT_EQ(fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
      ours.push_back(sv[0]);
      peers.push_back(sv[1]);
    }
    loop->adopt(ours);
    auto done = std::async(std::launch::async, [&] { loop->run(); });
    bool waiting = b.all_waiting.get_future().wait_for(20s) == std::future_status::ready;
    std::string rest(c.rest, 'x');
    bool wrote = true;
    for (int p : peers) wrote = wrote && write(p, rest.data(), rest.size()) == c.rest;
    b.all_written.set_value();
    if (!waiting || !wrote || done.wait_for(20s) != std::future_status::ready) {
      // Ends the receives that never completed, so that the loop ends too.
      for (int p : peers) shutdown(p, SHUT_WR);
    }
    done.wait();
    for (int p : peers) close(p);

    ASSERT_TRUE(waiting);
    ASSERT_TRUE(wrote) << "a peer had no room for the rest";
    EXPECT_EQ(b.done, c.connections);
    EXPECT_EQ(b.bytes, b.expected * c.connections) << "bytes were lost";
    EXPECT_GE(loop->buffers_given(), c.fewest);
    EXPECT_LE(loop->buffers_given(), c.most);
  }
}

}  // namespace
