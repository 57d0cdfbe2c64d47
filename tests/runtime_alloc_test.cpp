// Once a connection is warm, answering a greeting allocates nothing on the server's threads; a
// connection that waits for a request, or for the rest of its head, costs its task frame and what
// it has of the head, and nothing more, and the frame holds what the task must keep and nothing
// more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/alloc_counter.hpp"
#include "support/client.hpp"
#include "support/connect.hpp"
#include "support/script_io.hpp"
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
    // Beside the frames and kept heads, the pool makes a state for each connection that reads
    // while all it has are lent: a few, more on a loaded machine; holding them would be one each.
    EXPECT_LT(used, n * r.each + n / 2) << "waiting connections hold request buffers";
    EXPECT_LT(bytes / n, 1024u) << "waiting connections hold request buffers";
    testing_support::client c(port);  // and they have not stopped the server
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "x");
    for (int fd : fds) ::close(fd);
  }
}

// An idle connection costs its task's frame, which keeps every awaiter and parameter of the task
// for the connection's whole life. So the task keeps its connection (where the operations' own
// awaiters share one room), the linger awaiter, one reference for each kind of wait, one to its
// arguments, and what the coroutine and the compiler keep beside them; a second awaiter of a
// kind, or a parameter copied into the frame, fails here.
TEST(allocations, the_task_frame_holds_its_connection_and_a_reference_per_wait) {
  if (!testing_support::allocations_counted)
    GTEST_SKIP() << "ThreadSanitizer replaces operator new itself, so allocations cannot be counted";
#ifndef __OPTIMIZE__
  GTEST_SKIP() << "an unoptimised build keeps every temporary of the task in its frame";
#endif
  using io = testing_support::script_io;
  testing_support::script s;  // no input: the task waits for its first bytes, then ends
  http::handler h = [](http::response_writer& w, const http::request&) { w.write("x"); };
  http::conn_context ctx(h, testing_support::script_date);
  testing_support::capture_next_allocation_size();
  http::serve_connection<io>(ctx, &s);
  const std::size_t frame = testing_support::captured_allocation_size();
  while (!s.ended && s.waiter)
    if (s.step()) std::exchange(s.waiter, {}).resume();
  ASSERT_TRUE(s.ended);

  // Beside the connection and the linger awaiter: five waits (readable, a turn or memory, receive,
  // flush, the body's drain) and the arguments at a pointer each, the resume and destroy
  // pointers, and the temporaries each compiler keeps, as measured on the task as it should be.
#if defined(__clang__)
  constexpr std::size_t beside = 136;
#else
  constexpr std::size_t beside = 104;
#endif
  const std::size_t kept = sizeof(http::connection<io>) + sizeof(decltype(std::declval<io&>().linger()));
  EXPECT_LE(frame, kept + beside) << "the task's frame holds more than its connection and a reference per wait";
}

}  // namespace
