// The io_uring loop's shared receive buffers against a burst: many new connections, each with its
// request already waiting, more than the loop has buffers for.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "server/runtime/task.hpp"
#include "server/runtime/uring_io.hpp"
#include "server/runtime/uring_loop.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char request[] = "GET / HTTP/1.1\r\n\r\n";
constexpr long request_size = sizeof request - 1;

// Every connection reads its first request (at once, without the ring), then waits for its second
// through the shared buffers. The last to get its first holds the loop until the test has written
// every second request: the receives then go to the kernel together, each with its bytes waiting.
struct burst {
  int connections = 0;
  int first = 0, second = 0;
  long bytes = 0;
  std::promise<void> all_waiting, all_written;
};

http::task receive_two(http::uring_loop& loop, int fd, burst& b) {
  http::uring_io io(&loop, fd);
  char buf[64];
  for (int i = 0; i < 2; ++i) {
    ssize_t n = co_await io.receive(buf);
    if (n <= 0) break;
    b.bytes += n;
    if (i == 0 && ++b.first == b.connections) {
      b.all_waiting.set_value();
      b.all_written.get_future().wait_for(20s);
    }
  }
  if (++b.second == b.connections) loop.stop();
}

// Those that found no buffer are served by a receive of their own, a round later; the loop then
// gives the kernel as many more as it fell short, so that the next such burst finds them, and not
// the whole allowance at once.
TEST(uring_buffers, a_burst_across_many_connections_grows_them_to_about_its_size) {
  constexpr int n = 384;  // three times the buffers a loop starts with
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 2 * n + 64 && nofile.rlim_max >= 2 * n + 64) {
    nofile.rlim_cur = 2 * n + 64;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  burst b;
  b.connections = n;
  int err = 0;
  auto loop = http::uring_loop::make([&b](http::uring_loop& l, int fd) { receive_two(l, fd, b); }, 10ms, err);
  if (!loop) GTEST_SKIP() << "no io_uring loop here: " << std::strerror(err);

  std::vector<int> ours, peers;
  for (int i = 0; i < n; ++i) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0) << std::strerror(errno);
    ASSERT_EQ(write(sv[1], request, request_size), request_size);
    ours.push_back(sv[0]);
    peers.push_back(sv[1]);
  }
  ASSERT_LT(loop->buffers_given(), static_cast<unsigned>(n));
  loop->adopt(ours);

  auto done = std::async(std::launch::async, [&] { loop->run(); });
  bool waiting = b.all_waiting.get_future().wait_for(20s) == std::future_status::ready;
  for (int p : peers) ASSERT_EQ(write(p, request, request_size), request_size);
  b.all_written.set_value();
  if (!waiting || done.wait_for(20s) != std::future_status::ready) {
    // Ends the receives that never completed, so that the loop ends too.
    for (int p : peers) shutdown(p, SHUT_WR);
  }
  done.wait();
  for (int p : peers) close(p);

  ASSERT_TRUE(waiting);
  EXPECT_EQ(b.second, n);
  EXPECT_EQ(b.bytes, 2 * request_size * n) << "a request was lost or cut";
  EXPECT_GE(loop->buffers_given(), static_cast<unsigned>(n));
  EXPECT_LE(loop->buffers_given(), 2u * n);
}

}  // namespace
