// Once a connection is warm, answering a greeting allocates nothing on the server's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "support/client.hpp"
#include "support/server.hpp"

namespace {
std::atomic<long> server_allocations{0};
thread_local bool client_thread = false;
}  // namespace

// g++ sees malloc behind a replaced operator new and free behind its delete, and calls the pair
// mismatched; they are the same allocator here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER 1
#endif
#endif

// ThreadSanitizer brings its own operator new; every other build counts through these.
#ifndef THREAD_SANITIZER
namespace {
[[gnu::noinline]] void* counted(std::size_t n) {
  if (!client_thread) server_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

TEST(allocations, none_per_greeting_on_a_warm_connection) {
#ifdef THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer replaces operator new itself, so allocations cannot be counted";
#endif
  client_thread = true;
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
  long before = server_allocations.load();
  ASSERT_GT(before, 0) << "the counter does not see the server's threads";
  for (int i = 0; i < 500; ++i) ask("/docs/" + std::to_string(i % 10), i % 3 == 0);
  EXPECT_EQ(server_allocations.load() - before, 0);
}

}  // namespace
