// Which backend serves: io_uring where the kernel allows a ring, epoll without a word where it
// does not (this program also runs under a seccomp filter that refuses io_uring_setup), and a
// forced backend whatever the kernel allows, or an error when it cannot be had.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "server/http/serve.hpp"
#include "server/runtime/accept_loop.hpp"
#include "support/client.hpp"
#include "support/server.hpp"

namespace {

// Descriptors of this process that are of an anonymous kind: "io_uring", "eventpoll".
int descriptors_of(const std::string& kind) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 && target == "anon_inode:[" + kind + "]") ++n;
  }
  closedir(d);
  return n;
}

// Whether the kernel gives this process a ring, asked directly.
bool kernel_allows_io_uring(int& err) {
  io_uring_params p{};
  int fd = static_cast<int>(syscall(__NR_io_uring_setup, 4, &p));
  err = errno;
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(backend, io_uring_where_allowed_else_epoll_and_a_forced_one_is_kept) {
  int err = 0;
  bool kernel = kernel_allows_io_uring(err);
  if (std::getenv("GREETER_TEST_REFUSE_IO_URING")) {
    ASSERT_FALSE(kernel) << "the seccomp wrapper did not take";
    ASSERT_EQ(err, EPERM);
  }
  // A build without the io_uring backend serves on epoll whatever the kernel allows.
  bool allowed = kernel && GREETER_IO_URING;
  struct row {
    http::io_backend asked;
    bool rings;  // whether it serves on rings
  };
  const row rows[] = {
      {http::io_backend::automatic, allowed},
      {http::io_backend::epoll, false},
      {http::io_backend::io_uring, true},
  };
  for (const row& r : rows) {
    if (r.asked == http::io_backend::io_uring && !allowed) continue;  // below
    SCOPED_TRACE(static_cast<int>(r.asked));
    int rings = descriptors_of("io_uring"), polls = descriptors_of("eventpoll");
    http::settings s;
    s.h = [](http::response_writer& w, const http::request&) { w.write("on"); };
    s.loops = 2;
    s.backend = r.asked;
    int port = testing_support::start_server(std::move(s));
    auto answer = testing_support::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "on");
    // A ring per loop, and one epoll instance through which the ring watches the listening socket.
    EXPECT_EQ(descriptors_of("io_uring") - rings, r.rings ? 2 : 0);
    EXPECT_EQ(descriptors_of("eventpoll") - polls, r.rings ? 1 : 2);
  }
}

TEST(backend, a_forced_io_uring_that_the_kernel_refuses_is_the_error_serving_ends_with) {
  int err = ENOSYS;  // how a build without the backend refuses, as a kernel without io_uring does
  if (GREETER_IO_URING && kernel_allows_io_uring(err)) GTEST_SKIP() << "the kernel allows io_uring here";
  http::settings s;
  s.address = "127.0.0.1:0";
  s.backend = http::io_backend::io_uring;
  http::listener l;
  std::string error;
  ASSERT_TRUE(l.open(s, error)) << error;
  EXPECT_EQ(l.run(), "io_uring_setup: " + http::error_phrase(err));
}

// Falling back says nothing: a fresh server, its standard error watched.
TEST(backend, the_fallback_is_silent) {
  char path[] = "/tmp/greeter-backend-XXXXXX";
  int log = mkstemp(path);
  ASSERT_GE(log, 0);
  unlink(path);
  int saved = dup(STDERR_FILENO);
  dup2(log, STDERR_FILENO);
  int port = testing_support::start_server([](http::response_writer& w, const http::request&) { w.write("x"); });
  auto answer = testing_support::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  ASSERT_TRUE(answer);
  EXPECT_EQ(lseek(log, 0, SEEK_END), 0);
  close(log);
}

}  // namespace
