// Abrupt and slow peers over real sockets: resets anywhere in a request or an answer, broken
// pipes, peers that never read, one byte at a time, slow readers. After each test every socket the
// server opened for it must be closed again (counted in /proc/self/fd, server and clients being
// one process). Every wait is bounded.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "greet.hpp"
#include "server/http/route_table.hpp"
#include "support/client.hpp"
#include "support/connect.hpp"
#include "support/fds.hpp"
#include "support/script_io.hpp"
#include "support/server.hpp"

using namespace std::chrono_literals;

namespace {


// A raw TCP peer with the knobs these tests need: receive buffer, resets, partial reads.
class peer {
 public:
  explicit peer(int port, int rcvbuf = 0)
      : fd_(testing_support::connect_loopback(port, {.rcvbuf = rcvbuf, .nodelay = true})) {}
  ~peer() { close(); }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Sends everything, waiting at most `patience` for room; false if that was not enough.
  bool send(std::string_view s, std::chrono::milliseconds patience = 5s) {
    auto end = std::chrono::steady_clock::now() + patience;
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        s.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }
  // Sends what the socket takes now, without waiting.
  std::size_t send_some(std::string_view s) {
    std::size_t sent = 0;
    while (sent < s.size()) {
      ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // Reads until `n` bytes have come in all, the peer closes, or `patience` passes.
  std::size_t read_upto(std::string& got, std::size_t n, std::chrono::milliseconds patience = 5s,
                        std::size_t step = 65536) {
    auto end = std::chrono::steady_clock::now() + patience;
    std::vector<char> buf(step);
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t k = ::recv(fd_, buf.data(), std::min(step, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(k));
    }
    return got.size();
  }
  // Reads until the peer closes (true) or patience runs out.
  bool read_to_close(std::string& got, std::chrono::milliseconds patience = 5s) {
    auto end = std::chrono::steady_clock::now() + patience;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) return true;
      got.append(buf, static_cast<std::size_t>(k));
    }
  }

  // Closes with a reset instead of the orderly end of data.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string get(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
}

// A path whose greeting is sent chunked and takes many writes: 600 KiB.
std::string long_path(char c) { return "/" + std::string(600 * 1024, c); }

using testing_support::bodies;

// The service's rules and greeting, in a table that is never destroyed: the server's loops run
// on while the program exits, and must not find the table gone.
int service_port() {
  static int port = [] {
    auto* table = new http::route_table;
    table->handle("/", greet);
    return testing_support::start_server([table](http::response_writer& w, const http::request& r) { table->dispatch(w, r); }, 2);
  }();
  return port;
}

// Each test leaves the server with no more sockets open than before it, and still serving.
class peers : public ::testing::Test {
 protected:
  void SetUp() override {
    port = service_port();
    // One exchange first, so that the server's loops (and their descriptors) surely exist.
    ASSERT_TRUE(testing_support::exchange(port, get("/warm", "Connection: close\r\n")));
    before = testing_support::settled_fds(3s);
  }
  void TearDown() override {
    auto r = testing_support::exchange(port, get("/after", "Connection: close\r\n"));
    ASSERT_TRUE(r) << "the server stopped serving";
    EXPECT_EQ(r->body, "hello/after");
    int after = testing_support::settled_fds(3s);
    for (auto end = std::chrono::steady_clock::now() + 3s; after > before && std::chrono::steady_clock::now() < end;)
      after = testing_support::settled_fds(3s);
    EXPECT_LE(after, before) << "descriptors left open";
  }
  int port = 0;
  int before = 0;
};

TEST_F(peers, a_reset_anywhere_in_a_request_ends_only_that_connection) {
  const std::string big_head = get("/big", "X-Pad: " + std::string(10000, 'p') + "\r\n");
  const std::vector<std::string> prefixes = {
      "",                                                                       // nothing at all
      "GET /a HT",                                                              // inside the request line
      get("/a").substr(0, 20),                                                  // inside the fields
      big_head.substr(0, 6000),                                                 // a head that outgrew the buffer
      "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'b'),   // inside a body
      "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",           // inside a chunk
      "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(10, 'b'),  // a closing pause
      get("/a") + get("/b"),                                                    // answers not yet read
  };
  for (const std::string& p : prefixes) {
    peer c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(p));
    std::this_thread::sleep_for(20ms);  // let the server take the bytes in
    c.reset();
  }
  // And many at once, on both loops.
  std::vector<std::unique_ptr<peer>> many;
  for (int i = 0; i < 50; ++i) {
    many.push_back(std::make_unique<peer>(port));
    many.back()->send(prefixes[static_cast<std::size_t>(i) % prefixes.size()]);
  }
  std::this_thread::sleep_for(50ms);
  for (auto& c : many) c->reset();
}

TEST_F(peers, a_reset_in_the_middle_of_a_long_chunked_answer) {
  for (std::size_t read_first : {0u, 1u, 65536u, 300000u}) {
    peer c(port);
    ASSERT_TRUE(c.send(get(long_path('r'))));
    // The next request only has to be on its way: the server reads no further while its answer
    // waits, so how much of it fits depends on the kernel's socket memory, not on the server.
    c.send_some(get(long_path('s')));
    std::string got;
    c.read_upto(got, read_first);
    ASSERT_EQ(got.size(), read_first);
    EXPECT_EQ(got.substr(0, 15), std::string("HTTP/1.1 200 OK").substr(0, read_first));
    c.reset();
  }
}

TEST_F(peers, a_broken_pipe_ends_only_that_connection) {
  // The answers are far larger than the socket buffers: the server is still writing when the peer
  // goes away without reading, and its next write meets a broken pipe.
  for (int i = 0; i < 4; ++i) {
    peer c(port);
    ASSERT_TRUE(c.send(get(long_path('p'))));
    std::string got;
    c.read_upto(got, 1000);
    c.close();  // unread bytes: the kernel answers the server's next segment with a reset
  }
  // The same while the server drains a body it will never use, and in its closing pause.
  {
    peer c(port);
    ASSERT_TRUE(c.send("POST /d HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + std::string(1000, 'b')));
    std::this_thread::sleep_for(20ms);
    c.close();
  }
  {
    peer c(port);
    ASSERT_TRUE(c.send("POST /d HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n"));
    std::string got;
    c.read_upto(got, 50);
    c.close();
  }
}

TEST_F(peers, peers_that_never_read_do_not_hold_up_others) {
  // Each asks for answers far larger than the socket buffers and never reads a byte.
  std::vector<std::unique_ptr<peer>> stuck;
  for (int i = 0; i < 16; ++i) {
    stuck.push_back(std::make_unique<peer>(port));
    ASSERT_TRUE(stuck.back()->send(get(long_path('n'))));
    stuck.back()->send_some(get(long_path('m')) + get("/last"));
  }
  std::this_thread::sleep_for(100ms);
  // Meanwhile others are served, within the client's bounded patience.
  for (int i = 0; i < 20; ++i) {
    testing_support::client c(port, false, 2s);
    ASSERT_TRUE(c.connected());
    c.send(get("/other" + std::to_string(i)));
    auto r = c.read();
    ASSERT_TRUE(r) << "request " << i << " waited behind peers that do not read";
    EXPECT_EQ(r->body, "hello/other" + std::to_string(i));
  }
  // A stuck peer that starts reading gets its first answer whole.
  std::string got;
  stuck.front()->read_upto(got, 700 * 1024, 5s);
  testing_support::answer first;
  auto p = testing_support::parse_answer(got, false, false, first);
  ASSERT_EQ(p.state, testing_support::parsed::complete) << p.error;
  EXPECT_EQ(first.body, "hello" + long_path('n'));
  for (auto& c : stuck) c->reset();
}

TEST_F(peers, one_byte_at_a_time_through_a_pipeline) {
  const std::string stream = "POST /one HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n" +
                             get("/two") + "PUT /three HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody" +
                             get("/four", "Connection: close\r\n");
  peer c(port);
  for (char ch : stream) {
    ASSERT_TRUE(c.send(std::string_view(&ch, 1)));
    std::this_thread::sleep_for(100us);  // mostly one read per byte on the server's side
  }
  std::string got;
  ASSERT_TRUE(c.read_to_close(got));
  std::string error;
  EXPECT_EQ(bodies(got, &error), (std::vector<std::string>{"hello/one", "hello/two", "hello/three", "hello/four"}));
  EXPECT_EQ(error, "");
}

TEST_F(peers, a_slow_reader_gets_every_byte_of_a_long_answer) {
  peer c(port, 4096);
  ASSERT_TRUE(c.send(get(long_path('w')) + get("/short", "Connection: close\r\n")));
  std::string got;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    std::size_t had = got.size();
    c.read_upto(got, had + 16384, 2s, 4096);
    if (got.size() == had) break;  // closed
    std::this_thread::sleep_for(200us);
  }
  std::string error;
  auto b = bodies(got, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], "hello" + long_path('w'));
  EXPECT_EQ(b[1], "hello/short");
}

TEST_F(peers, a_peer_that_ends_its_data_after_a_batch_gets_every_answer) {
  peer c(port);
  ASSERT_TRUE(c.send(get("/a") + get(long_path('b')) + get("/c")));
  ::shutdown(c.fd(), SHUT_WR);
  std::string got;
  ASSERT_TRUE(c.read_to_close(got));
  EXPECT_EQ(bodies(got), (std::vector<std::string>{"hello/a", "hello" + long_path('b'), "hello/c"}));
}

// --- a wake-up spent while an answer waits for room -------------------------------------------
//
// The task has gathered an answer, finds the next head incomplete and the socket full, and waits
// for room. The rest of the head arrives during that wait: its one edge-triggered wake-up is spent
// on the wait for room. Once the answer is out, the task must read what came, not wait for news.

// The server's end of the connection whose client end is fd (server and client share a process).
int server_end(int fd) {
  auto port_of = [](int s, bool remote) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = remote ? getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
                    : getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
  };
  int mine = port_of(fd, false);
  int found = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      int s = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && s != fd && port_of(s, true) == mine) found = s;
    }
    closedir(d);
  }
  return found;
}

TEST_F(peers, bytes_that_arrive_while_an_answer_waits_for_room_are_read) {
  peer c(port, 4096);
  std::this_thread::sleep_for(20ms);
  int s = server_end(c.fd());
  ASSERT_GE(s, 0);
  // Small buffers on both ends, so that a few KiB fill the path.
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  const std::string first = get("/" + std::string(20000, 'f'));   // fills the path
  const std::string second = get("/" + std::string(3800, 's'));   // gathered, then waits for room
  ASSERT_TRUE(c.send(first + second + "GET /third HTTP/1.1\r\n"));
  std::this_thread::sleep_for(50ms);
  // Let the first answer out, but not the second: read the first but for what the path holds.
  int queued = 0, unread = 0;
  ioctl(s, SIOCOUTQ, &queued);
  ioctl(c.fd(), FIONREAD, &unread);
  std::string got;
  c.read_upto(got, 20000 + 3800 / 2 - static_cast<std::size_t>(queued + unread), 2s, 256);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send("Host: a\r\n\r\n"));  // arrives while the task waits for room
  std::this_thread::sleep_for(50ms);
  // Until the third answer is whole, or a bounded wait for it has passed.
  std::vector<std::string> b;
  for (auto end = std::chrono::steady_clock::now() + 3s; b.size() < 3 && std::chrono::steady_clock::now() < end;) {
    c.read_upto(got, got.size() + 65536, 100ms);
    b = bodies(got);
  }
  ASSERT_EQ(b.size(), 3u) << "the third request was not answered";
  EXPECT_EQ(b[2], "hello/third");
}

// The same through the scripted peer, deterministically: one-byte sends keep the task waiting
// for room while the rest of the input is due.
TEST(script, a_wait_for_room_does_not_lose_the_input_that_came_during_it) {
  http::route_table table;
  table.handle("/", greet);
  http::handler dispatch = [&](http::response_writer& w, const http::request& r) { table.dispatch(w, r); };
  testing_support::script s;
  s.input = get("/a") + get("/b");
  s.pieces = {get("/a").size() + 5};  // the first request and the start of the second
  s.write_room = 1;
  testing_support::run(s, dispatch);
  EXPECT_FALSE(s.hung);
  EXPECT_EQ(bodies(s.output), (std::vector<std::string>{"hello/a", "hello/b"}));
}

}  // namespace
