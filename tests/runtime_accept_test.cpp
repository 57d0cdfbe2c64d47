// The accept loop: which failures it waits out, retries, backs off from or gives up on, with the
// exact log text; and a real server that runs out of descriptors and recovers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/http/serve.hpp"
#include "server/runtime/accept_loop.hpp"
#include "support/client.hpp"
#include "support/server.hpp"

using namespace std::chrono_literals;

namespace {

// Plays back a list of accept results and records what the loop did with each.
struct scripted_ops {
  std::vector<int> script;  // >= 0: a descriptor; < 0: -errno
  std::size_t next = 0;
  std::vector<std::string> events;

  int accept(int& err) {
    int v = script.at(next++);
    if (v >= 0) return v;
    err = -v;
    return -1;
  }
  void take(int fd) { events.push_back("take " + std::to_string(fd)); }
  void idle() { events.push_back("idle"); }
  // The waits are over at once, so the loop runs through the whole script in one call.
  std::suspend_never wait() {
    events.push_back("wait");
    return {};
  }
  std::suspend_never sleep(std::chrono::milliseconds d) {
    events.push_back("sleep " + std::to_string(d.count()));
    return {};
  }
  void log(std::string_view m) { events.push_back("log " + std::string(m)); }
  void end(std::string text) { fatal = std::move(text); }
  http::accept_backoff& backoff() { return shared; }
  std::string fatal;
  http::accept_backoff shared;
};

std::string log_for(const char* phrase, const char* delay) {
  return std::string("log http: Accept error: accept tcp [::]:80: accept4: ") + phrase +
         "; retrying in " + delay;
}

TEST(accept_loop, backs_off_doubling_to_one_second_and_resets_on_success) {
  scripted_ops ops;
  for (int i = 0; i < 10; ++i) ops.script.push_back(-EMFILE);
  ops.script.push_back(7);
  ops.script.push_back(-ENFILE);
  ops.script.push_back(-EBADF);
  http::accept_loop(ops, "[::]:80");

  std::vector<std::string> want;
  const char* delays[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  const int ms[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  for (int i = 0; i < 10; ++i) {
    want.push_back("idle");
    want.push_back(log_for("too many open files", delays[i]));
    want.push_back("sleep " + std::to_string(ms[i]));
  }
  want.push_back("take 7");
  // A success resets the delay; a system-wide shortage is waited out like the process's own.
  want.push_back("idle");
  want.push_back(log_for("too many open files in system", "5ms"));
  want.push_back("sleep 5");
  want.push_back("idle");
  EXPECT_EQ(ops.events, want);
  EXPECT_EQ(ops.fatal, "accept tcp [::]:80: accept4: bad file descriptor");
}

// What the loop does after each kind of failure, seen from the connection queued behind it.
TEST(accept_loop, waits_retries_backs_off_or_ends_by_the_failure) {
  struct row {
    std::vector<int> errs;
    std::vector<std::string> then;  // the events after the failure ({} stands for the log line)
    const char* why;
  };
  const row rows[] = {
      {{EAGAIN}, {"idle", "wait", "take 9"}, "nothing queued: wait for readability"},
      {{ECONNABORTED, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ENETDOWN},
       {"take 9"},
       "a queued connection failed before it was taken: the next at once, silently"},
      {{EINTR, EMFILE, ENFILE, ENOBUFS, ENOMEM, ETIMEDOUT, ECONNRESET},
       {"idle", "", "sleep 5", "take 9"},
       "a shortage: log, back off, go on"},
      {{EBADF, EINVAL, ENOTSOCK}, {"idle"}, "the listener is broken: accepting ends"},
  };
  for (const row& r : rows) {
    for (int err : r.errs) {
      scripted_ops ops;
      ops.script = {-err, 9, -EBADF};
      http::accept_loop(ops, "[::]:80");
      std::vector<std::string> want = r.then;
      for (std::string& e : want)
        if (e.empty()) e = log_for(http::error_phrase(err).c_str(), "5ms");
      if (want.back() == "take 9") want.push_back("idle");  // the EBADF that ends the script
      EXPECT_EQ(ops.events, want) << r.why << " (errno " << err << ")";
      int ended_by = r.then.back() == "take 9" ? EBADF : err;
      EXPECT_EQ(ops.fatal, "accept tcp [::]:80: accept4: " + http::error_phrase(ended_by)) << r.why;
    }
  }
}

TEST(accept_loop, retries_at_once_and_waits_without_logging) {
  scripted_ops ops;
  ops.script = {-ECONNABORTED, -EPROTO, 3, -EAGAIN, 4, -EINVAL};
  http::accept_loop(ops, "[::]:80");
  EXPECT_EQ(ops.events,
            (std::vector<std::string>{"take 3", "idle", "wait", "take 4", "idle"}));
}

TEST(log_line, is_one_whole_line_with_local_date_and_time) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  http::log_line("http: Accept error: x; retrying in 5ms");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<std::size_t>(n));
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: x; retrying in 5ms\n)")))
      << line;
}

// A server in a child process with only a few descriptors: once they are used up it logs the
// back-off, keeps the waiting client queued, and serves it when a connection closes.
TEST(accept_loop, out_of_descriptors_backs_off_logs_and_recovers) {
  int port_pipe[2], err_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[0]);
    close(port_pipe[0]);
    http::settings s;
    s.address = "127.0.0.1:0";
    s.loops = 1;
    s.backend = testing_support::test_backend();
    s.h = [](http::response_writer& w, const http::request&) { w.write("served"); };
    auto* l = new http::listener;
    std::string error;
    if (!l->open(s, error)) _exit(2);
    int port = l->port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(2);
    close(port_pipe[1]);
    rlimit lim{24, 24};
    setrlimit(RLIMIT_NOFILE, &lim);
    l->run();
    _exit(3);
  }
  close(port_pipe[1]);
  close(err_pipe[1]);
  int port = 0;
  ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(port_pipe[0]);

  // Fill the child's descriptor table; the first connection that is not served waits in the
  // backlog while the accept loop backs off.
  std::vector<std::unique_ptr<testing_support::client>> open;
  std::unique_ptr<testing_support::client> waiting;
  for (int i = 0; i < 40 && !waiting; ++i) {
    auto c = std::make_unique<testing_support::client>(port, false, 300ms);
    c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c->read()) {
      open.push_back(std::move(c));
    } else {
      waiting = std::move(c);
    }
  }
  ASSERT_TRUE(waiting) << "never ran out of descriptors";

  std::string log;
  for (int i = 0; i < 50 && log.find('\n') == std::string::npos; ++i) {
    pollfd p{err_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[512];
      ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n > 0) log.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string first = log.substr(0, log.find('\n'));
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: accept tcp 127\.0\.0\.1:)" +
                        std::to_string(port) +
                        R"(: accept4: too many open files; retrying in 5ms)")))
      << first;

  // Descriptors come back: the waiting client is served after the next retry (at most 1 s).
  open.clear();
  auto answer = [&] {
    for (int i = 0; i < 30; ++i) {
      if (auto r = waiting->read()) return r;
    }
    return std::optional<testing_support::answer>{};
  }();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "served");

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(err_pipe[0]);
}

// A server of 4 loops that counts the requests each loop's thread served.
struct counting_server {
  static inline std::mutex m;
  static inline std::map<std::thread::id, int> served;
  int port = testing_support::start_server(
      [](http::response_writer& w, const http::request&) {
        std::lock_guard lock(m);
        ++served[std::this_thread::get_id()];
        w.write("x");
      },
      4);

  int all() {
    std::lock_guard lock(m);
    int n = 0;
    for (auto& [thread, k] : served) n += k;
    return n;
  }
  // Opens n connections one after the other, each answered once and kept open: how many each
  // loop served, fewest first.
  std::vector<int> spread_of(int n) {
    {
      std::lock_guard lock(m);
      served.clear();
    }
    std::vector<std::unique_ptr<testing_support::client>> open;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<testing_support::client>(port);
      c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      if (!c->read()) return {};
      open.push_back(std::move(c));
    }
    std::lock_guard lock(m);
    std::vector<int> counts;
    for (auto& [thread, k] : served) counts.push_back(k);
    std::sort(counts.begin(), counts.end());
    return counts;
  }
};

// Connections are spread over every loop in turn, alike while they come at an ordinary pace. A
// loop left out, or one given most of them, would cost throughput and latency under load.
TEST(accept_loop, connections_spread_evenly_over_the_loops) {
  counting_server srv;
  EXPECT_EQ(srv.spread_of(70), (std::vector<int>{17, 17, 18, 18}));
}

// Steady accepting (a connection per request) is judged at a window's end, from the rate in it,
// and so is its end.
TEST(pace, is_steady_from_the_window_in_which_the_rate_passed_the_threshold_until_one_in_which_it_fell) {
  using clock = std::chrono::steady_clock;
  const auto per_window = http::pace::steady_rate * http::pace::window.count() / 1000;
  auto t = clock::now();
  http::pace p;
  p.tick(t);
  p.count(40);
  EXPECT_FALSE(p.steady());

  p.count(per_window + 1);  // faster than steady_rate, within one window
  p.tick(t += http::pace::window / 2);
  EXPECT_FALSE(p.steady()) << "judged before its window ended";
  p.tick(t += http::pace::window / 2);
  EXPECT_TRUE(p.steady());

  p.count(per_window - 1);  // under the rate
  p.tick(t += http::pace::window);
  EXPECT_FALSE(p.steady());
  p.count(3 * per_window);  // a long window: its rate is what counts
  p.tick(t += 4 * http::pace::window);
  EXPECT_FALSE(p.steady());
}

// Every loop that accepts shares one back-off sequence: a failure while another loop's step is in
// force waits out its rest without a log line; the next failure after it is the next step, from
// whichever loop; a connection accepted by any loop starts the sequence again.
TEST(accept_backoff, is_one_sequence_for_every_loop_that_accepts) {
  using namespace std::chrono;
  http::accept_backoff b;
  int first = 0, second = 0;
  auto s = b.failed(&first);
  EXPECT_TRUE(s.log);
  EXPECT_EQ(s.delay, 5ms);
  EXPECT_EQ(b.left(&first), 0ms) << "the loop that failed sleeps its own step";
  auto rest = b.left(&second);
  EXPECT_GT(rest, 0ms);
  EXPECT_LE(rest, 5ms);
  s = b.failed(&second);
  EXPECT_FALSE(s.log) << "the same shortage, already logged";
  EXPECT_LE(s.delay, 5ms);
  s = b.failed(&first);
  EXPECT_TRUE(s.log);
  EXPECT_EQ(s.delay, 10ms);
  std::this_thread::sleep_for(11ms);
  EXPECT_EQ(b.left(&second), 0ms);
  s = b.failed(&second);
  EXPECT_TRUE(s.log) << "the step after, from another loop";
  EXPECT_EQ(s.delay, 20ms);
  b.succeeded();
  EXPECT_EQ(b.left(&first), 0ms);
  s = b.failed(&first);
  EXPECT_TRUE(s.log);
  EXPECT_EQ(s.delay, 5ms);
}

// A burst of connections, each with one request, from several peers at once (every loop accepts
// while they come steadily), answered every one; then, at an ordinary pace, the first loop hands
// every loop its turn again.
TEST(accept_loop, a_burst_of_connections_then_an_even_spread_again) {
  counting_server srv;
  const int before = srv.all();
  const char* once = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> peers;
  auto until = std::chrono::steady_clock::now() + 400ms;
  for (int p = 0; p < 4; ++p) {
    peers.emplace_back([&] {
      for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
        auto a = testing_support::exchange(srv.port, once);
        (a && a->body == "x" ? answered : failed)++;
      }
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(srv.all() - before, answered.load());
  // Two windows at an ordinary pace end the steady judgement.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(http::pace::window + 50ms);
    ASSERT_TRUE(testing_support::exchange(srv.port, once));
  }
  EXPECT_EQ(srv.spread_of(40), (std::vector<int>{10, 10, 10, 10}));
}

}  // namespace
