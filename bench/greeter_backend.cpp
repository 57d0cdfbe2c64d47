// The service with its I/O backend forced, so that bench/run and bench/profile can compare the
// backends: GREETER_BIN=build/bench/bench/greeter_epoll (or greeter_io_uring) bench/run --quick.
// Built once per backend, GREETER_FORCED_BACKEND naming it; otherwise the service's main.
#include "greet.hpp"
#include "server/http/route_table.hpp"
#include "server/http/serve.hpp"

int main() {
  http::routes().handle("/", greet);
  http::settings s;
  s.address = ":80";
  s.backend = http::io_backend::GREETER_FORCED_BACKEND;
  http::log_line(http::serve(s));
  return 1;
}
