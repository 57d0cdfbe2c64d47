#include "server/runtime/accept_loop.hpp"

#include <cerrno>
#include <cstring>

#include "server/core/rfc7230.hpp"

namespace http {

std::string error_phrase(int err) {
  char buf[128];
  std::string s = strerror_r(err, buf, sizeof buf);
  for (char& c : s) c = rfc7230::lower(c);
  return s;
}

accept_verdict classify_accept_error(int err) {
  switch (err) {
    case EAGAIN:
      return accept_verdict::wait;
    // A queued connection that failed before it was taken; nothing is wrong with the listener.
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
      return accept_verdict::retry;
    // Shortages that pass: descriptors or memory, here or elsewhere on the host.
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case ECONNRESET:
      return accept_verdict::back_off;
    default:
      return accept_verdict::fatal;
  }
}

std::string format_delay(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace http
