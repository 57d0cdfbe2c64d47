// The greeting service: every request on port 80 gets "hello" and its path.
#include "greet.hpp"
#include "server/http/serve.hpp"
#include "server/http/route_table.hpp"

int main() {
  // Registered before the socket opens, so that the very first request finds the route.
  http::routes().handle("/", greet);

  http::settings s;
  s.address = ":80";
  // Serving returns only when it cannot go on; a supervisor must see that as a failure.
  http::log_line(http::serve(s));
  return 1;
}
