// Patient peers cannot take the memory: held heads and answers nobody reads stay within the
// process's budget, a well-behaved client is served meanwhile, every held head is answered once
// its peer finishes it, and the memory goes back when the peers leave.
//
// The budget is process-wide, so this program runs one server of its own with a small budget.
// RSS is compared only in builds without sanitizers, which bring allocators of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "greet.hpp"
#include "server/runtime/budget.hpp"
#include "support/client.hpp"
#include "support/connect.hpp"
#include "support/process_memory.hpp"
#include "support/server.hpp"

using namespace std::chrono_literals;

namespace {

constexpr long budget_mib = 32;
constexpr long slack_mib = 48;  // the loops' pools, the clients' own buffers, the test program

int port() {
  static int p = [] {
    http::settings s;
    s.h = greet;
    s.loops = 2;
    s.held_memory = static_cast<std::size_t>(budget_mib) << 20;
    return testing_support::start_server(std::move(s));
  }();
  return p;
}

long rss_mib() { return testing_support::status_kib("VmRSS:") / 1024; }

// A peer that sends `out` as far as the server lets it, and collects what comes back.
struct peer {
  int fd = -1;
  std::string_view out;
  std::size_t sent = 0;
  std::string in;
  ~peer() {
    if (fd >= 0) ::close(fd);
  }
};

void open_peers(std::vector<peer>& ps, std::size_t n) {
  ps = std::vector<peer>(n);
  for (peer& p : ps) {
    p.fd = testing_support::connect_loopback(port());
    ASSERT_GE(p.fd, 0);
    fcntl(p.fd, F_SETFL, O_NONBLOCK);
  }
}

// Sends and, if asked, reads on every peer until each has sent all and `done` holds, or nothing
// moves for `stall`, or `most` has passed. True when every peer got there.
template <class Done>
bool pump(std::vector<peer>& ps, bool read, Done done, std::chrono::milliseconds stall,
          std::chrono::seconds most) {
  auto end = std::chrono::steady_clock::now() + most;
  auto last_move = std::chrono::steady_clock::now();
  char buf[65536];
  while (std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - last_move < stall) {
    bool all = true;
    for (peer& p : ps) {
      if (p.sent < p.out.size()) {
        ssize_t n = ::send(p.fd, p.out.data() + p.sent, p.out.size() - p.sent, MSG_NOSIGNAL);
        if (n > 0) {
          p.sent += static_cast<std::size_t>(n);
          last_move = std::chrono::steady_clock::now();
        }
      }
      if (read) {
        ssize_t n;
        while ((n = ::recv(p.fd, buf, sizeof buf, 0)) > 0) {
          p.in.append(buf, static_cast<std::size_t>(n));
          last_move = std::chrono::steady_clock::now();
        }
      }
      all = all && p.sent == p.out.size() && done(p);
    }
    if (all) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// n peers that each send `bytes` as far as the server takes them, and then hold on.
void hold(std::vector<peer>& ps, std::size_t n, const std::string& bytes) {
  open_peers(ps, n);
  for (peer& p : ps) p.out = std::string_view(bytes);
  pump(ps, false, [](const peer&) { return true; }, 500ms, 20s);
}

void expect_probe_answered() {
  auto r = testing_support::exchange(port(), "GET /docs HTTP/1.1\r\nHost: probe\r\n\r\n");
  ASSERT_TRUE(r) << "a well-behaved client was not answered";
  EXPECT_EQ(r->body, "hello/docs");
}

void expect_rss_below(long mib, const char* what) {
  if (testing_support::sanitized) return;
  long rss = -1;
  // Freed memory goes back as the loops get to it, the last of it once they have been quiet for
  // a second.
  for (int i = 0; i < 150 && (rss = rss_mib()) >= mib; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_LT(rss, mib) << what;
}

// Waiters are granted in the order they came, as memory comes back, and nobody goes before them:
// a large waiter first is not passed by smaller ones, which would starve it.
TEST(budget_waiters, are_granted_in_order_as_memory_comes_back) {
  http::memory_budget b(10);
  ASSERT_TRUE(b.try_take(8));
  std::atomic<bool> ready{false};
  http::budget_waiter big{.n = 5, .ready = &ready}, small{.n = 2, .ready = &ready}, one{.n = 1, .ready = &ready};
  EXPECT_FALSE(b.wait(big));
  EXPECT_FALSE(b.wait(small)) << "granted before the waiter ahead of it";
  EXPECT_FALSE(b.try_take(1)) << "a newcomer went before those that wait";
  EXPECT_FALSE(ready.load());

  b.give(3);  // room for the first only
  EXPECT_TRUE(big.granted.load());
  EXPECT_FALSE(small.granted.load());
  EXPECT_TRUE(ready.exchange(false));
  EXPECT_FALSE(b.wait(one));

  b.give(3);
  EXPECT_TRUE(small.granted.load() && one.granted.load());
  EXPECT_TRUE(ready.load());
  EXPECT_EQ(b.used(), 10u);
  EXPECT_EQ(b.waiting(), 0u);

  b.give(5);
  http::budget_waiter now{.n = 2, .ready = &ready};
  EXPECT_TRUE(b.wait(now)) << "room there and nobody ahead: granted at once";
  EXPECT_EQ(b.used(), 7u);
  EXPECT_TRUE(b.try_take(3));

  http::memory_budget tiny(2);
  http::budget_waiter block{.n = 5, .ready = &ready};
  EXPECT_TRUE(tiny.wait(block)) << "with nothing held, a head larger than the budget waits for ever";
}

TEST(budget, held_heads_stay_within_it_and_are_answered_once_finished) {
  expect_probe_answered();  // the server is up, its loops and pools warm
  const long base = rss_mib();

  // 300 heads of 1,000,000 bytes, each held unfinished.
  const std::string start = "GET /held HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const std::string head = start + std::string(1000000 - start.size() - 4, 'p');
  const std::string whole = head + "\r\n\r\n";
  std::vector<peer> ps;
  hold(ps, 300, head);

  expect_rss_below(base + budget_mib + slack_mib, "held heads went past the budget");
  expect_probe_answered();

  // Finished, every one is answered, as the budget lets the server read them.
  for (peer& p : ps) p.out = std::string_view(whole);
  const std::string want = "hello/held";
  bool all = pump(ps, true, [&](const peer& p) { return p.in.ends_with(want); }, 5s, 60s);
  std::size_t answered = 0;
  for (const peer& p : ps) answered += p.in.starts_with("HTTP/1.1 200 OK\r\n") && p.in.ends_with(want);
  EXPECT_TRUE(all);
  EXPECT_EQ(answered, ps.size());

  ps.clear();
  expect_rss_below(base + 10, "memory was not given back after the peers left");
}

TEST(budget, answers_nobody_reads_stay_within_it) {
  expect_probe_answered();
  const long base = rss_mib();

  // Greetings of 900 KB that are never read.
  const std::string request = "GET /" + std::string(900000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<peer> ps;
  hold(ps, 100, request);

  expect_rss_below(base + budget_mib + slack_mib, "unread answers went past the budget");
  expect_probe_answered();

  ps.clear();
  expect_rss_below(base + 10, "memory was not given back after the peers left");
}

}  // namespace
