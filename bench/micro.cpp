// Micro-benchmarks of the request path: head parsing, the canonical path check, and whole requests
// through the connection task (parse, route, greet, emit) driven over a fake socket.
//
// Every benchmark reports allocs/iter: heap allocations per iteration, counted by the replaced
// global operator new of tests/support/alloc_counter. On a warm path the answer should be 0.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <coroutine>
#include <span>
#include <string>
#include <string_view>

#include "greet.hpp"
#include "server/core/head.hpp"
#include "server/core/paths.hpp"
#include "server/core/response.hpp"
#include "server/http/route_table.hpp"
#include "server/runtime/connection.hpp"
#include "server/runtime/loop.hpp"
#include "server/runtime/socket_io.hpp"
#include "support/alloc_counter.hpp"

namespace {

// Counts allocations from construction to report(), which sets allocs/iter on the state.
struct alloc_meter {
  std::size_t start = testing_support::allocations();
  void report(benchmark::State& state) const {
    double n = static_cast<double>(testing_support::allocations() - start);
    state.counters["allocs/iter"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
  }
};

// --- requests -----------------------------------------------------------------------------------

// What a desktop browser sends for a first visit with a session cookie, about 400 bytes.
constexpr std::string_view browser_head =
    "GET /docs/guide/getting-started HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f2a9c1e7b3d8a6f; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

constexpr std::string_view minimal_head = "GET /docs HTTP/1.1\r\nHost: x\r\n\r\n";
// What wrk sends in bench/run's scenarios: its Host is the address and port it was given.
constexpr std::string_view wrk_head = "GET /docs HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n";

constexpr std::string_view fixed_date = "Sun, 06 Nov 1994 08:49:37 GMT";

// A head that came whole, read in one look.
void read(benchmark::State& state, std::string_view head) {
  http::request r;
  std::string path_buf;
  alloc_meter meter;
  http::head_status st = http::head_status::incomplete;
  std::string_view rest;
  for (auto _ : state) {
    http::head_reader reader;
    rest = head;
    st = reader.read(rest, head.size(), r, path_buf);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(r);
  }
  meter.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
  if (st != http::head_status::complete || !rest.empty()) state.SkipWithError("the head was not read");
}

void BM_read_head_browser(benchmark::State& state) { read(state, browser_head); }
void BM_read_head_minimal(benchmark::State& state) { read(state, minimal_head); }
BENCHMARK(BM_read_head_browser);
BENCHMARK(BM_read_head_minimal);

void BM_is_canonical(benchmark::State& state) {
  std::string path = "/docs/guide/getting-started/index.html";
  for (auto _ : state) {
    benchmark::DoNotOptimize(path.data());
    bool ok = http::is_canonical(path);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_is_canonical);

// What every lookup pays for the table's lock, once a registration has taken it for writing.
void BM_reader_lock(benchmark::State& state) {
  http::reader_lock lock;
  lock.lock();
  lock.unlock();
  for (auto _ : state) {
    lock.lock_shared();
    benchmark::ClobberMemory();
    lock.unlock_shared();
  }
}
BENCHMARK(BM_reader_lock);

// --- the connection task over a fake socket -----------------------------------------------------

// The socket's side of the seam: receives come from `in`, sends are counted and dropped, and a
// task that would wait parks its handle here until the benchmark resumes it.
struct wire {
  std::string_view in;
  std::size_t written = 0;
  std::size_t writes = 0;
  bool closed = false;
  std::coroutine_handle<> waiter;
};

class fake_io {
 public:
  explicit fake_io(wire* w) : w_(w) {}

  // Ready when there is input (or its end); otherwise parked until the benchmark brings more.
  struct receive_awaiter {
    wire* w;
    std::span<char> buf;
    bool await_ready() const noexcept { return !w->in.empty() || w->closed; }
    void await_suspend(std::coroutine_handle<> h) noexcept { w->waiter = h; }
    ssize_t await_resume() const noexcept {
      std::size_t k = std::min(buf.size(), w->in.size());
      w->in.copy(buf.data(), k);
      w->in.remove_prefix(k);
      return static_cast<ssize_t>(k);
    }
  };
  struct readable_awaiter {
    wire* w;
    bool await_ready() const noexcept { return !w->in.empty() || w->closed; }
    void await_suspend(std::coroutine_handle<> h) noexcept { w->waiter = h; }
    void await_resume() const noexcept {}
  };
  struct sent {
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    bool await_resume() const noexcept { return true; }
  };

  receive_awaiter receive(std::span<char> buf) { return {w_, buf}; }
  sent send(std::span<const char> buf) {
    w_->written += buf.size();
    ++w_->writes;
    return {};
  }
  readable_awaiter readable() { return {w_}; }
  std::suspend_never linger() { return {}; }
  void background(bool) {}

 private:
  wire* w_;
};
static_assert(http::connection_io<fake_io>);

// As the service dispatches: no handler of its own, so the connections call the route table.
const http::handler& service_dispatch() {
  static const http::handler d = [] {
    http::routes().handle("/", greet);
    return http::handler();
  }();
  return d;
}

// One request per resume (args: requests per read, 1 = plain keep-alive, 16 = pipelined), the
// way a socket delivers it: read, parse, dispatch through the route table, emit, one write.
void BM_connection(benchmark::State& state, std::string_view head) {
  const auto per_read = static_cast<std::size_t>(state.range(0));
  std::string input;
  for (std::size_t i = 0; i < per_read; ++i) input.append(head);
  wire w;
  http::conn_context ctx(service_dispatch(), fixed_date);

  std::size_t before = testing_support::allocations();
  http::serve_connection<fake_io>(ctx, &w);  // runs to its first wait for input
  std::size_t start_allocs = testing_support::allocations() - before;
  for (int i = 0; i < 100; ++i) {  // warm the buffers and the writer's storage
    w.in = input;
    std::exchange(w.waiter, {}).resume();
  }
  w.written = w.writes = 0;
  alloc_meter meter;
  for (auto _ : state) {
    w.in = input;
    std::exchange(w.waiter, {}).resume();
  }
  meter.report(state);
  auto iters = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_read));
  state.counters["writes/iter"] = static_cast<double>(w.writes) / iters;
  state.counters["bytes_out/iter"] = static_cast<double>(w.written) / iters;
  state.counters["allocs_at_start"] = static_cast<double>(start_allocs);
  w.closed = true;
  std::exchange(w.waiter, {}).resume();  // end of stream: the task ends and frees its frame
  if (w.waiter) state.SkipWithError("the task did not end at end of stream");
}
BENCHMARK_CAPTURE(BM_connection, minimal, minimal_head)->Arg(1)->Arg(16);
BENCHMARK_CAPTURE(BM_connection, wrk, wrk_head)->Arg(16);
BENCHMARK_CAPTURE(BM_connection, browser, browser_head)->Arg(1)->Arg(16);

// The task frame over the service's own backend, which is what an idle connection costs: a task
// on an epoll loop waiting for the first bytes of a socket pair. The loop never runs, so that
// task, its socket pair and the loop are left as they are.
std::size_t epoll_frame_bytes() {
  static const std::size_t bytes = [] {
    static http::conn_context ctx(service_dispatch(), fixed_date);
    auto* l = new http::loop([](http::loop&, int) {}, std::chrono::milliseconds(1));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return std::size_t{0};
    testing_support::capture_next_allocation_size();
    http::serve_connection<http::socket_io>(ctx, l, sv[0]);
    return testing_support::captured_allocation_size();
  }();
  return bytes;
}

// What an idle connection costs in user memory: its task frame (the first allocation a task
// makes) and, only while it has bytes in flight, one request_state from the loop's pool.
void BM_task_start(benchmark::State& state) {
  wire w;
  http::conn_context ctx(service_dispatch(), fixed_date);
  std::size_t frame = 0;
  std::size_t start_allocs = 0;
  for (auto _ : state) {
    w.closed = false;
    std::size_t before = testing_support::allocations();
    testing_support::capture_next_allocation_size();
    http::serve_connection<fake_io>(ctx, &w);  // parks idle, its buffers back in the pool
    start_allocs = testing_support::allocations() - before;
    frame = testing_support::captured_allocation_size();
    w.closed = true;
    std::exchange(w.waiter, {}).resume();
  }
  state.counters["task_frame_bytes"] = static_cast<double>(frame);
  state.counters["epoll_frame_bytes"] = static_cast<double>(epoll_frame_bytes());
  state.counters["allocs_per_start"] = static_cast<double>(start_allocs);
  state.counters["request_state_bytes"] = static_cast<double>(sizeof(http::request_state));
  state.counters["response_bytes"] = static_cast<double>(sizeof(http::response));
  state.counters["request_bytes"] = static_cast<double>(sizeof(http::request));
}
BENCHMARK(BM_task_start);

}  // namespace

BENCHMARK_MAIN();
