// In-process servers on ephemeral loopback ports, started once and left running until the test
// program ends.
#pragma once

#include "server/http/route_table.hpp"
#include "server/http/serve.hpp"

namespace testing_support {

// The service itself: greet on "/" in the process-wide route table, two event loops.
int greeting_port();

// A server whose every request goes to h.
int start_server(http::handler h, unsigned loops = 1);
// The backend that GREETER_TEST_BACKEND names ("epoll", "io_uring"); automatic without it.
// start_server applies it to settings that leave the backend automatic.
http::io_backend test_backend();

// A server with these settings, on an ephemeral loopback port whatever their address.
int start_server(http::settings s);

}  // namespace testing_support
