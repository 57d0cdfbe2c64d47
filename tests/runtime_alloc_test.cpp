// Once a connection is warm, answering a greeting allocates nothing on the server's threads.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/alloc_counter.hpp"
#include "support/client.hpp"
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

}  // namespace
