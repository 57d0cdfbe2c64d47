#include "support/server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "greet.hpp"
#include "server/http/serve.hpp"

namespace testing_support {

int start_server(http::handler h, unsigned loops) {
  http::settings s;
  s.h = std::move(h);
  s.loops = loops;
  return start_server(std::move(s));
}

http::io_backend test_backend() {
  const char* name = std::getenv("GREETER_TEST_BACKEND");
  std::string_view b = name ? name : "";
  if (b == "epoll") return http::io_backend::epoll;
  if (b == "io_uring") return http::io_backend::io_uring;
  return http::io_backend::automatic;
}

#if !GREETER_IO_URING
namespace {
// In a build without the io_uring backend, a program's io_uring run skips its every test.
class without_io_uring : public testing::Environment {
  void SetUp() override {
    if (test_backend() != http::io_backend::io_uring) return;
    GTEST_SKIP() << "this build has no io_uring backend: configured without liburing (Debian's "
                    "liburing-dev) or with GREETER_IO_URING=OFF";
  }
};
[[maybe_unused]] testing::Environment* const skip_io_uring =
    testing::AddGlobalTestEnvironment(new without_io_uring);
}  // namespace
#endif

int start_server(http::settings s) {
  s.address = "127.0.0.1:0";
  if (s.backend == http::io_backend::automatic) s.backend = test_backend();
  auto* l = new http::listener;  // serves for the rest of the test program
  std::string error;
  if (!l->open(s, error)) {
    std::fprintf(stderr, "test server: %s\n", error.c_str());
    std::abort();
  }
  std::thread([l] {
    // Serving ends only when it cannot go on (a forced io_uring that the kernel refuses, say):
    // say why, rather than leave the tests to time out.
    std::string why = l->run();
    std::fprintf(stderr, "test server: %s\n", why.c_str());
    std::abort();
  }).detach();
  return l->port();
}

int greeting_port() {
  static int port = [] {
    http::routes().handle("/", greet);
    return start_server({}, 2);
  }();
  return port;
}

}  // namespace testing_support
