// The greeting service: every request on port 80 gets "hello" and its path.
#include "greet.hpp"
#include "process.hpp"
#include "server/http/route_table.hpp"
#include "server/http/serve.hpp"

// Arguments are ignored, so the binary tells its version this way: `strings greeter | grep
// '^greeter '`.
[[gnu::used]] static const char version_line[] = "greeter " GREETER_VERSION;

int main() {
  // The open-files limit and PID 1's signals are the process's, not the serving library's: the
  // in-process servers of the tests and benchmarks keep theirs as they are.
  prepare_process();

  // Registered before the socket opens, so that the very first request finds the route.
  http::routes().handle("/", greet);

  http::settings s;
  s.address = ":80";
  // Serving returns only when it cannot go on; a supervisor must see that as a failure.
  http::log_line(http::serve(s));
  return 1;
}
