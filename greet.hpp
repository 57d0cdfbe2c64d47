// The service's one handler: "hello" followed by the request's decoded path.
#pragma once

#include "server/http/request.hpp"
#include "server/http/response_writer.hpp"

void greet(http::response_writer& w, const http::request& r);
