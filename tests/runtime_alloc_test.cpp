// Once a connection is warm, answering a greeting allocates nothing on the server's threads; a
// connection that waits for a request, or for the rest of its head, costs its task frame and what
// it has of the head, and nothing more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_counter.hpp"
#include "support/client.hpp"
#include "support/connect.hpp"
#include "support/server.hpp"

namespace {

TEST(allocations, none_per_greeting_on_a_warm_connection) {
  if (!testing_support::allocations_counted)
    GTEST_SKIP() << "ThreadSanitizer replaces operator new itself, so allocations cannot be counted";
  testing_support::stop_counting_this_thread();
  int port = testing_support::greeting_port();
  testing_support::client c(port);
  auto ask = [&](const std::string& path, bool pipelined) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nUser-Agent: t\r\n\r\n";
    c.send(pipelined ? req + req : req);
    for (int i = 0; i < (pipelined ? 2 : 1); ++i) {
      auto r = c.read();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->body, "hello" + path);
    }
  };
  for (int i = 0; i < 50; ++i) ask("/warm/up", i % 2);  // buffers, pools and caches fill here
  std::size_t before = testing_support::allocations();
  ASSERT_GT(before, 0u) << "the counter does not see the server's threads";
  for (int i = 0; i < 500; ++i) ask("/docs/" + std::to_string(i % 10), i % 3 == 0);
  EXPECT_EQ(testing_support::allocations() - before, 0u);
}

// Each accepted connection allocates its task frame, and one that has begun a head a piece that
// holds what it has of it; one that waited with the buffers of a request (several KiB) would
// allocate those too, once the pool has none left to lend.
TEST(allocations, a_waiting_connection_holds_no_request_buffers) {
  if (!testing_support::allocations_counted)
    GTEST_SKIP() << "ThreadSanitizer replaces operator new itself, so allocations cannot be counted";
  testing_support::stop_counting_this_thread();
  struct row {
    const char* note;
    std::string sent;
    std::size_t each;  // allocations per connection
  };
  const row rows[] = {{"nothing sent", "", 1}, {"part of a head sent", "GET /docs HTTP/1.1\r\nHost: x\r\nX-Slow: a", 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.note);
    // A server of its own, whose pool has nothing to lend yet.
    int port = testing_support::start_server([](http::response_writer& w, const http::request&) { w.write("x"); });
    constexpr std::size_t n = 128;
    std::size_t before = testing_support::allocations();
    std::size_t bytes_before = testing_support::allocated_bytes();
    std::vector<int> fds;
    for (std::size_t i = 0; i < n; ++i) {
      int fd = testing_support::connect_loopback(port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, r.sent.data(), r.sent.size()), static_cast<ssize_t>(r.sent.size()));
      fds.push_back(fd);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (testing_support::allocations() - before < n * r.each && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // anything a start allocates after its frame
    std::size_t used = testing_support::allocations() - before;
    std::size_t bytes = testing_support::allocated_bytes() - bytes_before;
    EXPECT_GE(used, n * r.each) << "the server did not start every connection";
    EXPECT_LT(used, n * r.each + n / 4) << "waiting connections hold request buffers";
    EXPECT_LT(bytes / n, 1024u) << "waiting connections hold request buffers";
    testing_support::client c(port);  // and they have not stopped the server
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "x");
    for (int fd : fds) ::close(fd);
  }
}

}  // namespace
